// One-chapter preview options, shown inside the Translate view: the translate model, the optional
// glossary, voice and polish passes, and Run, which starts the preview on the engine.
import type { Screen } from "../../screens";
import { callCommand, errorText, registerBootArea, render, screenState, setScreenState, t } from "../../shell-api";
import { book } from "../translate/book-opening";
import { collectFields, currentBlocker, blockerText, currentModel, seriesSeed, setup, targetLanguage, targetLanguageName } from "../translate/setup";
import { backToFile, followPreview, preparePreviewRun, preview, setOptionsOpener } from "../preview-result/preview-result";
import markup from "./preview-config.html";

export const previewConfigScreen: Screen = { name: "preview-config", slot: "translate", markup };

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;
const checked = (id: string) => byId<HTMLInputElement>(id)?.checked === true;
const value = (id: string) => byId<HTMLSelectElement>(id)?.value ?? "";

/** The copy of the Translate view's model list in a preview select, after its first option. */
function fillModels(selectId: string): void {
  const select = byId<HTMLSelectElement>(selectId);
  const source = byId<HTMLSelectElement>("model-select");
  if (!select || !source) return;
  const keep = select.value;
  const first = select.options[0];
  select.replaceChildren(first, ...[...source.options].filter((o) => o.value).map((o) => new Option(o.textContent ?? o.value, o.value)));
  select.value = [...select.options].some((o) => o.value === keep) ? keep : "";
}

function effectiveModel(): string {
  return value("preview-translate-model") || currentModel();
}

function refreshOptions(): void {
  byId("preview-glossary-sub")!.hidden = !checked("preview-glossary-toggle");
  byId("preview-voice-sub")!.hidden = !checked("preview-voice-toggle");
  byId("preview-polish-sub")!.hidden = !checked("preview-polish-toggle");
  const review = byId<HTMLInputElement>("preview-review-glossary-toggle");
  // Reviewing the glossary first needs the glossary screens' continuation; until then it stays off.
  if (review) {
    review.disabled = true;
    review.checked = false;
  }
  const blocker = value("preview-translate-model") ? null : currentBlocker();
  const run = byId<HTMLButtonElement>("run-preview-btn");
  const hint = byId("preview-start-hint");
  const text = blocker ? blockerText(blocker) : "";
  if (run) {
    run.disabled = blocker !== null;
    run.title = text;
  }
  if (hint) {
    if (blocker) {
      hint.className = "start-hint start-hint-warn";
      hint.textContent = `⚠ ${text}`;
      hint.hidden = false;
    } else {
      const badge = byId("preview-cost");
      const amount = badge && !badge.hidden ? badge.textContent ?? "" : "";
      hint.className = "start-hint";
      hint.textContent = amount ? t("previewOpts.cost", { amount }) : "";
      hint.hidden = !amount;
    }
  }
}

/** Shows the options for the book on the Translate view (a picked file or a library book). */
export function openPreviewOptions(): void {
  const s = screenState();
  if (s.kind === "file-picked") {
    preview.file = { path: book.path, name: book.name };
    preview.reuseEpubId = book.path ? null : book.epubId;
  }
  fillModels("preview-translate-model");
  fillModels("preview-glossary-model");
  fillModels("preview-voice-model");
  fillModels("preview-polish-model");
  setScreenState({ kind: "preview-config" });
  render();
  refreshOptions();
}

function capTemperature(model: string, temperature: number): number {
  return Math.min(temperature, model.startsWith("claude") ? 1 : 2);
}

async function runPreview(): Promise<void> {
  if (screenState().kind !== "preview-config") return;
  const path = preview.file.path;
  const reuse = path ? null : preview.reuseEpubId;
  if (!path && !reuse) return;
  const model = effectiveModel();
  const glossary = checked("preview-glossary-toggle");
  const voice = checked("preview-voice-toggle");
  const polish = checked("preview-polish-toggle");
  const settings = setup.settings;
  const temperature = capTemperature(model, model.includes("gemini-3") && !model.startsWith("custom/") ? settings.geminiTemperature : settings.temperature);
  const instructions = (byId<HTMLTextAreaElement>("translate-custom-instructions")?.value ?? "").trim();
  preparePreviewRun({ kind: "translate", name: preview.file.name, model, target: targetLanguageName() || targetLanguage(), glossary, voice, polish, epubId: reuse });
  const args = {
    epubPath: reuse ? null : path,
    epubId: reuse,
    targetLanguage: targetLanguage(),
    model,
    enableGlossary: glossary,
    enableVoiceAnalysis: voice,
    enablePolish: polish,
    glossaryFastModel: value("preview-glossary-model") || model,
    glossaryStyleModel: value("preview-voice-model") || model,
    namePolicy: null,
    deepTerms: true,
    seriesSeedEpubId: seriesSeed() || null,
    polishModel: value("preview-polish-model") || null,
    translateCustomInstructions: instructions || null,
    translateTemperature: Math.abs(temperature - 0.3) < 1e-9 ? null : temperature,
    deepseekThinking: settings.deepseekThinking,
    openaiReasoning: settings.openaiReasoning,
    anthropicThinking: settings.anthropicThinking ? "on" : "off",
    geminiThinking: settings.geminiThinking,
    resplitBoundaries: null,
    collectFields: reuse ? null : collectFields(),
  };
  try {
    const jobId = await callCommand<string>("start_preview_chapter", args);
    await followPreview(jobId);
  } catch (e) {
    setScreenState({ kind: "preview-failed", error: errorText(e) });
    render();
  }
}

registerBootArea(43, () => {
  setOptionsOpener(openPreviewOptions);
  byId("preview-btn")?.addEventListener("click", () => {
    const s = screenState();
    if (s.kind === "file-picked") openPreviewOptions();
  });
  byId("preview-back-btn")?.addEventListener("click", () => {
    if (screenState().kind === "preview-config") backToFile();
  });
  for (const id of ["preview-translate-model", "preview-glossary-toggle", "preview-voice-toggle", "preview-polish-toggle", "preview-glossary-model", "preview-voice-model", "preview-polish-model"])
    byId(id)?.addEventListener("change", refreshOptions);
  byId("run-preview-btn")?.addEventListener("click", () => void runPreview());
});
