// The version shown in the title bar: empty until the native side answers.
import { useState } from "preact/hooks";
import { invoke } from "../bridge.js";

export const FALLBACK_VERSION = "v1.0.0";

export function useAppVersion() {
  const [appVersion, setAppVersion] = useState("");
  const loadAppVersion = async () => {
    try {
      setAppVersion(await invoke("get_app_version"));
    } catch {
      setAppVersion(FALLBACK_VERSION);
    }
  };
  return { appVersion, loadAppVersion };
}
