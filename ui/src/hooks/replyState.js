// State that holds a command's reply. Most polled replies equal the one before; keeping the
// value already held then means Preact sees no change and renders nothing.
import { useState } from "preact/hooks";

// Whether two JSON values (as a reply parses) are equal, member by member.
export function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.prototype.hasOwnProperty.call(b, key) && sameJson(a[key], b[key]));
}

// useState whose setter (a value or an updater) keeps the held value when the new one equals it.
export function useReplyState(initial) {
  const [value, setValue] = useState(initial);
  const setReply = (next) =>
    setValue((current) => {
      const candidate = typeof next === "function" ? next(current) : next;
      return sameJson(current, candidate) ? current : candidate;
    });
  return [value, setReply];
}
