// The pure rules of the balance views: how money reads, the strip's line, the
// text of a Balance answer and of a hand-entered balance, the start hint's
// balance sentence. Money is shown in the currency the provider reports.
import { t } from "../i18n/i18n";
import { PROVIDERS } from "../model/catalogue";

export interface AccountBalance {
  provider: string;
  currency: string;
  remaining: number | null;
  used: number | null;
  is_available: boolean | null;
}

export interface ManualBalance {
  provider: string;
  amount: number;
  entered_at: number;
  spent_since: number;
  remaining: number;
  counted_jobs: number;
  unattributed_jobs: number;
}

/** A live figure as the strip and the rows keep it. */
export interface LiveFigure {
  remaining: number;
  currency: string;
}

/** The providers whose balance is entered by hand, and those that report their own, in catalogue order. */
export const MANUAL_PROVIDERS: readonly string[] = PROVIDERS.filter((p) => p.balance === "manual").map((p) => p.id);
export const LIVE_PROVIDERS: readonly string[] = PROVIDERS.filter((p) => p.balance === "live").map((p) => p.id);

/** "$12.40" for US dollars, "110.00 CNY" for any other currency. */
export function formatMoney(amount: number, currency: string): string {
  const figure = amount.toFixed(2);
  return currency === "USD" ? `$${figure}` : `${figure} ${currency}`;
}

/** The strip's entries joined by two blanks, a middle dot and two blanks. */
export function stripText(entries: readonly string[]): string {
  return entries.join("  \u00b7  ");
}

/** The row paragraph of a Balance answer: its text and its class. */
export function liveBalanceLine(b: AccountBalance | null): { text: string; cls: string } {
  if (!b) return { text: t("settings.balanceUnknown"), cls: "provider-balance muted" };
  const used = b.used === null ? null : formatMoney(b.used, b.currency);
  if (b.remaining === null) {
    return used === null
      ? { text: t("settings.balanceUncapped"), cls: "provider-balance" }
      : { text: t("settings.balanceUncappedWithUsage", { used }), cls: "provider-balance" };
  }
  const amount = formatMoney(b.remaining, b.currency);
  let text = used === null ? t("settings.balance.amount", { amount }) : t("settings.balanceWithUsage", { amount, used });
  if (b.is_available === false) {
    text += t("settings.balanceUnusableSuffix");
    return { text, cls: "provider-balance warning" };
  }
  return { text, cls: "provider-balance" };
}

/** The row paragraph of a hand-entered balance. */
export function manualBalanceLine(b: ManualBalance, lang: string): { text: string; cls: string } {
  const when = new Date(b.entered_at * 1000).toLocaleDateString(lang || undefined);
  let text = t("settings.balanceManual.remaining", {
    remaining: b.remaining.toFixed(2),
    amount: b.amount.toFixed(2),
    when,
    spent: b.spent_since.toFixed(2),
  });
  if (b.unattributed_jobs > 0) text += t("settings.balanceManual.gap", { count: b.unattributed_jobs });
  return { text, cls: b.remaining <= 0 ? "provider-balance warning" : "provider-balance" };
}

/** What the Save of a hand-entered balance makes of the field: an amount or the warning key. */
export function readAmount(text: string): { amount: number } | { warning: string } {
  const trimmed = text.trim();
  if (!trimmed) return { warning: "settings.balanceManual.enterAmount" };
  const n = Number(trimmed);
  if (!Number.isFinite(n) || n < 0) return { warning: "settings.balanceManual.badAmount" };
  return { amount: n };
}

/** The start hint's balance sentence for an estimated cost, and whether the run is short. */
export function balanceHint(balance: number | null, cost: number): { text: string; short: boolean } {
  if (balance === null || !Number.isFinite(cost)) return { text: "", short: false };
  const left = balance - cost;
  if (left >= 0) return { text: t("start.hint.balanceAfter", { after: left.toFixed(2) }), short: false };
  return { text: t("start.hint.balanceShort", { balance: balance.toFixed(2) }), short: true };
}
