// The provider key rows of Settings: Save, Test, Clear and Show for each
// provider, the badges, the key-store alert, and the key marks that the key
// statuses put on every model picker. A stored key is never shown: the page
// learns only which providers hold one.
import { callCommand, confirmDialog, errorText } from "../core/commands";
import { debugLog } from "../core/debug-log";
import { registerShellHooks, shellHooks } from "../core/hooks";
import { isRunning, screenState } from "../core/screen-state";
import { maybeShowFreeTierNotice, setGeminiTier } from "../firstrun/notices";
import { setI18nText, t } from "../i18n/i18n";
import { registerBootArea } from "../boot/boot";
import { PROVIDERS, familyOf, providerById, providerIdOfFamily, providerByFamily, providerOfModel } from "../model/catalogue";

export interface KeyStatusAnswer {
  statuses?: Record<string, boolean>;
  unreadable?: string | null;
}

export interface SaveOutcome {
  saved: boolean;
  restarted: boolean;
  job_running: boolean;
}

/** Which provider ids hold a key (a missing id reads as false). */
export let keyPresence: Record<string, boolean> = {};
export let keyStoreError: string | null = null;
/** Whether the statuses have been read once: until then no selection is moved off a group. */
let keysKnown = false;
export const keyStatusesKnown = (): boolean => keysKnown;

/** A provider's display name by its id or family ("Google" for "gemini" and "google"); any other id unchanged. */
export function providerLabel(id: string): string {
  const p = providerById(id) ?? providerByFamily(id);
  return p && !p.ownEndpoint ? p.labels.name : id;
}

/** The option groups of the model lists, by their label → the provider whose key they need. */
const GROUP_PROVIDERS: Readonly<Record<string, string>> = Object.fromEntries(
  PROVIDERS.filter((p) => !p.ownEndpoint).map((p) => [p.labels.group, p.id]),
);

const SUB_SELECTS = [
  "glossary-fast-model-select",
  "glossary-style-model-select",
  "polish-model-select",
  "preview-glossary-model",
  "preview-voice-model",
  "preview-polish-model",
  "critic-model-select",
];

const LOCK = " \u{1F512}";

/** Whether the family "custom" counts as keyed; the endpoint section answers it. */
let customConfigured: () => boolean = () => false;
export function setCustomConfiguredTest(fn: () => boolean): void {
  customConfigured = fn;
}

function familyHasKey(family: string): boolean {
  if (family === "custom") return customConfigured();
  return keyPresence[providerIdOfFamily(family)] === true;
}

/** Start checks of the Translate and Polish setups, re-run after the marks change. */
const startChecks: Array<() => void> = [];
export function onKeyMarksChanged(fn: () => void): void {
  startChecks.push(fn);
}

export function applyKeyStatusesToCards(): void {
  for (const card of document.querySelectorAll<HTMLElement>(".model-card")) {
    const input = card.querySelector<HTMLInputElement>('input[name="model-radio"], input[name="polish-model-radio"]');
    if (!input) continue;
    card.classList.toggle("card-key-missing", keyPresence[providerOfModel(input.value)] !== true);
  }
}

export function applyKeyStatusesToSubSelects(): void {
  for (const id of SUB_SELECTS) {
    const select = document.getElementById(id) as HTMLSelectElement | null;
    if (!select) continue;
    let lockedSelection = false;
    for (const group of select.querySelectorAll("optgroup")) {
      const label = (group.label ?? "").replace(/\s*\u{1F512}$/u, "");
      const provider = GROUP_PROVIDERS[label];
      if (!provider) continue;
      const keyed = keyPresence[provider] === true;
      group.label = keyed ? label : label + LOCK;
      group.disabled = !keyed;
      if (!keyed && select.selectedOptions[0]?.parentElement === group) lockedSelection = true;
    }
    if (lockedSelection && keysKnown) {
      const empty = Array.from(select.options).find((o) => o.value === "");
      if (empty) {
        select.value = "";
        select.dispatchEvent(new Event("change", { bubbles: true }));
      }
    }
  }
}

/** Puts the key marks on the model pickers from keyPresence. */
export function applyKeyStatuses(): void {
  for (const tab of document.querySelectorAll<HTMLElement>(".family-tab[data-family], .family-tab[data-polish-family]")) {
    const family = tab.dataset.family ?? tab.dataset.polishFamily ?? "";
    tab.classList.toggle("tab-key-missing", !familyHasKey(family));
  }
  for (const panel of document.querySelectorAll<HTMLElement>(".family-panel[data-family], .family-panel[data-polish-family]")) {
    const family = panel.dataset.family ?? panel.dataset.polishFamily ?? "";
    const note = panel.querySelector<HTMLElement>(".missing-key-note");
    if (note) note.hidden = familyHasKey(family);
  }
  applyKeyStatusesToCards();
  applyKeyStatusesToSubSelects();
  for (const fn of startChecks) fn();
}

function setBadge(row: HTMLElement, status: "unknown" | "set" | "unset" | "unreadable"): void {
  const badge = row.querySelector<HTMLElement>(".provider-status");
  if (!badge) return;
  badge.dataset.status = status;
  badge.classList.toggle("is-set", status === "set");
  if (status === "unknown") {
    badge.removeAttribute("data-i18n");
    badge.textContent = "\u2014";
    return;
  }
  const key = { set: "settings.keySet", unset: "settings.keyNotSet", unreadable: "settings.keyStatusUnreadable" }[status];
  setI18nText(badge, key);
}

/** The plain-http warning names the key when a key for the endpoint is stored. */
export function updatePlaintextWarningText(): void {
  const warn = document.getElementById("ce-http-warning");
  if (warn) setI18nText(warn, keyPresence.custom ? "settings.custom.plaintextKeyWarning" : "settings.custom.plaintextWarning");
}

export async function refreshKeyStatuses(): Promise<void> {
  const answer = (await callCommand<KeyStatusAnswer>("get_key_statuses")) ?? {};
  keyPresence = { ...(answer.statuses ?? {}) };
  keysKnown = true;
  keyStoreError = typeof answer.unreadable === "string" ? answer.unreadable : null;
  let tier: string | null = null;
  try {
    tier = (await callCommand<string | null>("get_gemini_tier")) ?? null;
  } catch {
    tier = null;
  }
  setGeminiTier(tier);
  shellHooks.applyFreeTierLimits(tier);
  if (tier === "free") void maybeShowFreeTierNotice();
  const box = document.getElementById("key-store-error");
  if (box) box.hidden = keyStoreError === null;
  const detail = document.getElementById("key-store-error-detail");
  if (detail) detail.textContent = keyStoreError ?? "";
  for (const row of document.querySelectorAll<HTMLElement>("#settings-modal .provider-row")) {
    if (keyStoreError !== null) setBadge(row, "unreadable");
    else setBadge(row, keyPresence[row.dataset.provider ?? ""] ? "set" : "unset");
  }
  const stored = document.getElementById("ce-key-stored");
  if (stored) stored.hidden = keyPresence.custom !== true;
  updatePlaintextWarningText();
  applyKeyStatuses();
}

type MsgKind = "success" | "warning" | "error";
const clearTimers = new WeakMap<HTMLElement, number>();

/** Puts a message on a row's message line; a transient one clears itself after 3 s. */
export function showMessage(line: HTMLElement | null, text: string, kind: MsgKind, transient = false): void {
  if (!line) return;
  const pending = clearTimers.get(line);
  if (pending !== undefined) window.clearTimeout(pending);
  line.removeAttribute("data-i18n");
  line.textContent = text;
  line.className = `provider-msg ${kind}`;
  if (transient) {
    clearTimers.set(
      line,
      window.setTimeout(() => {
        line.textContent = "";
        line.className = "provider-msg";
      }, 3000),
    );
  }
}

function makeButton(action: string, key: string, extra = ""): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = `btn btn-small${extra ? ` ${extra}` : ""}`;
  b.dataset.action = action;
  setI18nText(b, key);
  return b;
}

/** Names a row's button by its provider ("Save Anthropic key"), beside its short visible text. */
export function nameButton(button: HTMLElement, key: string, provider: string): void {
  button.setAttribute("aria-label", t(key, { provider }));
}

/** The provider's name as its Settings row shows it. */
export function rowProviderName(row: HTMLElement, provider: string): string {
  return row.querySelector(".provider-name")?.textContent?.trim() || providerLabel(provider);
}

async function withBusy(button: HTMLButtonElement, busyKey: string, work: () => Promise<void>): Promise<void> {
  const before = button.getAttribute("data-i18n") ?? "";
  const name = button.getAttribute("aria-label");
  button.disabled = true;
  // While it works, the button is named by what it is doing ("Saving…").
  button.removeAttribute("aria-label");
  setI18nText(button, busyKey);
  try {
    await work();
  } finally {
    button.disabled = false;
    if (before) setI18nText(button, before);
    if (name !== null) button.setAttribute("aria-label", name);
  }
}

/** Attaches one row's field and buttons; called once per row at start-up. */
export function wireProviderRow(row: HTMLElement): void {
  const provider = row.dataset.provider ?? "";
  const controls = row.querySelector<HTMLElement>(".provider-controls") ?? row;
  const msg = row.querySelector<HTMLElement>(".provider-msg");
  // The row's texts are named by the provider's family ("google" for "gemini").
  const suffix = familyOf(provider);
  const placeholder = providerById(provider)?.keyPlaceholder ?? "settings.apiKey.placeholder.generic";

  const input = document.createElement("input");
  input.type = "password";
  input.className = "provider-input";
  // A key reads left to right in every interface language, its placeholder too.
  input.dir = "ltr";
  input.autocomplete = "off";
  input.spellcheck = false;
  input.setAttribute("data-i18n", `[placeholder]${placeholder};[aria-label]settings.apiKey.aria.${suffix}`);
  input.placeholder = t(placeholder);
  input.setAttribute("aria-label", t(`settings.apiKey.aria.${suffix}`));
  const show = makeButton("show", "settings.show", "btn-show-key provider-show-btn");
  const actions = document.createElement("div");
  actions.className = "provider-actions";
  const save = makeButton("save", "settings.save", "btn-primary");
  const test = makeButton("test", "settings.test");
  test.title = t("settings.test.title");
  const clear = makeButton("clear", "settings.clear", "btn-danger");
  const named = rowProviderName(row, provider);
  nameButton(show, "settings.show.aria", named);
  nameButton(save, "settings.save.aria", named);
  nameButton(test, "settings.test.aria", named);
  nameButton(clear, "settings.clear.aria", named);
  actions.append(save, test, clear);
  const field = document.createElement("div");
  field.className = "provider-field";
  field.append(input, show);
  controls.append(field, actions);

  show.addEventListener("click", () => {
    const hidden = input.type === "password";
    input.type = hidden ? "text" : "password";
    setI18nText(show, hidden ? "settings.hide" : "settings.show");
    nameButton(show, hidden ? "settings.hide.aria" : "settings.show.aria", named);
  });

  // Enter in the key field saves it, as the Save beside it does.
  input.addEventListener("keydown", (ev) => {
    if (ev.key !== "Enter" || ev.isComposing) return;
    ev.preventDefault();
    save.click();
  });

  save.addEventListener("click", () => {
    const key = input.value.trim();
    if (!key) {
      showMessage(msg, t("settings.enterKeyFirst"), "warning");
      return;
    }
    void withBusy(save, "settings.saving", async () => {
      try {
        const outcome = await callCommand<SaveOutcome>("save_key", { provider, key });
        input.value = "";
        await refreshKeyStatuses();
        if (outcome?.restarted) showMessage(msg, t("settings.savedSidecarRestarted"), "success", true);
        else if (outcome?.job_running) showMessage(msg, t("settings.savedTakesEffectAfterJob"), "warning");
        else showMessage(msg, t("settings.saved"), "success", true);
      } catch (e) {
        showMessage(msg, errorText(e), "error");
      }
    });
  });

  test.addEventListener("click", () => {
    const key = input.value.trim();
    if (!key) {
      showMessage(msg, t("settings.enterKeyToTest"), "warning");
      return;
    }
    if (msg) {
      msg.textContent = "";
      msg.className = "provider-msg";
    }
    void withBusy(test, "settings.testing", async () => {
      try {
        await callCommand("test_key", { provider, key });
        showMessage(msg, t("settings.validKey"), "success");
      } catch (e) {
        showMessage(msg, errorText(e), "error");
      }
    });
  });

  clear.addEventListener("click", () => {
    void (async () => {
      const label = providerLabel(provider);
      const running = isRunning(screenState());
      const question = t(running ? "settings.clearKeyJobActiveConfirm" : "settings.clearKeyConfirm", { provider: label });
      if (!(await confirmDialog(question, { title: t("settings.clearKeyTitle"), kind: "warning" }))) return;
      await withBusy(clear, "settings.clearing", async () => {
        try {
          await callCommand("clear_key", { provider });
          await refreshKeyStatuses();
          showMessage(msg, t("settings.cleared"), "success", true);
        } catch (e) {
          showMessage(msg, errorText(e), "error");
        }
      });
    })();
  });
}

registerShellHooks({
  refreshKeyStatuses: async () => {
    try {
      await refreshKeyStatuses();
    } catch (e) {
      debugLog(`[settings] get_key_statuses error: ${errorText(e)}`);
    }
  },
  // The start-up read: presence only; the badges are drawn when Settings opens.
  applyKeyStatuses: (statuses) => {
    keyPresence = { ...statuses };
    keysKnown = true;
    applyKeyStatuses();
  },
});

registerBootArea(26, () => {
  const box = document.getElementById("key-store-error");
  if (box && !box.querySelector(".key-store-error-body")) {
    const body = document.createElement("p");
    body.className = "key-store-error-body";
    setI18nText(body, "settings.keyStoreUnreadable.body");
    box.insertBefore(body, document.getElementById("key-store-error-detail"));
  }
  for (const row of document.querySelectorAll<HTMLElement>("#settings-modal .provider-row")) {
    setBadge(row, "unknown");
    wireProviderRow(row);
  }
});
