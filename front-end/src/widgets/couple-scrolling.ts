// Two side-by-side columns that scroll together, each following the other by the fraction
// scrolled (the preview's columns and the live view's).
/** Keeps two scrolling columns in step by proportion; the moved column's echo is ignored. */
export function coupleScrolling(a: HTMLElement, b: HTMLElement): void {
  let guard = false;
  const follow = (from: HTMLElement, to: HTMLElement) => () => {
    if (guard) return;
    guard = true;
    const fraction = from.scrollTop / Math.max(1, from.scrollHeight - from.clientHeight);
    to.scrollTop = fraction * Math.max(0, to.scrollHeight - to.clientHeight);
    requestAnimationFrame(() => requestAnimationFrame(() => (guard = false)));
  };
  a.addEventListener("scroll", follow(a, b));
  b.addEventListener("scroll", follow(b, a));
}
