// "Your own endpoint: advanced": the eight tuning tiles of the user's endpoint, saved together
// through save_custom_endpoint 600 ms after the last change, one save at a time.
import { debugLog, errorText, setI18nText, t } from "../../shell-api";
import {
  customEndpointSettings,
  isLocalMode,
  reloadCustomEndpoint,
  sendCustomEndpointSettings,
  type CustomEndpointSettings,
} from "../../accounts/endpoint";
import { readKey, writeKey } from "../../model/setup-store";

export const ANSWER_STOPS = [4000, 8000, 12000, 16000, 24000, 32000, 48000, 64000, 96000, 128000];
export const WAIT_STOPS = [60, 120, 300, 600, 900, 1200, 1800, 2700, 3600, 5400, 7200];

/** The automatic longest wait, in seconds. */
export const autoWait = (local: boolean): number => (local ? 1800 : 600);

/** The automatic longest answer: the base, or more when many paragraphs go in one request. */
export function autoAnswer(local: boolean, paragraphs: string): number {
  const base = local ? 8000 : 12000;
  const n = Number(paragraphs);
  const per = local ? 16 : 32;
  return Math.max(base, paragraphs !== "" && n > 0 ? Math.ceil((base * n) / per) : base);
}

const el = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;

type Key = keyof CustomEndpointSettings;
const LISTS: ReadonlyArray<[string, Key, ReadonlyArray<[string, string]>]> = [
  ["ct-reasoning", "reasoning", [["off", "options.off"], ["low", "options.low"], ["medium", "options.medium"], ["high", "options.high"]]],
  ["ct-stream", "stream", [["off", "options.off"], ["on", "options.on"]]],
  ["ct-parallel", "parallel", [["1", "1"], ["2", "2"], ["4", "4"], ["6", "6"], ["8", "8"]]],
  ["ct-max-blocks", "maxBlocks", [["4", "4"], ["8", "8"], ["16", "16"], ["32", "32"]]],
  ["ct-retries", "retries", [["0", "0"], ["1", "1"], ["2", "2"], ["3", "3"]]],
  ["ct-min-wait", "minWaitS", [["30", "30 s"], ["60", "60 s"], ["120", "120 s"]]],
];

let values: CustomEndpointSettings = { ...customEndpointSettings };
let timer: ReturnType<typeof setTimeout> | null = null;
let saving = false;
let again = false;

function draw(): void {
  const local = isLocalMode();
  for (const [id, key] of LISTS) {
    const s = el<HTMLSelectElement>(id);
    if (s) s.value = values[key];
  }
  const ans = el<HTMLInputElement>("ct-max-tokens");
  const wait = el<HTMLInputElement>("ct-timeout");
  const ai = ANSWER_STOPS.indexOf(Number(values.maxTokens));
  const wi = WAIT_STOPS.indexOf(Number(values.timeoutS));
  if (ans) ans.value = String(values.maxTokens === "" || ai < 0 ? 0 : ai + 1);
  if (wait) wait.value = String(values.timeoutS === "" || wi < 0 ? 0 : wi + 1);
  const answer = values.maxTokens === "" ? autoAnswer(local, values.maxBlocks) : Number(values.maxTokens);
  const waitS = values.timeoutS === "" ? autoWait(local) : Number(values.timeoutS);
  el("ct-max-tokens-value")!.textContent =
    values.maxTokens === "" ? t("customTuning.automatic", { value: answer.toLocaleString() }) : answer.toLocaleString();
  el("ct-timeout-value")!.textContent = values.timeoutS === "" ? t("customTuning.automatic", { value: `${waitS} s` }) : `${waitS} s`;
  const fast = Math.max(1, Math.round(answer / 100 / 60));
  const slow = Math.max(1, Math.round(answer / 20 / 60));
  el("ct-note")!.textContent = t("customTuning.note", { fast, slow });
  const warn = el("ct-warn")!;
  warn.hidden = !(waitS < answer / 40);
  warn.textContent = warn.hidden ? "" : t("customTuning.warnShortWait");
}

async function save(): Promise<void> {
  if (saving) {
    again = true;
    return;
  }
  saving = true;
  const msg = el("ct-msg");
  try {
    const out = await sendCustomEndpointSettings({ ...values, baseUrl: customEndpointSettings.baseUrl, mode: customEndpointSettings.mode });
    if (msg) setI18nText(msg, out?.job_running ? "settings.custom.savedAfterJob" : "settings.custom.saved");
    Object.assign(customEndpointSettings, values, { baseUrl: customEndpointSettings.baseUrl, mode: customEndpointSettings.mode });
  } catch (e) {
    if (msg) {
      msg.removeAttribute("data-i18n");
      msg.textContent = errorText(e);
    }
    debugLog(`[custom-tuning] save failed: ${errorText(e)}`);
    await reloadCustomEndpoint();
    values = { ...customEndpointSettings };
    draw();
  } finally {
    saving = false;
    if (again) {
      again = false;
      void save();
    }
  }
}

function changed(): void {
  draw();
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    void save();
  }, 600);
}

export function wireCustomTuning(): void {
  for (const [id, key, items] of LISTS) {
    const s = el<HTMLSelectElement>(id);
    if (!s) continue;
    if (s.options.length === 0) {
      s.append(new Option(t("customTuning.auto"), ""));
      for (const [v, label] of items) s.append(new Option(label.includes(".") ? t(label) : label, v));
    }
    s.addEventListener("change", () => {
      values[key] = s.value;
      changed();
    });
  }
  el("ct-max-tokens")?.addEventListener("input", (e) => {
    const i = Number((e.target as HTMLInputElement).value);
    values.maxTokens = i === 0 ? "" : String(ANSWER_STOPS[i - 1]);
    changed();
  });
  el("ct-timeout")?.addEventListener("input", (e) => {
    const i = Number((e.target as HTMLInputElement).value);
    values.timeoutS = i === 0 ? "" : String(WAIT_STOPS[i - 1]);
    changed();
  });
  el("ct-reset")?.addEventListener("click", () => {
    for (const k of ["timeoutS", "parallel", "maxBlocks", "retries", "minWaitS", "stream", "maxTokens", "reasoning"] as const) values[k] = "";
    changed();
  });
  const body = el("custom-tuning-body");
  const disclosure = el("custom-tuning-disclosure");
  const setOpen = (open: boolean) => {
    if (body) body.hidden = !open;
    disclosure?.setAttribute("aria-expanded", String(open));
    if (open) {
      values = { ...customEndpointSettings };
      draw();
    }
  };
  setOpen(readKey("orvik.customTuningOpen") === "1");
  disclosure?.addEventListener("click", () => {
    const open = !!body?.hidden;
    setOpen(open);
    writeKey("orvik.customTuningOpen", open ? "1" : "0");
  });
}
