// The two DOM helpers the screens build their content with; texts always go in as text.

export function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

export const byId = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;

/**
 * Draws a bar's fill and tells its progress bar (the fill's parent) the same figure: a percentage,
 * or none while the amount is unknown (the bar then runs its indeterminate stripe and carries no
 * value, as an indeterminate progress bar does).
 */
export function drawBar(fill: HTMLElement, pct: number | null): void {
  fill.classList.toggle("indeterminate", pct === null);
  fill.style.width = pct === null ? "" : `${pct}%`;
  if (pct === null) fill.parentElement?.removeAttribute("aria-valuenow");
  else fill.parentElement?.setAttribute("aria-valuenow", String(Math.round(pct)));
}

/** A box that scrolls on its own is a named region with a Tab stop, so the keyboard can scroll it. */
export function scrollRegion(box: HTMLElement, name: string): void {
  box.tabIndex = 0;
  box.setAttribute("role", "region");
  box.setAttribute("aria-label", name);
}
