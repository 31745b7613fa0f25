// A vertical grip that sets a side column's width: dragged with the primary button (the width at
// the start plus the pointer's movement), or 16 px a press of ← and → from the keyboard. The
// column's own setter clamps; the width is stored on release (and on each key press).

export interface GripWidth {
  get(): number;
  set(width: number): void;
  store(): void;
  /** After every change, for a screen that lays its rows out again. */
  changed?(): void;
}

export function wireResizeGrip(grip: HTMLElement, w: GripWidth): void {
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
    if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
    e.preventDefault();
    e.stopPropagation();
    w.set(w.get() + (e.key === "ArrowLeft" ? -16 : 16));
    w.store();
    w.changed?.();
  });
}
