// Texts derived from command replies.

// "000123" reads "000-123"; shorter PINs stay as they are, an empty one is still loading.
export function formatPin(pin) {
  if (!pin) return "Loading...";
  return pin.length >= 6 ? `${pin.slice(0, 3)}-${pin.slice(3)}` : pin;
}

export function pairedCount(count) {
  return `${count} device${count === 1 ? "" : "s"} paired`;
}

// Progress 0..1 as a whole percentage, halves rounded up.
export function percent(progress) {
  return Math.round(progress * 100);
}

// The bar stays visible (5 %) before the first bytes arrive.
export function barWidth(progress) {
  return Math.max(5, progress * 100);
}
