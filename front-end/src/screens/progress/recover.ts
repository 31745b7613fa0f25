// The Library's Recover action: the dialog that says what a recovery reuses and asks for the model
// of the re-translated paragraphs, then the recover_batch start followed on the progress screen.
import { activateTab, callCommand, debugLog, errorText, openModal, registerBootArea, t } from "../../shell-api";
import { providerFamily } from "../../model/models";
import { isBookBusy, releaseFocus } from "./active-runs";
import { renderState, showProgress } from "./progress";
import { chosenRecoverModel, recoverModelOptions, recoverSummary, type RecoverEntry } from "./recover-model";
import { registerRoute } from "../../core/navigation";

export type { RecoverEntry } from "./recover-model";

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

/** The entry whose dialog is open; none when it is closed. */
let pending: RecoverEntry | null = null;

/** Opens the Recover dialog for a library entry, unless the book is at work (then its run is shown). */
export async function openRecoverDialog(e: RecoverEntry): Promise<void> {
  if (await isBookBusy(e.epub_id)) return;
  await releaseFocus();
  pending = e;
  const summary = byId("recover-summary");
  if (summary) summary.textContent = recoverSummary(e, t);
  const row = byId("recover-model-row");
  const select = byId<HTMLSelectElement>("recover-model-select");
  const polish = e.recover_kind === "polish";
  if (row) row.hidden = polish;
  if (select && !polish) {
    const picker = Array.from(byId<HTMLSelectElement>("model-select")?.options ?? []).map((o) => ({ value: o.value, text: o.text }));
    select.replaceChildren(
      ...recoverModelOptions(e, picker, providerFamily, t).map((o) => {
        const opt = document.createElement("option");
        opt.value = o.value;
        opt.textContent = o.text;
        opt.selected = o.selected;
        return opt;
      }),
    );
  }
  const d = byId<HTMLDialogElement>("recover-modal");
  if (d && !d.open) openModal(d);
  // The free choice has the focus: an Enter right after opening starts no paid recovery.
  byId("recover-cancel")?.focus();
}

function closeDialog(): void {
  const d = byId<HTMLDialogElement>("recover-modal");
  if (d?.open) d.close();
}

/** recover-confirm: starts the recovery and follows it as a batch run. */
export async function recoverBook(): Promise<void> {
  const e = pending;
  pending = null;
  closeDialog();
  if (!e) return;
  const polish = e.recover_kind === "polish";
  const model = chosenRecoverModel(e, byId<HTMLSelectElement>("recover-model-select")?.value ?? "");
  const name = e.title || e.epub_id;
  const tab = polish ? "polish" : "translate";
  let jobId: string;
  try {
    jobId = await callCommand<string>("recover_batch", { epubId: e.epub_id, model });
  } catch (err) {
    const message = errorText(err);
    debugLog(`[library] recover_batch error: ${message}`);
    // Shown where the run would have been, not left on a tab the user is not looking at.
    activateTab(tab);
    renderState({ kind: "failed", error: message });
    return;
  }
  debugLog(`[library] recover_batch job_id=${jobId} epub_id=${e.epub_id}`);
  activateTab(tab);
  await showProgress(
    jobId,
    {
      name,
      epubId: e.epub_id,
      kind: polish ? "polish" : "translate",
      batch: true,
      model: model ?? e.model ?? "",
      target: e.target_language ?? "",
      glossaryMode: "off",
      deepAnalysis: false,
      polishMode: polish ? "auto" : "off",
      bilingual: false,
    },
    { phase: "finalizing", phaseLabel: t("phase.recoveringChapters"), logTag: "[library] subscribe error" },
  );
}

function wireRecoverDialog(): void {
  byId("recover-cancel")?.addEventListener("click", () => {
    pending = null;
    closeDialog();
  });
  byId("recover-modal")?.addEventListener("cancel", () => {
    pending = null;
  });
  byId("recover-confirm")?.addEventListener("click", () => void recoverBook());
}

registerBootArea("recover-dialog", wireRecoverDialog);

declare module "../../core/navigation" {
  interface Routes {
    /** Recovering a book whose run stopped. */
    recover: { entry: RecoverEntry };
  }
}
registerRoute("recover", { kind: "dialog", open: ({ entry }) => openRecoverDialog(entry) });
