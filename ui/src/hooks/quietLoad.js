import { invoke } from "../bridge.js";

// A load whose failure shows nothing: the value stays, and the next load may succeed.
export async function loadQuietly(command, set) {
  try {
    set(await invoke(command));
  } catch {
    // Nothing to show.
  }
}
