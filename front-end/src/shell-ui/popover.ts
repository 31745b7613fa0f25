// Info popovers: at most one of those registered here is open at a time.
interface OpenPopover {
  button: HTMLElement;
  popover: HTMLElement;
}

let open: OpenPopover | null = null;

export function closeOpenPopover(): void {
  if (!open) return;
  open.popover.hidden = true;
  open.button.setAttribute("aria-expanded", "false");
  open = null;
}

/**
 * An anchored popover hangs from its button: its start edge lines up with the
 * button's start edge (left in left-to-right pages, right in right-to-left
 * ones), moved back as far as needed to stay inside its positioned parent.
 */
export function anchorToButton(button: HTMLElement, popover: HTMLElement): void {
  if (!popover.classList.contains("info-popover-anchored")) return;
  popover.style.insetInlineStart = "";
  const parent = popover.offsetParent as HTMLElement | null;
  // In a small window the popover is in the flow under the header (shell.css).
  if (!parent || getComputedStyle(popover).position !== "absolute") return;
  const rtl = getComputedStyle(parent).direction === "rtl";
  const p = parent.getBoundingClientRect();
  const b = button.getBoundingClientRect();
  const start = rtl ? p.right - b.right : b.left - p.left;
  const room = Math.max(0, p.width - popover.offsetWidth);
  popover.style.insetInlineStart = `${Math.min(Math.max(0, start - 12), room)}px`;
}

export function registerPopover(
  button: HTMLElement | null,
  popover: HTMLElement | null,
  closeButton?: HTMLElement | null,
): void {
  if (!button || !popover) return;
  button.setAttribute("aria-expanded", "false");
  button.addEventListener("click", (ev) => {
    ev.stopPropagation();
    const wasHidden = popover.hidden;
    closeOpenPopover();
    if (wasHidden) {
      popover.hidden = false;
      anchorToButton(button, popover);
      button.setAttribute("aria-expanded", "true");
      open = { button, popover };
    }
  });
  closeButton?.addEventListener("click", (ev) => {
    ev.stopPropagation();
    popover.hidden = true;
    button.setAttribute("aria-expanded", "false");
    if (open && open.popover === popover) open = null;
  });
}
export const wireInfoPopover = registerPopover;

let documentHandlers = false;
/** Any click that reaches the document, and Escape, closes the open popover. */
export function installPopoverClosers(): void {
  if (documentHandlers) return;
  documentHandlers = true;
  document.addEventListener("click", () => closeOpenPopover());
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape") closeOpenPopover();
  });
}

/** A popover that toggles on its own, outside the single-open rule (key help in Settings). */
export function registerToggle(button: HTMLElement | null, popover: HTMLElement | null, closeButton?: HTMLElement | null): void {
  if (!button || !popover) return;
  button.setAttribute("aria-expanded", "false");
  button.addEventListener("click", (ev) => {
    ev.stopPropagation();
    popover.hidden = !popover.hidden;
    button.setAttribute("aria-expanded", popover.hidden ? "false" : "true");
  });
  closeButton?.addEventListener("click", (ev) => {
    ev.stopPropagation();
    popover.hidden = true;
    button.setAttribute("aria-expanded", "false");
  });
}
