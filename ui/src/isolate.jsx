// Text from outside the page (device ids, file names, folder paths, the native side's error
// texts) is shown in a bidi isolate of its own, so that direction marks inside it (a
// right-to-left override, say) cannot reorder the page's own text around it.

export function Isolated({ text }) {
  return <bdi>{text}</bdi>;
}

// A message built from the page's own text and outside values, each value isolated:
// withIsolated`Failed to add folder [${path}]: ${error}` reads as the same text.
export function withIsolated(strings, ...values) {
  return strings.flatMap((part, i) => (i < values.length ? [part, <bdi>{String(values[i])}</bdi>] : [part]));
}
