// One-chapter preview options, shown inside the Translate view: the translate model, the optional
// glossary, voice and polish passes, and Run, which starts the preview on the engine.
import type { Screen } from "../../core/navigation";
import { callCommand, errorText, registerBootArea, render, screenState, setScreenState, t } from "../../shell-api";
import markup from "./preview-config.html";
import { ports } from "../../core/ports";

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
  return value("preview-translate-model") || ports.currentModel();
}

function refreshOptions(): void {
  byId("preview-glossary-sub")!.hidden = !checked("preview-glossary-toggle");
  byId("preview-voice-sub")!.hidden = !checked("preview-voice-toggle");
  byId("preview-polish-sub")!.hidden = !checked("preview-polish-toggle");
  // The voice card: a series volume that brings its voice leaves nothing to analyse.
  const locked = ports.voiceInherited();
  byId("preview-voice-option-card")?.classList.toggle("is-locked", locked);
  const voiceToggle = byId<HTMLInputElement>("preview-voice-toggle");
  if (voiceToggle) voiceToggle.disabled = locked;
  byId("preview-voice-inherited-note")!.hidden = !locked;
  if (locked) byId("preview-voice-sub")!.hidden = true;
  // Reviewing the glossary first needs something to review.
  const review = byId<HTMLInputElement>("preview-review-glossary-toggle");
  if (review) {
    review.disabled = !reviewAllowed();
    if (review.disabled) review.checked = false;
  }
  const blocker = value("preview-translate-model") ? null : ports.currentBlocker();
  const run = byId<HTMLButtonElement>("run-preview-btn");
  const hint = byId("preview-start-hint");
  const text = blocker ? ports.blockerText(blocker) : "";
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

const reviewAllowed = (): boolean => checked("preview-glossary-toggle") || ports.seriesSeed() !== "" || checked("preview-voice-toggle");
const voiceChosen = (): boolean => checked("preview-voice-toggle") && !ports.voiceInherited();

/** A library book's own glossary, which the preview uses whatever the options say. */
async function drawExistingGlossary(): Promise<void> {
  const note = byId("preview-glossary-existing");
  if (!note) return;
  note.hidden = true;
  const id = ports.preview.file.path ? null : ports.preview.reuseEpubId;
  if (!id) return;
  try {
    const text = await callCommand<string | null>("get_glossary", { epubId: id });
    if (typeof text !== "string" || screenState().kind !== "preview-config" || ports.preview.reuseEpubId !== id) return;
    const g = JSON.parse(text) as { names?: unknown; terms?: unknown; voice_profile?: unknown };
    const names = Array.isArray(g.names) ? g.names.length : 0;
    const terms = Array.isArray(g.terms) ? g.terms.length : 0;
    const voice = !!g.voice_profile;
    if (names === 0 && terms === 0 && !voice) return;
    note.textContent = t("previewOpts.existingGlossary", { count: names,
      terms: t("previewOpts.existingGlossary.terms", { count: terms }) }) + (voice ? ` ${t("previewOpts.existingVoice")}` : "");
    note.hidden = false;
  } catch {
    /* an unreadable glossary leaves the note hidden */
  }
}

/** Shows the options for the book on the Translate view (a picked file or a library book). */
export function openPreviewOptions(): void {
  const s = screenState();
  if (s.kind === "file-picked") {
    ports.preview.file = { path: ports.book.path, name: ports.book.name };
    ports.preview.reuseEpubId = ports.book.path ? null : ports.book.epubId;
  }
  fillModels("preview-translate-model");
  fillModels("preview-glossary-model");
  fillModels("preview-voice-model");
  fillModels("preview-polish-model");
  setScreenState({ kind: "preview-config" });
  render();
  refreshOptions();
  void drawExistingGlossary();
}

function capTemperature(model: string, temperature: number): number {
  return Math.min(temperature, model.startsWith("claude") ? 1 : 2);
}

/** Run preview: through the glossary review first when asked, else straight to the preview. */
async function runPreview(): Promise<void> {
  if (screenState().kind !== "preview-config") return;
  const path = ports.preview.file.path;
  const reuse = path ? null : ports.preview.reuseEpubId;
  if (!path && !reuse) return;
  if (checked("preview-review-glossary-toggle") && reviewAllowed()) return reviewGlossaryFirst();
  await startPreview(reuse, false);
}

/** The glossary run for the preview's book; its review's "Start preview →" starts the preview. */
async function reviewGlossaryFirst(): Promise<void> {
  ports.preview.kind = "translate";
  ports.preview.runName = ports.preview.file.name;
  const form = {
    ...ports.readRunRequest(),
    path: ports.preview.file.path,
    epubId: ports.preview.file.path ? null : ports.preview.reuseEpubId,
    model: effectiveModel(),
    glossaryOn: checked("preview-glossary-toggle"),
    voiceOn: voiceChosen(),
    glossaryFastModel: value("preview-glossary-model"),
    glossaryStyleModel: value("preview-voice-model"),
  };
  await ports.startGlossaryRun(form, ports.preview.file, "preview", false);
}

/**
 * Starts the preview of the remembered file, or of a library book (`reuseId`); `glossaryBuilt`
 * when the glossary review has just saved the book's glossary.
 */
async function startPreview(reuseId: string | null, glossaryBuilt: boolean): Promise<void> {
  const path = reuseId ? "" : ports.preview.file.path;
  const reuse = reuseId ?? (path ? null : ports.preview.reuseEpubId);
  if (!path && !reuse) return;
  // The setup's request, with the preview's own choices of model and passes over it.
  const req = ports.readRunRequest();
  const model = effectiveModel();
  const glossary = checked("preview-glossary-toggle");
  const voice = voiceChosen();
  const polish = checked("preview-polish-toggle");
  const settings = ports.setup.settings;
  const temperature = capTemperature(model, model.includes("gemini-3") && !model.startsWith("custom/") ? settings.geminiTemperature : settings.temperature);
  const instructions = req.translateInstructions.trim();
  ports.preparePreviewRun({
    kind: "translate",
    name: ports.preview.file.name,
    model,
    target: req.targetName || req.target,
    glossary: glossary && !glossaryBuilt,
    voice: voice && !glossaryBuilt,
    polish,
    epubId: reuse,
    chapterShare: req.chapterShare,
  });
  const args = {
    epubPath: reuse ? null : path,
    epubId: reuse,
    targetLanguage: req.target,
    model,
    enableGlossary: glossary,
    enableVoiceAnalysis: voice,
    enablePolish: polish,
    glossaryFastModel: value("preview-glossary-model") || model,
    glossaryStyleModel: value("preview-voice-model") || model,
    namePolicy: null,
    deepTerms: true,
    seriesSeedEpubId: req.seriesSeed || null,
    polishModel: value("preview-polish-model") || null,
    translateCustomInstructions: instructions || null,
    translateTemperature: Math.abs(temperature - 0.3) < 1e-9 ? null : temperature,
    deepseekThinking: settings.deepseekThinking,
    openaiReasoning: settings.openaiReasoning,
    anthropicThinking: settings.anthropicThinking ? "on" : "off",
    geminiThinking: settings.geminiThinking,
    resplitBoundaries: null,
    collectFields: reuse ? null : req.collectFields,
  };
  try {
    const jobId = await callCommand<string>("start_preview_chapter", args);
    await ports.followPreview(jobId);
  } catch (e) {
    setScreenState({ kind: "preview-failed", error: errorText(e) });
    render();
  }
}

registerBootArea("preview-options", () => {
  ports.setOptionsOpener(openPreviewOptions);
  byId("preview-btn")?.addEventListener("click", () => {
    const s = screenState();
    if (s.kind === "file-picked") openPreviewOptions();
  });
  byId("preview-back-btn")?.addEventListener("click", () => {
    if (screenState().kind === "preview-config") ports.backToFile();
  });
  for (const id of ["preview-translate-model", "preview-glossary-toggle", "preview-voice-toggle", "preview-polish-toggle", "preview-glossary-model", "preview-voice-model", "preview-polish-model"])
    byId(id)?.addEventListener("change", refreshOptions);
  byId("run-preview-btn")?.addEventListener("click", () => void runPreview());
  ports.setGlossaryStarters({ startPreview: (epubId) => startPreview(epubId, true) });
});
