// A vertical grip that sets a side column's width: dragged with the primary button (the width at
// the start plus the pointer's movement), or 16 px a press of ← and → from the keyboard (Home and
// End go to the narrowest and widest). The column's own setter clamps; the width is stored on
// release (and on each key press). A screen reader meets it as a focusable separator that tells
// the width in pixels between its bounds.

export interface GripWidth {
  get(): number;
  /** The narrowest and widest the setter allows. */
  min: number;
  max: number;
  set(width: number): void;
  store(): void;
  /** After every change, for a screen that lays its rows out again. */
  changed?(): void;
}

/** Writes the column's width on its grip; the column's setter calls it on every change. */
export function showGripWidth(grip: HTMLElement | null, width: number): void {
  grip?.setAttribute("aria-valuenow", String(Math.round(width)));
}

export function wireResizeGrip(grip: HTMLElement, w: GripWidth): void {
  grip.setAttribute("role", "separator");
  grip.setAttribute("aria-orientation", "vertical");
  grip.setAttribute("aria-valuemin", String(w.min));
  grip.setAttribute("aria-valuemax", String(w.max));
  grip.tabIndex = 0;
  showGripWidth(grip, w.get());
  grip.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const startX = e.clientX;
    const startW = w.get();
    grip.setPointerCapture(e.pointerId);
    grip.classList.add("is-dragging");
    const move = (m: PointerEvent) => w.set(startW + m.clientX - startX);
    const up = () => {
      grip.removeEventListener("pointermove", move);
      grip.removeEventListener("pointerup", up);
      grip.removeEventListener("pointercancel", up);
      grip.classList.remove("is-dragging");
      w.store();
      w.changed?.();
    };
    grip.addEventListener("pointermove", move);
    grip.addEventListener("pointerup", up);
    grip.addEventListener("pointercancel", up);
  });
  grip.addEventListener("keydown", (e) => {
    const next = { ArrowLeft: w.get() - 16, ArrowRight: w.get() + 16, Home: w.min, End: w.max }[e.key];
    if (next === undefined) return;
    e.preventDefault();
    e.stopPropagation();
    w.set(next);
    w.store();
    w.changed?.();
  });
}
