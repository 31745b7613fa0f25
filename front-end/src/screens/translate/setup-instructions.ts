// The Translate setup's remembered instructions (the notice that asks to keep them for a new
// book, the saved sets) and the advanced dialog.
import { callCommand, debugLog, errorText, openModal } from "../../shell-api";
import {
  INSTRUCTIONS_CONFIRMED_KEY,
  INSTRUCTIONS_KEY,
  SAVED_INSTRUCTIONS_KEY,
  instructionsSnippet,
  parseSavedInstructions,
  readKey,
  saveInstructions,
  writeKey,
  writeRunSetting,
} from "../../model/setup-store";
import { book } from "./book-opening";
import { checked, el, isFilePicked, setup, value } from "./setup-state";

function instructionsText(): string {
  return readKey(INSTRUCTIONS_KEY) ?? "";
}

export function renderInstructionsNotice(): void {
  const box = el("instructions-notice");
  if (!box) return;
  const text = instructionsText();
  const path = book.path;
  const show = isFilePicked() && text.trim() !== "" && path !== "" && readKey(INSTRUCTIONS_CONFIRMED_KEY) !== path;
  box.hidden = !show;
  if (show) el("instructions-snippet")!.textContent = instructionsSnippet(text, parseSavedInstructions(readKey(SAVED_INSTRUCTIONS_KEY)));
}

/** The first book picked after the instructions were written counts as confirmed. */
let instructionsWrittenSincePick = false;
export function bookPickedForInstructions(path: string): void {
  if (instructionsWrittenSincePick && instructionsText().trim() !== "") writeKey(INSTRUCTIONS_CONFIRMED_KEY, path);
  instructionsWrittenSincePick = false;
}

function renderSavedSets(): void {
  const sel = el<HTMLSelectElement>("saved-instructions-select");
  if (!sel) return;
  const first = sel.options[0];
  sel.replaceChildren(first, ...parseSavedInstructions(readKey(SAVED_INSTRUCTIONS_KEY)).map((s) => new Option(s.name, s.name)));
}

export function wireAdvanced(redraw: () => void): void {
  const dlg = el<HTMLDialogElement>("advanced-modal");
  const text = el<HTMLTextAreaElement>("translate-custom-instructions");
  const colophon = el<HTMLInputElement>("include-colophon-toggle");
  const open = (focusText = false) => {
    if (!dlg) return;
    if (colophon) colophon.checked = setup.settings.includeColophon;
    if (text) text.value = instructionsText();
    renderSavedSets();
    openModal(dlg);
    if (focusText) text?.focus();
  };
  el("advanced-btn")?.addEventListener("click", () => open());
  el("instructions-review")?.addEventListener("click", () => open(true));
  el("instructions-keep")?.addEventListener("click", () => {
    writeKey(INSTRUCTIONS_CONFIRMED_KEY, book.path);
    redraw();
  });
  el("instructions-off")?.addEventListener("click", () => {
    writeKey(INSTRUCTIONS_KEY, null);
    redraw();
  });
  text?.addEventListener("input", () => {
    const v = text.value.slice(0, 2000);
    writeKey(INSTRUCTIONS_KEY, v.trim() === "" ? null : v);
    instructionsWrittenSincePick = true;
  });
  for (const id of ["advanced-modal-close", "advanced-cancel"]) el(id)?.addEventListener("click", () => dlg?.close());
  el("advanced-save")?.addEventListener("click", () => {
    writeRunSetting(setup.settings, "includeColophon", colophon?.checked === true);
    dlg?.close();
    redraw();
  });
  el("advanced-reset")?.addEventListener("click", () => {
    if (colophon) colophon.checked = false;
    for (const id of ["bilingual-toggle", "review-translation-toggle"]) el<HTMLInputElement>(id)!.checked = false;
    el("bilingual-order-row")!.hidden = true;
    el("review-model-row")!.hidden = true;
    redraw();
  });
  el("bilingual-toggle")?.addEventListener("change", () => {
    el("bilingual-order-row")!.hidden = !checked("bilingual-toggle");
  });
  el("review-translation-toggle")?.addEventListener("change", () => {
    el("review-model-row")!.hidden = !checked("review-translation-toggle");
    redraw();
  });
  const quotes = el<HTMLInputElement>("quote-typography-toggle");
  if (quotes) {
    void callCommand<boolean>("ui_flag_get", { name: "quote_typography" }).then(
      (v) => (quotes.checked = v === true),
      () => {},
    );
    quotes.addEventListener("change", () => {
      void callCommand("ui_flag_set", { name: "quote_typography", value: quotes.checked }).catch((e) =>
        debugLog(`[advanced] quote_typography not saved: ${errorText(e)}`),
      );
    });
  }
  const setSel = el<HTMLSelectElement>("saved-instructions-select");
  setSel?.addEventListener("change", () => {
    const s = parseSavedInstructions(readKey(SAVED_INSTRUCTIONS_KEY)).find((x) => x.name === setSel.value);
    if (s && text) {
      text.value = s.text;
      text.dispatchEvent(new Event("input"));
    }
  });
  el("saved-instructions-save")?.addEventListener("click", () => {
    const name = value("saved-instructions-name").trim();
    if (!name || !text || text.value.trim() === "") return;
    writeKey(SAVED_INSTRUCTIONS_KEY, JSON.stringify(saveInstructions(parseSavedInstructions(readKey(SAVED_INSTRUCTIONS_KEY)), { name, text: text.value })));
    renderSavedSets();
  });
  el("saved-instructions-delete")?.addEventListener("click", () => {
    const name = setSel?.value ?? "";
    if (!name) return;
    writeKey(SAVED_INSTRUCTIONS_KEY, JSON.stringify(parseSavedInstructions(readKey(SAVED_INSTRUCTIONS_KEY)).filter((s) => s.name !== name)));
    renderSavedSets();
  });
}
