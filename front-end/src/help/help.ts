// The API-keys-and-costs and how-it-works dialogs.
import { openExternalUrl } from "../core/commands";
import { configureDialog, openModal, wireAccordion } from "../shell-ui/modal";

function wireHelpDialog(dialogId: string, closeId: string, openerIds: string[]): void {
  const d = document.getElementById(dialogId) as HTMLDialogElement | null;
  if (!d) return;
  configureDialog(d, { escape: "close", backdropCloses: true, focusBack: true });
  wireAccordion(d);
  document.getElementById(closeId)?.addEventListener("click", () => d.close());
  for (const id of openerIds) {
    document.getElementById(id)?.addEventListener("click", (ev) => {
      ev.preventDefault();
      openModal(d);
    });
  }
  for (const link of d.querySelectorAll<HTMLElement>(".api-help-ext-link")) {
    link.addEventListener("click", () => {
      const url = link.dataset.url;
      if (url) openExternalUrl(url).catch(() => {});
    });
  }
}

/** Start-up, area "api-help". */
export function wireApiHelp(): void {
  wireHelpDialog("api-help-modal", "api-help-modal-close", ["api-help-btn", "onboarding-what-is-key"]);
}

/** Start-up, area "how-it-works". */
export function wireHowOrvik(): void {
  wireHelpDialog("how-orvik-modal", "how-orvik-modal-close", ["how-orvik-btn"]);
}
