// Dialogs: every dialog of the page is a top-level <dialog> shown modally.
// openModal remembers what had the focus (one slot for the whole page);
// dialogs that give the focus back read and clear that slot when they close.

let returnFocus: HTMLElement | null = null;

export function openModal(dialog: HTMLDialogElement): void {
  const active = document.activeElement;
  returnFocus = active instanceof HTMLElement && active !== document.body ? active : null;
  dialog.showModal();
}

let backdropGuard = false;
/**
 * A press on a dialog's backdrop (the dialog element itself) keeps the focus
 * where it was instead of moving it to the dialog element; the click that
 * follows still closes the dialogs whose backdrop closes them.
 */
export function installBackdropFocusGuard(): void {
  if (backdropGuard) return;
  backdropGuard = true;
  document.addEventListener(
    "mousedown",
    (ev) => {
      if (ev.target instanceof HTMLDialogElement) ev.preventDefault();
    },
    true,
  );
}

/**
 * Whether focus may still be given back when a dialog has closed: nothing else holds it yet (the
 * page body, nothing, or a part of the closed dialog). The close event comes a task after the
 * dialog closed; by then the user may have moved on, and that focus is never taken from them.
 */
export function focusIsUnclaimed(dialog: HTMLElement): boolean {
  const active = document.activeElement;
  return !active || active === document.body || active === document.documentElement || dialog.contains(active);
}

/** Focus return: whatever closed the dialog, focus goes back to the slot's element, at once or not at all. */
export function restoreFocusOnClose(dialog: HTMLDialogElement): void {
  dialog.addEventListener("close", () => {
    const el = returnFocus;
    returnFocus = null;
    if (el && el.isConnected && (focusIsUnclaimed(dialog) || document.activeElement === el)) el.focus();
  });
}

export type EscapeRule = "close" | "ignore" | ((dialog: HTMLDialogElement) => void);

export interface DialogRules {
  escape?: EscapeRule;
  backdropCloses?: boolean;
  focusBack?: boolean;
}

/** Wires Escape, the backdrop and focus return for one dialog. */
export function configureDialog(dialog: HTMLDialogElement, rules: DialogRules): void {
  const escape = rules.escape ?? "close";
  if (escape !== "close") {
    const onEscape = (ev: Event) => {
      ev.preventDefault();
      if (typeof escape === "function") escape(dialog);
    };
    dialog.addEventListener("cancel", onEscape);
    // Stopping the key itself keeps the browser's repeated-Escape rule from
    // closing a dialog whose cancel is refused.
    dialog.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape") {
        ev.preventDefault();
        ev.stopPropagation();
        if (typeof escape === "function" && dialog.open) escape(dialog);
      }
    });
  }
  if (rules.backdropCloses) {
    dialog.addEventListener("click", (ev) => {
      if (ev.target === dialog) dialog.close();
    });
  }
  if (rules.focusBack) restoreFocusOnClose(dialog);
}

/** In a dialog's accordion, opening one entry closes the others. */
export function wireAccordion(dialog: HTMLElement): void {
  const items = () => Array.from(dialog.querySelectorAll<HTMLDetailsElement>("details.api-help-item"));
  for (const item of items()) {
    item.addEventListener("toggle", () => {
      if (!item.open) return;
      for (const other of items()) if (other !== item && other.open) other.open = false;
    });
  }
}

/** Wires a help dialog to its button: open, close, Escape, backdrop, focus back, accordion. */
export function registerHelpModal(
  button: HTMLElement | null,
  dialog: HTMLDialogElement | null,
  closeButton?: HTMLElement | null,
): void {
  if (!button || !dialog) return;
  button.addEventListener("click", () => openModal(dialog));
  closeButton?.addEventListener("click", () => dialog.close());
  configureDialog(dialog, { escape: "close", backdropCloses: true, focusBack: true });
  wireAccordion(dialog);
}
export const helpDialog = (button: HTMLElement | null, dialog: HTMLDialogElement | null) =>
  registerHelpModal(button, dialog, dialog?.querySelector<HTMLElement>(".modal-close-btn, .modal-close"));

/** Opens a dialog that may already be open; a second opening is ignored. */
export function openModalQuietly(dialog: HTMLDialogElement | null): boolean {
  if (!dialog) return false;
  try {
    if (dialog.open) return false;
    openModal(dialog);
    return true;
  } catch {
    return false;
  }
}
