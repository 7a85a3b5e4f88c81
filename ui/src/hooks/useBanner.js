// The one error banner of the owner's actions: a later message replaces an earlier one, a
// success never clears it, and only the owner's "✕" does.
import { useState } from "preact/hooks";

export function useBanner() {
  const [message, setMessage] = useState(null);
  return { message, show: setMessage, dismiss: () => setMessage(null) };
}
