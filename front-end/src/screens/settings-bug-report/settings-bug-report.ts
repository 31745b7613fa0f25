// Settings: the bug report. Generates a report of the current (or most recent) run, shows it for
// review and editing, and copies or saves the reviewed text.
import type { Screen } from "../../core/navigation";
import {
  callCommand,
  debugLog,
  errorText,
  keyStatuses,
  registerBootArea,
  runContext,
  shellHooks,
  t,
  ZOOM_STEPS,
  zoomStep,
} from "../../shell-api";
import markup from "./settings-bug-report.html";
import { providePorts } from "../../core/ports";

export const settingsBugReportScreen: Screen = { name: "settings-bug-report", slot: "settings", markup };

type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

function el<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

function valueOrNull(id: string): string | null {
  const v = el<HTMLInputElement | HTMLSelectElement>(id)?.value ?? "";
  return v === "" ? null : v;
}

function checked(id: string): boolean {
  return el<HTMLInputElement>(id)?.checked ?? false;
}

function checkedRadio(name: string): string | null {
  const r = document.querySelector<HTMLInputElement>(`input[name="${name}"]:checked`);
  return r ? r.value : null;
}

/** The translation model as the Translate setup reports it; null when no picker answers. */
function translationModel(): string | null {
  const value = checkedRadio("model-radio");
  if (value === null) return null;
  if (value !== "custom") return value;
  const sel = el<HTMLSelectElement>("custom-model-select")?.value ?? "";
  if (sel !== "custom") return sel;
  const typed = (el<HTMLInputElement>("custom-model-input")?.value ?? "").trim();
  if (typed === "") return "";
  return typed.startsWith("custom/") ? typed : `custom/${typed}`;
}

function storedNumber(key: string, fallback: number, max: number): number {
  try {
    const raw = localStorage.getItem(key);
    if (raw === null) return fallback;
    const n = Number(raw);
    return Number.isFinite(n) && n >= 0 && n <= max ? n : fallback;
  } catch {
    return fallback;
  }
}

function hasOwnTemperature(model: string | null): boolean {
  return model !== null && model.includes("gemini-3") && !model.startsWith("custom/");
}

/** An endpoint setting as the page holds it: null when empty; a 0 stays 0. */
function endpointSetting(s: Record<string, unknown>, snake: string): Json {
  const camel = snake.replace(/_([a-z])/g, (_m, c: string) => c.toUpperCase());
  const v = s[snake] ?? s[camel];
  if (v === undefined || v === null) return null;
  if (typeof v === "number") return Number.isFinite(v) ? v : null;
  const text = String(v).trim();
  return text === "" ? null : text;
}

function customEndpointSnapshot(): Json {
  const s = shellHooks.customEndpointSettings() as Record<string, unknown> | null;
  const url = s ? String(s.url ?? s.baseUrl ?? s.base_url ?? "").trim() : "";
  if (!s || url === "") return null;
  const out: { [k: string]: Json } = { mode: s.mode === "local" ? "local" : "cloud" };
  for (const k of ["timeout_s", "parallel", "max_blocks", "retries", "min_wait_s", "max_tokens", "reasoning"]) {
    out[k] = endpointSetting(s, k);
  }
  out.stream = String(s.stream ?? "") === "on";
  return out;
}

/** The page's settings as a bug report shows them. No address and no key ever goes in. */
export async function collectAppState(): Promise<{ [k: string]: Json }> {
  let providers: Json = null;
  try {
    const ks = await callCommand<{ statuses?: Record<string, boolean>; unreadable?: string | null }>("get_key_statuses");
    if (ks && (ks.unreadable ?? null) === null && ks.statuses) {
      providers = {};
      for (const [id, set] of Object.entries(ks.statuses)) providers[id] = set === true;
      keyStatuses.statuses = ks.statuses;
    }
  } catch {
    providers = null;
  }
  const model = translationModel();
  const polishModel = valueOrNull("polish-model-select");
  const speed = checkedRadio("speed-mode");
  return {
    target_language: valueOrNull("target-language-select"),
    translation_model: model,
    polish_model: polishModel,
    glossary_fast_model: valueOrNull("glossary-fast-model-select"),
    glossary_style_model: valueOrNull("glossary-style-model-select"),
    speed_mode: speed === "realtime" ? "realtime" : "batch",
    polish_enabled: checked("polish-toggle"),
    polish_intensity: valueOrNull("intensity-select"),
    glossary_mode: checked("glossary-toggle") ? "auto" : "off",
    deep_analysis: checked("deep-analysis-toggle"),
    deep_terms: true,
    bilingual_enabled: checked("bilingual-toggle"),
    bilingual_order: checkedRadio("bilingual-order"),
    translate_temperature: hasOwnTemperature(model)
      ? storedNumber("orvik.translateTemperature.gemini", 1, 1.5)
      : storedNumber("orvik.translateTemperature", 0.3, 1.5),
    polish_temperature: hasOwnTemperature(polishModel)
      ? storedNumber("orvik.polishTemperature.gemini", 1, 2)
      : storedNumber("orvik.polishTemperature", 0.5, 2),
    zoom_scale: ZOOM_STEPS[zoomStep()] ?? 1,
    providers_with_keys: providers,
    custom_endpoint: customEndpointSnapshot(),
  };
}

export function selectedBugFormat(): "markdown" | "plaintext" {
  return checkedRadio("bug-format") === "plaintext" ? "plaintext" : "markdown";
}

/** The report of a run (null: the application alone) in a format. */
export async function fetchBugReport(jobId: string | null, format: "markdown" | "plaintext"): Promise<string> {
  const appState = await collectAppState();
  return callCommand<string>("get_bug_report", { jobId, appState, format });
}

function setMessage(text: string, isError: boolean): void {
  const msg = el("bug-report-msg");
  if (!msg) return;
  msg.textContent = text;
  msg.classList.toggle("error", isError);
}

/** Shows "Copied!" on a button for two seconds. */
export function flashLabel(btn: HTMLElement, key: string): void {
  const label = btn.textContent;
  btn.textContent = t(key);
  setTimeout(() => {
    btn.textContent = label;
  }, 2000);
}

async function generate(btn: HTMLButtonElement): Promise<void> {
  const label = btn.textContent;
  btn.disabled = true;
  btn.textContent = t("report.generating");
  setMessage("", false);
  try {
    let jobId = runContext.jobId;
    if (!jobId) {
      try {
        jobId = (await callCommand<string | null>("get_recent_job_id")) ?? null;
      } catch {
        jobId = null;
      }
    }
    const text = await fetchBugReport(jobId, selectedBugFormat());
    const preview = el<HTMLTextAreaElement>("bug-report-preview");
    if (preview) {
      preview.value = text;
      preview.hidden = false;
    }
    for (const id of ["copy-bug-report-btn", "save-bug-report-btn"]) {
      const b = el(id);
      if (b) b.hidden = false;
    }
    setMessage(t("bugReport.generated", { count: text.length }), false);
  } catch (e) {
    setMessage(t("bugReport.generateFailed", { error: errorText(e) }), true);
  } finally {
    btn.disabled = false;
    btn.textContent = label;
  }
}

async function copy(btn: HTMLButtonElement): Promise<void> {
  const text = el<HTMLTextAreaElement>("bug-report-preview")?.value ?? "";
  try {
    await navigator.clipboard.writeText(text);
    flashLabel(btn, "report.copied");
  } catch (e) {
    setMessage(t("bugReport.clipboardFailed", { error: errorText(e) }), true);
  }
}

async function save(): Promise<void> {
  const text = el<HTMLTextAreaElement>("bug-report-preview")?.value ?? "";
  if (text === "") return;
  try {
    const saved = await callCommand<boolean>("save_bug_report", { contents: text, format: selectedBugFormat() });
    if (saved) setMessage(t("bugReport.savedAttach"), false);
  } catch (e) {
    setMessage(t("bugReport.saveFailed", { error: errorText(e) }), true);
  }
}

export function wireBugReport(): void {
  const gen = el<HTMLButtonElement>("generate-bug-report-btn");
  gen?.addEventListener("click", () => void generate(gen));
  const cp = el<HTMLButtonElement>("copy-bug-report-btn");
  cp?.addEventListener("click", () => void copy(cp));
  el("save-bug-report-btn")?.addEventListener("click", () => void save());
}

/** "Copy error report" on the result screen of a failed or interrupted run. */
export async function copyErrorReport(btn: HTMLElement): Promise<void> {
  const jobId = runContext.jobId;
  if (!jobId) return;
  try {
    const text = await fetchBugReport(jobId, "markdown");
    await navigator.clipboard.writeText(text);
    flashLabel(btn, "report.copied");
  } catch (e) {
    debugLog(`[copy-report] failed: ${errorText(e)}`);
  }
}

/** "Save diagnostics" on the progress screen of a running run. */
export async function saveDiagnostics(btn: HTMLButtonElement): Promise<void> {
  const jobId = runContext.jobId;
  if (!jobId) return;
  const label = btn.textContent;
  btn.disabled = true;
  btn.textContent = t("report.generating");
  try {
    const text = await fetchBugReport(jobId, "markdown");
    const saved = await callCommand<boolean>("save_bug_report", { contents: text, format: "markdown" });
    if (saved) {
      btn.textContent = t("report.saved");
      btn.disabled = false;
      setTimeout(() => {
        btn.textContent = label;
      }, 2000);
      return;
    }
  } catch (e) {
    debugLog(`[progress-report] failed: ${errorText(e)}`);
  }
  btn.textContent = label;
  btn.disabled = false;
}

registerBootArea("bug-report", wireBugReport);

declare module "../../core/ports" {
  interface Ports {
    copyErrorReport: typeof copyErrorReport;
    saveDiagnostics: typeof saveDiagnostics;
  }
}
providePorts({ copyErrorReport, saveDiagnostics });
