// Balances on the page: the Balance button of the rows whose provider reports
// its balance (DeepSeek, OpenRouter), the hand-entered balance of the others
// (as the catalogue says), the balance strip under the tabs, and the start
// hint's balance.
import { callCommand, errorText } from "../core/commands";
import { debugLog } from "../core/debug-log";
import { shellHooks } from "../core/hooks";
import { flagGet } from "../firstrun/flags";
import { currentLanguage, setI18nText, t } from "../i18n/i18n";
import { registerBootArea } from "../boot/boot";
import {
  type AccountBalance,
  type LiveFigure,
  type ManualBalance,
  LIVE_PROVIDERS,
  MANUAL_PROVIDERS,
  balanceHint,
  formatMoney,
  liveBalanceLine,
  manualBalanceLine,
  readAmount,
  stripText,
} from "./balance-rules";
import { nameButton, providerLabel, rowProviderName, showMessage } from "./keys";
import { type RunEnd, onRunEnded } from "../model/run-ended";

export const STRIP_FLAG = "balanceStripVisible";

const live = new Map<string, LiveFigure | null>();
let liveFilled = false;
let stripOn = false;

function figureOf(b: AccountBalance | null): LiveFigure | null {
  return b && typeof b.remaining === "number" ? { remaining: b.remaining, currency: b.currency || "USD" } : null;
}

/** Fills the live-balance cache once per page load, or again when forced. */
export async function loadLiveBalances(force = false): Promise<void> {
  if (liveFilled && !force) return;
  liveFilled = true;
  for (const provider of LIVE_PROVIDERS) {
    try {
      live.set(provider, figureOf(await callCommand<AccountBalance | null>("get_account_balance", { provider })));
    } catch {
      live.set(provider, null);
    }
  }
}

async function manualBalance(provider: string): Promise<ManualBalance | null> {
  return (await callCommand<ManualBalance | null>("get_manual_balance", { provider })) ?? null;
}

export async function renderBalanceStrip(): Promise<void> {
  const strip = document.getElementById("balance-strip");
  if (!strip) return;
  const hide = () => {
    strip.hidden = true;
    strip.textContent = "";
  };
  if (!stripOn) return hide();
  await loadLiveBalances();
  const entries: string[] = [];
  for (const provider of MANUAL_PROVIDERS) {
    try {
      const b = await manualBalance(provider);
      if (b) entries.push(`${providerLabel(provider)} ${formatMoney(b.remaining, "USD")}`);
    } catch {
      /* the entry is left out */
    }
  }
  for (const provider of LIVE_PROVIDERS) {
    const f = live.get(provider);
    if (f) entries.push(`${providerLabel(provider)} ${formatMoney(f.remaining, f.currency)}`);
  }
  // The switch may have gone off while the answers came in.
  if (!stripOn || entries.length === 0) return hide();
  strip.textContent = stripText(entries);
  strip.title = t("balanceStrip.title");
  strip.hidden = false;
}

export async function initBalanceStrip(): Promise<void> {
  const check = document.getElementById("balance-strip-check") as HTMLInputElement | null;
  stripOn = await flagGet(STRIP_FLAG);
  if (check) {
    check.checked = stripOn;
    check.addEventListener("change", () => {
      stripOn = check.checked;
      callCommand("ui_flag_set", { name: STRIP_FLAG, value: stripOn }).catch(() => {});
      void renderBalanceStrip();
    });
  }
  await renderBalanceStrip();
}

// ---- The start hint's balance ----

let hintBalance: { provider: string; balance: number } | null = null;
let hintProvider: () => string | null = () => null;
let hintRedraw: () => void = () => shellHooks.refreshStartState();

/**
 * The Translate view tells whose account its chosen model draws on (null: none, as for the
 * user's own endpoint) and how its hint is redrawn once the balance is known.
 */
export function setHintSource(provider: () => string | null, redraw?: () => void): void {
  hintProvider = provider;
  if (redraw) hintRedraw = redraw;
}

/**
 * Reloads the balance of the chosen model's provider: a hand-entered one first, else the
 * provider's own figure when it is in US dollars (an estimate is in dollars; another currency is
 * not compared).
 */
export async function refreshHintBalance(): Promise<void> {
  const provider = hintProvider();
  hintBalance = null;
  if (provider) {
    try {
      const manual = await manualBalance(provider);
      if (manual) hintBalance = { provider, balance: manual.remaining };
      else {
        const b = await callCommand<AccountBalance | null>("get_account_balance", { provider });
        if (b && typeof b.remaining === "number" && b.currency === "USD") hintBalance = { provider, balance: b.remaining };
      }
    } catch (e) {
      debugLog(`[balance] ${provider}: ${errorText(e)}`);
      hintBalance = null;
    }
    // The model may have changed while the answers came in: that change loads its own.
    if (hintProvider() !== provider) return;
  }
  hintRedraw();
}

export function balanceHintText(cost: number): string {
  return balanceHint(hintBalance?.balance ?? null, cost).text;
}

export function isBalanceShort(cost: number): boolean {
  return balanceHint(hintBalance?.balance ?? null, cost).short;
}

let liveRefreshTimer: number | undefined;
/**
 * A run ended: when the followed one completes, the live balances and the strip are refreshed at
 * once and the start hint's balance reloaded; another run's end refreshes the live balances 2 s
 * later (a newer end restarts the wait), shown at the strip's next drawing.
 */
export function runEnded(e: RunEnd): void {
  if (e.followed) {
    if (e.completed) {
      void loadLiveBalances(true).then(renderBalanceStrip);
      void refreshHintBalance();
    }
    return;
  }
  if (liveRefreshTimer !== undefined) window.clearTimeout(liveRefreshTimer);
  liveRefreshTimer = window.setTimeout(() => void loadLiveBalances(true), 2000);
}
onRunEnded(runEnded);

// ---- The rows ----

function balanceLine(row: HTMLElement): HTMLElement {
  let p = row.querySelector<HTMLElement>(".provider-balance");
  if (!p) {
    p = document.createElement("p");
    p.className = "provider-balance";
    p.setAttribute("aria-live", "polite");
    p.hidden = true;
    row.append(p);
  }
  return p;
}

function wireLiveRow(row: HTMLElement, provider: string): void {
  const actions = row.querySelector<HTMLElement>(".provider-actions");
  const clear = actions?.querySelector('[data-action="clear"]') ?? null;
  const button = document.createElement("button");
  button.type = "button";
  button.className = "btn btn-small";
  button.dataset.action = "balance";
  setI18nText(button, "settings.balance");
  button.setAttribute("data-i18n", `settings.balance;[title]${provider === "openrouter" ? "settings.balance.titleOpenrouter" : "settings.balance.title"}`);
  button.title = t(provider === "openrouter" ? "settings.balance.titleOpenrouter" : "settings.balance.title");
  if (actions) actions.insertBefore(button, clear);
  const line = balanceLine(row);
  button.addEventListener("click", () => {
    void (async () => {
      button.disabled = true;
      button.textContent = t("settings.balanceChecking");
      try {
        const b = (await callCommand<AccountBalance | null>("get_account_balance", { provider })) ?? null;
        const { text, cls } = liveBalanceLine(b);
        line.textContent = text;
        line.className = cls;
        line.hidden = false;
        live.set(provider, figureOf(b));
        void renderBalanceStrip();
      } catch (e) {
        debugLog(`[balance] get_account_balance failed: ${errorText(e)}`);
      } finally {
        button.disabled = false;
        button.textContent = t("settings.balance");
      }
    })();
  });
}

async function drawManualLine(row: HTMLElement, provider: string): Promise<void> {
  const line = balanceLine(row);
  let b: ManualBalance | null = null;
  try {
    b = await manualBalance(provider);
  } catch {
    b = null;
  }
  if (!b) {
    line.hidden = true;
    line.textContent = "";
    return;
  }
  const { text, cls } = manualBalanceLine(b, currentLanguage());
  line.textContent = text;
  line.className = cls;
  line.hidden = false;
}

function afterManualChange(row: HTMLElement, provider: string): void {
  void drawManualLine(row, provider);
  void refreshHintBalance();
  void renderBalanceStrip();
}

function rowMessage(row: HTMLElement, text: string, kind: "success" | "warning" | "error", transient = false): void {
  showMessage(row.querySelector<HTMLElement>(".provider-msg"), text, kind, transient);
}

function wireManualRow(row: HTMLElement, provider: string): void {
  const block = document.createElement("div");
  block.className = "provider-manual-balance";
  const label = document.createElement("label");
  label.htmlFor = `bal-${provider}`;
  setI18nText(label, "settings.balanceManual.label");
  const dollar = document.createElement("span");
  dollar.className = "balance-currency";
  dollar.textContent = "$";
  const input = document.createElement("input");
  input.type = "number";
  input.id = `bal-${provider}`;
  input.min = "0";
  input.step = "0.01";
  input.inputMode = "decimal";
  input.placeholder = "0.00";
  input.className = "balance-input";
  input.setAttribute("data-i18n", "[aria-label]settings.balanceManual.aria");
  input.setAttribute("aria-label", t("settings.balanceManual.aria"));
  const save = document.createElement("button");
  save.type = "button";
  save.className = "btn btn-small";
  save.dataset.action = "save-balance";
  setI18nText(save, "settings.save");
  const clear = document.createElement("button");
  clear.type = "button";
  clear.className = "link-btn";
  clear.dataset.action = "clear-balance";
  setI18nText(clear, "settings.balanceManual.clear");
  nameButton(save, "settings.balanceManual.save.aria", rowProviderName(row, provider));
  nameButton(clear, "settings.balanceManual.clear.aria", rowProviderName(row, provider));
  block.append(label, dollar, input, save, clear);
  const msg = row.querySelector(".provider-msg");
  if (msg) msg.after(block);
  else row.append(block);
  balanceLine(row);

  save.addEventListener("click", () => {
    const read = readAmount(input.value);
    if ("warning" in read) {
      rowMessage(row, t(read.warning), "warning");
      return;
    }
    void (async () => {
      save.disabled = true;
      try {
        await callCommand("set_manual_balance", { provider, amount: read.amount });
        input.value = "";
        afterManualChange(row, provider);
        rowMessage(row, t("settings.balanceManual.saved"), "success", true);
      } catch (e) {
        rowMessage(row, errorText(e), "error");
      } finally {
        save.disabled = false;
      }
    })();
  });
  clear.addEventListener("click", () => {
    void (async () => {
      clear.disabled = true;
      try {
        await callCommand("set_manual_balance", { provider, amount: null });
        input.value = "";
        afterManualChange(row, provider);
      } catch {
        /* nothing is shown */
      } finally {
        clear.disabled = false;
      }
    })();
  });
  void drawManualLine(row, provider);
}

// After the key rows (same area, registered after them): the balance controls, then the strip.
registerBootArea(26, async () => {
  for (const row of document.querySelectorAll<HTMLElement>("#settings-modal .provider-row")) {
    const provider = row.dataset.provider ?? "";
    if (LIVE_PROVIDERS.includes(provider)) wireLiveRow(row, provider);
    else if (MANUAL_PROVIDERS.includes(provider)) wireManualRow(row, provider);
  }
  await initBalanceStrip();
});
