// The Translate setup's presets (a named set of its choices, saved, applied and deleted) and the
// restoring of every control from storage, at start-up and after a preset.
import { confirmDialog, t } from "../../shell-api";
import { DEFAULT_MODEL } from "../../model/models";
import {
  PRESETS_KEY,
  deletePreset,
  parsePresets,
  presetName,
  readKey,
  readRunSettings,
  savePreset,
  writeKey,
  type PresetSettings,
} from "../../model/setup-store";
import { defaultTarget } from "../../model/languages";
import { noteStoredModel, placeModel, renderPanels } from "./model-picker";
import { collectFields, currentModel, el, glossaryOn, setRadio, setSpeed, setTarget, setup, speed, targetLanguage, value, voiceOn } from "./setup-state";

let presets = parsePresets(readKey(PRESETS_KEY));

function presetSettingsNow(): PresetSettings {
  const s = setup.settings;
  return {
    targetLanguage: targetLanguage(),
    model: currentModel(),
    mode: speed(),
    glossaryOn: glossaryOn(),
    deepAnalysis: voiceOn(),
    glossaryFastModel: value("glossary-fast-model-select"),
    glossaryStyleModel: value("glossary-style-model-select"),
    namePolicy: document.querySelector<HTMLInputElement>('input[name="name-policy"]:checked')?.value ?? "",
    collectFields: collectFields(),
    temperature: s.temperature,
    geminiTemperature: s.geminiTemperature,
    anthropicThinking: s.anthropicThinking ? "on" : "off",
    deepseekThinking: s.deepseekThinking,
    openaiReasoning: s.openaiReasoning,
    chapterConcurrency: s.chapterConcurrency,
    includeColophon: s.includeColophon,
  };
}

function renderPresets(selected = ""): void {
  const sel = el<HTMLSelectElement>("preset-select");
  if (!sel) return;
  const first = sel.options[0];
  sel.replaceChildren(first, ...presets.map((p) => new Option(p.name, p.name)));
  sel.value = presets.some((p) => p.name === selected) ? selected : "";
  sel.hidden = presets.length === 0;
  el("preset-delete-btn")!.hidden = sel.value === "";
}

/** Writes a preset's settings to their storage keys, then restores every control from storage. */
export function applyPreset(ps: Partial<PresetSettings>, redraw: () => void): void {
  const str = (v: unknown) => (typeof v === "string" ? v : null);
  if (str(ps.targetLanguage)) writeKey("orvik.targetLanguage", ps.targetLanguage!);
  if (str(ps.model)) writeKey("orvik.translateModel", ps.model!);
  if (typeof ps.glossaryOn === "boolean") writeKey("orvik.glossaryOn", ps.glossaryOn ? "1" : "0");
  if (typeof ps.deepAnalysis === "boolean") writeKey("orvik.deepAnalysis", ps.deepAnalysis ? "1" : "0");
  if (str(ps.glossaryFastModel) !== null) writeKey("orvik.glossaryFastModel", ps.glossaryFastModel!);
  if (str(ps.glossaryStyleModel) !== null) writeKey("orvik.glossaryStyleModel", ps.glossaryStyleModel!);
  if (str(ps.namePolicy) !== null) writeKey("orvik.namePolicy", ps.namePolicy!);
  if (typeof ps.temperature === "number") writeKey("orvik.translateTemperature", String(ps.temperature));
  if (typeof ps.geminiTemperature === "number" && ps.geminiTemperature >= 0 && ps.geminiTemperature <= 1.5)
    writeKey("orvik.translateTemperature.gemini", String(ps.geminiTemperature));
  if (str(ps.anthropicThinking)) writeKey("orvik.anthropicThinking", ps.anthropicThinking!);
  if (str(ps.deepseekThinking)) writeKey("orvik.deepseekThinking", ps.deepseekThinking!);
  if (str(ps.openaiReasoning)) writeKey("orvik.openaiReasoning", ps.openaiReasoning!);
  if (typeof ps.chapterConcurrency === "number") writeKey("orvik.chapterConcurrency", String(ps.chapterConcurrency));
  if (typeof ps.includeColophon === "boolean") writeKey("orvik.includeColophon", String(ps.includeColophon));
  const fields = Array.isArray(ps.collectFields) ? ps.collectFields : null;
  restoreFromStorage();
  for (const [id, kind] of [["collect-names", "names"], ["collect-terms", "terms"], ["collect-idioms", "idiomatic_phrases"]] as const) {
    const box = el<HTMLInputElement>(id);
    if (box) box.checked = fields === null || fields.includes(kind);
  }
  if (ps.mode === "batch" || ps.mode === "realtime") setSpeed(ps.mode);
  redraw();
}

/** Restores the controls from storage (start-up and after a preset). */
export function restoreFromStorage(): void {
  setup.settings = readRunSettings();
  setTarget(defaultTarget(readKey("orvik.targetLanguage"), navigator.language || "en"));
  const stored = readKey("orvik.translateModel");
  noteStoredModel(stored);
  placeModel(stored ?? DEFAULT_MODEL);
  setup.browsedTab = setup.chosenTab;
  if (readKey("orvik.glossaryOn") !== null) {
    el<HTMLInputElement>("glossary-toggle")!.checked = readKey("orvik.glossaryOn") === "1";
    el<HTMLInputElement>("deep-analysis-toggle")!.checked = readKey("orvik.deepAnalysis") === "1";
  }
  for (const [id, key] of [["glossary-fast-model-select", "orvik.glossaryFastModel"], ["glossary-style-model-select", "orvik.glossaryStyleModel"]] as const) {
    const sel = el<HTMLSelectElement>(id);
    const v = readKey(key);
    if (sel && v !== null && Array.from(sel.options).some((o) => o.value === v)) sel.value = v;
  }
  setRadio("name-policy", ["domesticate", "preserve"].includes(readKey("orvik.namePolicy") ?? "") ? readKey("orvik.namePolicy")! : "");
  renderPanels();
}

export function wirePresets(redraw: () => void): void {
  const sel = el<HTMLSelectElement>("preset-select");
  const row = el("preset-name-row");
  const input = el<HTMLInputElement>("preset-name-input");
  const save = () => {
    const name = presetName(input?.value ?? "");
    if (!name) return;
    presets = savePreset(presets, { name, settings: presetSettingsNow() });
    writeKey(PRESETS_KEY, JSON.stringify(presets));
    if (row) row.hidden = true;
    if (input) input.value = "";
    renderPresets(name);
  };
  el("preset-save-btn")?.addEventListener("click", () => {
    if (!row || !input) return;
    row.hidden = false;
    input.focus();
  });
  el("preset-name-ok")?.addEventListener("click", save);
  input?.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      save();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (row) row.hidden = true;
      input.value = "";
    }
  });
  sel?.addEventListener("change", () => {
    const p = presets.find((x) => x.name === sel.value);
    el("preset-delete-btn")!.hidden = !p;
    if (p) applyPreset(p.settings, redraw);
  });
  el("preset-delete-btn")?.addEventListener("click", async () => {
    const name = sel?.value ?? "";
    if (!name) return;
    if (!(await confirmDialog(t("preset.deleteConfirm", { name })))) return;
    presets = deletePreset(presets, name);
    writeKey(PRESETS_KEY, JSON.stringify(presets));
    renderPresets();
  });
  renderPresets();
}
