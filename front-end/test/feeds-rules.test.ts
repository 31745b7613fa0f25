import { describe, expect, it } from "vitest";
import {
  balanceHint,
  formatMoney,
  liveBalanceLine,
  manualBalanceLine,
  readAmount,
  stripText,
} from "../src/accounts/balance-rules";
import { applyFreeTierAvailability, isFreeGeminiRun } from "../src/accounts/tier";
import { ageText, localized, stateText, worstState, type ProviderStatus } from "../src/screens/news/news-rules";

describe("balance texts", () => {
  it("shows money in the currency the provider reports", () => {
    expect(stripText([`Google ${formatMoney(12.4, "USD")}`, `DeepSeek ${formatMoney(5, "CNY")}`])).toBe(
      "Google $12.40  \u00b7  DeepSeek 5.00 CNY",
    );
    const cases: [Parameters<typeof liveBalanceLine>[0], string, string][] = [
      [null, "Couldn't read a balance — save a key first, or the provider didn't answer.", "provider-balance muted"],
      [{ provider: "openrouter", currency: "USD", remaining: null, used: 3, is_available: null }, "Couldn't read the amount left · $3.00 used all time", "provider-balance"],
      [{ provider: "openrouter", currency: "USD", remaining: -2.5, used: 12.5, is_available: null }, "$-2.50 left · $12.50 used all time", "provider-balance"],
      [{ provider: "deepseek", currency: "CNY", remaining: 110, used: null, is_available: false }, "110.00 CNY left — the provider reports this account can't fund a request right now", "provider-balance warning"],
    ];
    for (const [answer, text, cls] of cases) expect(liveBalanceLine(answer)).toEqual({ text, cls });
  });

  it("warns when a hand-entered balance is used up and names unpriced runs", () => {
    const line = manualBalanceLine(
      { provider: "gemini", amount: 5, entered_at: 1714521600, spent_since: 7, remaining: 0, counted_jobs: 2, unattributed_jobs: 1 },
      "en",
    );
    expect(line.cls).toBe("provider-balance warning");
    expect(line.text).toMatch(/^About \$0\.00 left — you entered \$5\.00 on .+, and Orvik has spent \$7\.00 since\. .* 1 finished run since then/);
  });

  it("reads the amount field and words the start hint", () => {
    expect(readAmount(" ")).toEqual({ warning: "settings.balanceManual.enterAmount" });
    expect(readAmount("-3")).toEqual({ warning: "settings.balanceManual.badAmount" });
    expect(readAmount("20.5")).toEqual({ amount: 20.5 });
    expect(balanceHint(10, 4)).toEqual({ text: " About $6.00 would be left on the account afterwards.", short: false });
    expect(balanceHint(3, 4)).toEqual({ text: " That is more than the $3.00 your account has left, so the run may not finish.", short: true });
    expect(balanceHint(null, 4).text).toBe("");
    expect(balanceHint(3, Number.NaN).short).toBe(false);
  });
});

describe("free tier", () => {
  it("greys out the listed models except the chosen one", () => {
    document.body.innerHTML = `
      <label class="model-card"><input type="radio" name="model-radio" value="gemini/gemini-3.1-pro-preview"></label>
      <label class="model-card"><input type="radio" name="model-radio" value="gemini/gemini-3.8-flash" checked></label>
      <select><option value="gemini/gemini-3.5-flash-lite">b</option><option value="gemini/gemini-4-argon">a</option></select>`;
    applyFreeTierAvailability("free");
    const [pro, flash] = [...document.querySelectorAll<HTMLInputElement>("input")];
    expect(pro.disabled).toBe(true);
    expect(pro.closest(".model-card")?.classList.contains("model-card--unavailable")).toBe(true);
    expect(flash.disabled).toBe(false);
    expect(document.querySelector<HTMLOptionElement>('option[value="gemini/gemini-4-argon"]')?.disabled).toBe(true);
    applyFreeTierAvailability("paid");
    expect(pro.disabled).toBe(false);
    expect(isFreeGeminiRun(["gemini/a", "", null], "free")).toBe(true);
    expect(isFreeGeminiRun(["gemini/a", "claude-x"], "free")).toBe(false);
    expect(isFreeGeminiRun([], "free")).toBe(false);
  });
});

describe("news rules", () => {
  it("picks the language of a map", () => {
    expect(localized({ "zh-Hans": "a", zh: "b", en: "c" }, "zh-Hans")).toBe("a");
    expect(localized({ "pt-BR": "a", en: "c" }, "pt")).toBe("c");
    expect(localized({ sr: "s", en: "c" }, "sr-Latn")).toBe("s");
    expect(localized({ de: "", en: "c" }, "de")).toBe("");
    expect(localized(undefined, "en")).toBe("");
  });

  it("tells a provider's state and its worst reading", () => {
    const s = (o: Partial<ProviderStatus>): ProviderStatus => ({
      checked_at: "", source: "", realtime: "operational", batch: null, combined: false, readable: true, incident: null, ...o,
    });
    expect(worstState(s({ batch: "outage" }))).toBe("outage");
    expect(worstState(s({ realtime: "unknown", batch: "degraded" }))).toBe("degraded");
    expect(worstState(s({ realtime: "unknown" }))).toBe("unknown");
    expect(stateText(s({ batch: "outage" }), "OpenAI")).toBe("Realtime working normally · Batch down");
    expect(stateText(s({ readable: false, batch: "outage" }), "Google")).toMatch(/^Google publishes no status/);
    expect(stateText(s({ combined: true, realtime: "degraded" }), "X")).toMatch(/^Realtime and batch degraded — /);
    expect(stateText(s({}), "X")).toBe("Realtime working normally");
  });

  it("gives the age of a reading", () => {
    const now = Date.parse("2026-03-02T12:00:00Z");
    expect(ageText("2026-03-02T08:55:00Z", now)).toBe("3h 5m");
    expect(ageText("2026-03-01T10:00:00Z", now)).toBe("26h 0m");
    expect(ageText("2026-03-02T13:00:00Z", now)).toBe("less than a minute");
    expect(ageText("yesterday", now)).toBe("yesterday");
  });
});
