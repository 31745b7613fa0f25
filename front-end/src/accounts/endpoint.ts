// The user's own endpoint in Settings (address, key, mode; test, save,
// remove), its model names in the pickers, and the OpenRouter model list.
import { callCommand, errorText } from "../core/commands";
import { debugLog } from "../core/debug-log";
import { registerShellHooks, shellHooks } from "../core/hooks";
import { registerBootArea } from "../boot/boot";
import { setI18nText, t } from "../i18n/i18n";
import { PROVIDERS, providerById } from "../model/catalogue";
import {
  applyKeyStatuses,
  keyPresence,
  keyStatusesKnown,
  refreshKeyStatuses,
  setCustomConfiguredTest,
  updatePlaintextWarningText,
  type SaveOutcome,
} from "./keys";
import {
  DEFAULT_OPENROUTER_MODELS,
  distinctNames,
  hasCredentialsInUrl,
  isLocalAddress,
  isPlaintextRemote,
  normalizeEndpointUrl,
  normalizeOpenRouterId,
  openRouterAddError,
  openRouterDisplayName,
  parseOpenRouterModels,
  type OpenRouterModel,
} from "./endpoint-rules";

export interface CustomEndpointSettings {
  baseUrl: string;
  mode: string;
  timeoutS: string;
  parallel: string;
  maxBlocks: string;
  retries: string;
  minWaitS: string;
  stream: string;
  maxTokens: string;
  reasoning: string;
}

export const CUSTOM_ENDPOINT_DEFAULTS: Readonly<CustomEndpointSettings> = {
  baseUrl: "",
  mode: "local",
  timeoutS: "",
  parallel: "",
  maxBlocks: "",
  retries: "",
  minWaitS: "",
  stream: "",
  maxTokens: "",
  reasoning: "",
};

export let customEndpointSettings: CustomEndpointSettings = { ...CUSTOM_ENDPOINT_DEFAULTS };
export let customModels: string[] = [];

export const isCustomEndpointConfigured = (): boolean => customEndpointSettings.baseUrl !== "";
export const isLocalMode = (): boolean => customEndpointSettings.mode !== "cloud";

const CUSTOM_MODELS_KEY = "orvik.customModels";
const OPENROUTER_KEY = "orvik.openrouterModels";
const CUSTOM_MODEL_SELECTS = [
  "glossary-fast-model-select",
  "glossary-style-model-select",
  "preview-glossary-model",
  "preview-voice-model",
  "preview-polish-model",
  "pdf-hyphen-model",
];

function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

// ---- The endpoint's saved settings and model names ------------------------------------------

interface CustomEndpointReply {
  base_url: string | null;
  mode: string | null;
  timeout_s: string | null;
  parallel: string | null;
  max_blocks: string | null;
  retries: string | null;
  min_wait_s: string | null;
  stream: string | null;
  max_tokens: string | null;
  reasoning: string | null;
}

export function storeCustomModels(list: readonly unknown[]): void {
  customModels = distinctNames(list);
  try {
    localStorage.setItem(CUSTOM_MODELS_KEY, JSON.stringify(customModels));
  } catch {
    /* not kept: the names last for this page only */
  }
}

function loadCustomModels(): string[] {
  const raw = readStorage(CUSTOM_MODELS_KEY);
  if (raw === null) return [];
  try {
    const v: unknown = JSON.parse(raw);
    return Array.isArray(v) ? v.map((x) => String(x)).filter((s) => s !== "") : [];
  } catch {
    return [];
  }
}

export async function reloadCustomEndpoint(): Promise<void> {
  try {
    const r = await callCommand<CustomEndpointReply>("get_custom_endpoint");
    customEndpointSettings = {
      baseUrl: r?.base_url ?? "",
      mode: r?.mode === "cloud" ? "cloud" : "local",
      timeoutS: r?.timeout_s ?? "",
      parallel: r?.parallel ?? "",
      maxBlocks: r?.max_blocks ?? "",
      retries: r?.retries ?? "",
      minWaitS: r?.min_wait_s ?? "",
      stream: r?.stream === "on" ? "on" : "",
      maxTokens: r?.max_tokens ?? "",
      reasoning: r?.reasoning ?? "",
    };
  } catch (e) {
    debugLog(`[settings] get_custom_endpoint error: ${errorText(e)}`);
    customEndpointSettings = { ...CUSTOM_ENDPOINT_DEFAULTS };
  }
  customModels = loadCustomModels();
  refreshCustomPickers();
}

export function sendCustomEndpointSettings(s: CustomEndpointSettings): Promise<SaveOutcome> {
  return callCommand<SaveOutcome>("save_custom_endpoint", { ...s });
}

// ---- Pickers ---------------------------------------------------------------------------------

let customGroupAddedOnce = false;

export function fillCustomModelGroups(): void {
  const wanted = isCustomEndpointConfigured() && customModels.length > 0;
  let added = false;
  for (const id of CUSTOM_MODEL_SELECTS) {
    const select = document.getElementById(id) as HTMLSelectElement | null;
    if (!select) continue;
    const before = select.value;
    select.querySelector("optgroup[data-custom]")?.remove();
    if (wanted) {
      const group = document.createElement("optgroup");
      group.dataset.custom = "1";
      group.label = t("glossary.customEndpointGroup");
      for (const name of customModels) group.append(new Option(name, `custom/${name}`));
      select.append(group);
      added = true;
    }
    const offered = Array.from(select.options).some((o) => o.value === before);
    select.value = offered ? before : "";
  }
  if (added && !customGroupAddedOnce) {
    customGroupAddedOnce = true;
    document.dispatchEvent(new CustomEvent("orvik:custom-models-offered"));
  }
}

/** One picker panel of the family "custom" (prefix "" for Translate, "polish-" for Polish). */
export function renderCustomPickerPanel(prefix: string): void {
  const byId = <T extends HTMLElement>(id: string) => document.getElementById(prefix + id) as T | null;
  const none = byId<HTMLElement>("ce-not-configured");
  const configured = byId<HTMLElement>("ce-configured");
  const active = byId<HTMLElement>("ce-active-url");
  const filter = byId<HTMLInputElement>("custom-model-filter");
  const select = byId<HTMLSelectElement>("custom-model-select");
  const typed = byId<HTMLInputElement>("custom-model-input");
  const ack = byId<HTMLElement>("ce-ack");
  if (!none || !configured || !active || !filter || !select || !typed || !ack) return;
  const on = isCustomEndpointConfigured();
  none.hidden = on;
  configured.hidden = !on;
  if (!on) return;
  active.textContent = customEndpointSettings.baseUrl;
  ack.hidden = !isLocalMode();
  filter.hidden = customModels.length <= 12;
  if (filter.hidden) filter.value = "";
  const needle = filter.value.trim().toLowerCase();
  let names = needle ? customModels.filter((n) => n.toLowerCase().includes(needle)) : [...customModels];
  const previous = select.value;
  const chosen = previous.startsWith("custom/") ? previous.slice("custom/".length) : previous;
  if (chosen && customModels.includes(chosen) && !names.includes(chosen)) names = [chosen, ...names];
  select.replaceChildren();
  for (const n of names) select.append(new Option(n, `custom/${n}`));
  if (needle && names.length === 0) {
    const o = new Option(t("translate.model.customFilterNone"), "");
    o.disabled = true;
    select.append(o);
  }
  select.append(new Option(t("translate.model.customTypeId"), "custom"));
  if (Array.from(select.options).some((o) => o.value === previous && !o.disabled)) select.value = previous;
  else if (customModels.length === 0) select.value = "custom";
  else select.selectedIndex = 0;
  typed.hidden = select.value !== "custom";
}

/** The provider ids whose key lets a built-in model run (the own endpoint needs none of them). */
const PROVIDER_KEYS: readonly string[] = PROVIDERS.filter((p) => !p.ownEndpoint).map((p) => p.id);

/**
 * The model a user who never chose one starts on, when their own endpoint is all they can use
 * (the key statuses read and no provider key among them, an endpoint saved with its model list):
 * the endpoint's first model. Null otherwise, and until the key statuses are known.
 */
export function ownEndpointStartModel(): string | null {
  if (!keyStatusesKnown() || PROVIDER_KEYS.some((id) => keyPresence[id] === true)) return null;
  if (!isCustomEndpointConfigured() || customModels.length === 0) return null;
  return `custom/${customModels[0]}`;
}

/** Who hears that the pickers were drawn again (the Translate setup: what its list now shows). */
const pickerListeners: Array<() => void> = [];
export function onCustomPickersRendered(fn: () => void): void {
  pickerListeners.push(fn);
}

export function refreshCustomPickers(): void {
  fillCustomModelGroups();
  renderCustomPickerPanel("");
  renderCustomPickerPanel("polish-");
  for (const fn of pickerListeners) fn();
}

// ---- The settings section --------------------------------------------------------------------

function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Record<string, string | boolean> = {},
  i18n?: string,
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  Object.assign(node, props);
  if (i18n) setI18nText(node, i18n);
  return node;
}

function attrI18n(node: HTMLElement, attr: string, key: string): void {
  const spec = node.getAttribute("data-i18n");
  node.setAttribute("data-i18n", spec ? `${spec};[${attr}]${key}` : `[${attr}]${key}`);
  node.setAttribute(attr, t(key));
}

function buildEndpointSection(section: HTMLElement): void {
  const hint = el("p", { className: "sub-hint" }, "settings.custom.hint");
  const urlLabel = el("label", { className: "ce-label", htmlFor: "ce-url-input" }, "settings.custom.address");
  const url = el("input", { id: "ce-url-input", type: "text", className: "provider-input", autocomplete: "off", spellcheck: false, dir: "ltr" });
  attrI18n(url, "placeholder", "settings.custom.addressPlaceholder");
  attrI18n(url, "aria-label", "settings.custom.addressAria");
  const preview = el("p", { id: "ce-url-preview", className: "ce-url-preview sub-hint", hidden: true });
  const keyLabel = el("label", { className: "ce-label", htmlFor: "ce-key-input" }, "settings.custom.key");
  const key = el("input", { id: "ce-key-input", type: "password", className: "provider-input", autocomplete: "off", spellcheck: false, dir: "ltr" });
  attrI18n(key, "placeholder", "settings.custom.keyPlaceholder");
  attrI18n(key, "aria-label", "settings.custom.keyAria");
  const stored = el("p", { id: "ce-key-stored", className: "sub-hint ce-key-stored", hidden: true }, "settings.custom.keyStored");
  const modes = el("fieldset", { className: "ce-mode" });
  modes.append(el("legend", {}, "settings.custom.mode"));
  for (const value of ["local", "cloud"]) {
    const label = el("label", { className: "ce-mode-option" });
    const radio = el("input", { type: "radio", name: "ce-mode", value, checked: value === "local" });
    const text = el("span", { className: "ce-mode-text" });
    text.append(el("strong", {}, `settings.custom.mode.${value}`), el("span", { className: "sub-hint" }, `settings.custom.mode.${value}Hint`));
    label.append(radio, text);
    modes.append(label);
  }
  const moved = el("p", { className: "sub-hint" }, "settings.custom.advancedMoved");
  const warning = el("p", { id: "ce-http-warning", className: "alert alert-warning ce-http-warning", hidden: true }, "settings.custom.plaintextWarning");
  const actions = el("div", { className: "provider-actions" });
  actions.append(
    el("button", { id: "ce-test-btn", type: "button", className: "btn btn-small" }, "settings.custom.test"),
    el("button", { id: "ce-save-btn", type: "button", className: "btn btn-small btn-primary" }, "settings.save"),
    el("button", { id: "ce-clear-btn", type: "button", className: "btn btn-small btn-danger" }, "settings.custom.remove"),
  );
  actions.querySelector("#ce-save-btn")?.setAttribute("data-i18n", "settings.save;[aria-label]settings.custom.save.aria");
  actions.querySelector("#ce-save-btn")?.setAttribute("aria-label", t("settings.custom.save.aria"));
  const msg = el("p", { id: "ce-msg", className: "provider-msg" });
  msg.setAttribute("aria-live", "polite");
  section.append(hint, urlLabel, url, preview, keyLabel, key, stored, modes, moved, warning, actions, msg);
}

function chosenMode(): "local" | "cloud" {
  const r = document.querySelector<HTMLInputElement>('input[name="ce-mode"]:checked');
  return r?.value === "cloud" ? "cloud" : "local";
}

function setMode(mode: string): void {
  for (const r of document.querySelectorAll<HTMLInputElement>('input[name="ce-mode"]')) r.checked = r.value === mode;
}

function ceMessage(text: string, kind?: "error" | "success"): void {
  const msg = document.getElementById("ce-msg");
  if (!msg) return;
  msg.textContent = text;
  msg.className = kind ? `provider-msg ${kind}` : "provider-msg";
}

function showWarningFor(address: string): void {
  const warn = document.getElementById("ce-http-warning");
  if (!warn) return;
  warn.hidden = !isPlaintextRemote(address);
  updatePlaintextWarningText();
}

function updatePreview(): void {
  const input = document.getElementById("ce-url-input") as HTMLInputElement | null;
  const preview = document.getElementById("ce-url-preview");
  if (!input || !preview) return;
  const raw = input.value.trim();
  const n = normalizeEndpointUrl(input.value);
  preview.hidden = n === "" || n === raw;
  if (!preview.hidden) preview.textContent = t("settings.custom.willUse", { url: n });
  if (raw && !n) {
    preview.hidden = false;
    preview.textContent = t("settings.custom.badUrl");
  }
  if (hasCredentialsInUrl(raw)) {
    preview.hidden = false;
    preview.textContent = t("settings.custom.credentialsInUrl");
  }
  showWarningFor(n);
}

/** The address check of Test and Save; the normalised address, or null after saying why not. */
function checkedAddress(): string | null {
  const input = document.getElementById("ce-url-input") as HTMLInputElement | null;
  const n = normalizeEndpointUrl(input?.value ?? "");
  if (!n) {
    ceMessage(t("settings.custom.badUrl"), "error");
    return null;
  }
  if (hasCredentialsInUrl(input?.value ?? "")) {
    ceMessage(t("settings.custom.credentialsInUrl"), "error");
    return null;
  }
  return n;
}

export function resetCustomEndpointSection(): void {
  const input = document.getElementById("ce-url-input") as HTMLInputElement | null;
  if (input) input.value = customEndpointSettings.baseUrl;
  setMode(isLocalMode() ? "local" : "cloud");
  const preview = document.getElementById("ce-url-preview");
  if (preview) preview.hidden = true;
  showWarningFor(customEndpointSettings.baseUrl);
}

export function wireCustomEndpointSection(): void {
  const section = document.getElementById("custom-endpoint-section");
  if (!section) return;
  if (!document.getElementById("ce-url-input")) buildEndpointSection(section);
  const url = document.getElementById("ce-url-input") as HTMLInputElement;
  const key = document.getElementById("ce-key-input") as HTMLInputElement;
  const testBtn = document.getElementById("ce-test-btn") as HTMLButtonElement;
  const saveBtn = document.getElementById("ce-save-btn") as HTMLButtonElement;
  const clearBtn = document.getElementById("ce-clear-btn") as HTMLButtonElement;

  url.addEventListener("input", () => {
    updatePreview();
    const n = normalizeEndpointUrl(url.value);
    if (!isCustomEndpointConfigured() && n) setMode(isLocalAddress(n) ? "local" : "cloud");
  });
  for (const r of document.querySelectorAll<HTMLInputElement>('input[name="ce-mode"]')) r.addEventListener("change", updatePreview);

  testBtn.addEventListener("click", () => {
    const n = checkedAddress();
    if (!n) return;
    testBtn.disabled = true;
    ceMessage(t("settings.custom.testing"));
    void (async () => {
      try {
        const names = (await callCommand<string[]>("test_custom_endpoint", { baseUrl: n, apiKey: key.value.trim() })) ?? [];
        if (names.length > 0) {
          storeCustomModels(names);
          refreshCustomPickers();
          ceMessage(t("settings.custom.testOkModels", { count: names.length }), "success");
        } else {
          ceMessage(t("settings.custom.testOkNoList"), "success");
        }
      } catch (e) {
        ceMessage(errorText(e), "error");
      } finally {
        testBtn.disabled = false;
      }
    })();
  });

  saveBtn.addEventListener("click", () => {
    const n = checkedAddress();
    if (!n) return;
    saveBtn.disabled = true;
    void (async () => {
      try {
        const outcome = await sendCustomEndpointSettings({ ...customEndpointSettings, baseUrl: n, mode: chosenMode() });
        const typed = key.value.trim();
        if (typed) await callCommand("save_key", { provider: "custom", key: typed });
        await reloadCustomEndpoint();
        await refreshKeyStatuses();
        applyKeyStatuses();
        url.value = customEndpointSettings.baseUrl;
        updatePreview();
        ceMessage(t(outcome?.job_running ? "settings.custom.savedAfterJob" : "settings.custom.saved"), "success");
      } catch (e) {
        ceMessage(errorText(e), "error");
      } finally {
        saveBtn.disabled = false;
      }
    })();
  });

  clearBtn.addEventListener("click", () => {
    clearBtn.disabled = true;
    void (async () => {
      try {
        await sendCustomEndpointSettings({ ...CUSTOM_ENDPOINT_DEFAULTS });
        await callCommand("clear_key", { provider: "custom" });
        storeCustomModels([]);
        await reloadCustomEndpoint();
        await refreshKeyStatuses();
        applyKeyStatuses();
        url.value = "";
        key.value = "";
        updatePreview();
        ceMessage(t("settings.custom.removed"), "success");
        shellHooks.refreshStartState();
      } catch (e) {
        ceMessage(errorText(e), "error");
      } finally {
        clearBtn.disabled = false;
      }
    })();
  });
}

// ---- OpenRouter model list -------------------------------------------------------------------

export let openRouterModels: OpenRouterModel[] = parseOpenRouterModels(readStorage(OPENROUTER_KEY));

function saveOpenRouterModels(): void {
  localStorage.setItem(OPENROUTER_KEY, JSON.stringify(openRouterModels.map((m) => ({ id: m.id, label: m.label }))));
}

function refill(select: HTMLSelectElement, before: Node | null, container: ParentNode): void {
  const remembered = select.value;
  for (const m of openRouterModels) container.insertBefore(new Option(openRouterDisplayName(m), m.id), before);
  if (Array.from(select.options).some((o) => o.value === remembered)) select.value = remembered;
}

export function fillOpenRouterOptions(): void {
  const label = providerById("openrouter")?.labels.group ?? "OpenRouter";
  for (const group of document.querySelectorAll<HTMLOptGroupElement>("optgroup")) {
    if (group.label !== label) continue;
    const select = group.closest("select");
    if (!select) continue;
    const remembered = select.value;
    group.replaceChildren();
    refill(select, null, group);
    if (Array.from(select.options).some((o) => o.value === remembered)) select.value = remembered;
  }
  for (const id of ["openrouter-model-select", "polish-or-model-select"]) {
    const select = document.getElementById(id) as HTMLSelectElement | null;
    if (!select) continue;
    const remembered = select.value;
    for (const o of Array.from(select.options)) if (o.value !== "custom") o.remove();
    const custom = Array.from(select.options).find((o) => o.value === "custom") ?? null;
    refill(select, custom, select);
    if (Array.from(select.options).some((o) => o.value === remembered)) select.value = remembered;
  }
}

export function renderOpenRouterEditor(): void {
  const list = document.getElementById("or-models-list");
  if (!list) return;
  list.replaceChildren();
  if (openRouterModels.length === 0) {
    list.append(el("li", { className: "or-models-empty" }, "openrouter.editor.empty"));
    return;
  }
  for (const m of openRouterModels) {
    const item = el("li", { className: "or-models-item" });
    const name = openRouterDisplayName(m);
    const remove = el("button", { type: "button", className: "icon-btn or-models-item-remove", textContent: "\u2715" });
    remove.setAttribute("aria-label", t("openrouter.editor.remove.aria", { name }));
    remove.addEventListener("click", () => {
      openRouterModels = openRouterModels.filter((x) => x.id !== m.id);
      saveOpenRouterModels();
      renderOpenRouterEditor();
      fillOpenRouterOptions();
    });
    item.append(
      el("span", { className: "or-models-item-name", textContent: name }),
      el("span", { className: "or-models-item-id", textContent: m.id.replace(/^openrouter\//, "") }),
      remove,
    );
    list.append(item);
  }
}

function buildOpenRouterSection(section: HTMLElement): void {
  const hint = el("p", { className: "sub-hint" }, "settings.orModels.hint");
  const list = el("ul", { id: "or-models-list", className: "or-models-list" });
  const row = el("div", { className: "or-models-add" });
  const id = el("input", { id: "or-model-id-input", type: "text", className: "provider-input", autocomplete: "off", spellcheck: false, dir: "ltr" });
  attrI18n(id, "placeholder", "settings.orModels.idPlaceholder");
  attrI18n(id, "aria-label", "settings.orModels.idAria");
  const label = el("input", { id: "or-model-label-input", type: "text", className: "provider-input", autocomplete: "off" });
  attrI18n(label, "placeholder", "settings.orModels.labelPlaceholder");
  attrI18n(label, "aria-label", "settings.orModels.labelAria");
  row.append(id, label, el("button", { id: "or-model-add-btn", type: "button", className: "btn btn-small" }, "settings.orModels.add"));
  const msg = el("p", { id: "or-models-msg", className: "provider-msg" });
  msg.setAttribute("aria-live", "polite");
  const reset = el("button", { id: "or-models-reset-btn", type: "button", className: "link-btn" }, "settings.orModels.reset");
  section.append(hint, list, row, msg, reset);
}

export function wireOpenRouterEditor(): void {
  const section = document.getElementById("or-models-section");
  if (section && !document.getElementById("or-models-list")) buildOpenRouterSection(section);
  const idInput = document.getElementById("or-model-id-input") as HTMLInputElement | null;
  const labelInput = document.getElementById("or-model-label-input") as HTMLInputElement | null;
  const add = document.getElementById("or-model-add-btn");
  const msg = document.getElementById("or-models-msg");
  const reset = document.getElementById("or-models-reset-btn");
  if (!idInput || !labelInput || !add || !msg || !reset) return;
  const say = (text: string, kind?: "error" | "success") => {
    msg.textContent = text;
    msg.className = kind ? `provider-msg ${kind}` : "provider-msg";
  };
  const doAdd = () => {
    const id = normalizeOpenRouterId(idInput.value);
    const problem = openRouterAddError(id, openRouterModels);
    if (problem) {
      say(t(problem), "error");
      return;
    }
    openRouterModels = [...openRouterModels, { id, label: labelInput.value.trim() }];
    saveOpenRouterModels();
    idInput.value = "";
    labelInput.value = "";
    say("");
    renderOpenRouterEditor();
    fillOpenRouterOptions();
  };
  add.addEventListener("click", doAdd);
  for (const input of [idInput, labelInput]) {
    input.addEventListener("keydown", (ev) => {
      if (ev.key !== "Enter") return;
      ev.preventDefault();
      ev.stopPropagation();
      doAdd();
    });
  }
  reset.addEventListener("click", () => {
    openRouterModels = DEFAULT_OPENROUTER_MODELS.map((m) => ({ ...m }));
    saveOpenRouterModels();
    say(t("openrouter.editor.resetDone"), "success");
    renderOpenRouterEditor();
    fillOpenRouterOptions();
  });
}

// ---- Start-up --------------------------------------------------------------------------------

setCustomConfiguredTest(isCustomEndpointConfigured);

registerShellHooks({
  customEndpointSettings: () => ({ url: customEndpointSettings.baseUrl, mode: customEndpointSettings.mode }),
  isLocalAddress,
});

registerBootArea(27, () => {
  // The editor's list is built by the wiring, so it is drawn after it.
  wireOpenRouterEditor();
  fillOpenRouterOptions();
  renderOpenRouterEditor();
  wireCustomEndpointSection();
  void reloadCustomEndpoint().then(() => applyKeyStatuses());
});
