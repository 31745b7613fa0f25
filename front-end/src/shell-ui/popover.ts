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

// Toggled popovers in the order they were opened: Escape closes the last one still open before it
// reaches the dialog around it.
const openToggles: OpenPopover[] = [];
let toggleEscape = false;

function forgetToggle(popover: HTMLElement): void {
  const i = openToggles.findIndex((o) => o.popover === popover);
  if (i >= 0) openToggles.splice(i, 1);
}

function installToggleEscape(): void {
  if (toggleEscape) return;
  toggleEscape = true;
  document.addEventListener(
    "keydown",
    (ev) => {
      if (ev.key !== "Escape") return;
      for (let i = openToggles.length - 1; i >= 0; i--) {
        const o = openToggles[i];
        openToggles.splice(i, 1);
        if (o.popover.hidden || !o.popover.isConnected) continue;
        o.popover.hidden = true;
        o.button.setAttribute("aria-expanded", "false");
        ev.preventDefault();
        ev.stopPropagation();
        return;
      }
    },
    true,
  );
}

/** A popover that toggles on its own, outside the single-open rule (key help in Settings). */
export function registerToggle(button: HTMLElement | null, popover: HTMLElement | null, closeButton?: HTMLElement | null): void {
  if (!button || !popover) return;
  installToggleEscape();
  button.setAttribute("aria-expanded", "false");
  button.addEventListener("click", (ev) => {
    ev.stopPropagation();
    popover.hidden = !popover.hidden;
    button.setAttribute("aria-expanded", popover.hidden ? "false" : "true");
    forgetToggle(popover);
    if (!popover.hidden) openToggles.push({ button, popover });
  });
  closeButton?.addEventListener("click", (ev) => {
    ev.stopPropagation();
    popover.hidden = true;
    button.setAttribute("aria-expanded", "false");
    forgetToggle(popover);
  });
}
