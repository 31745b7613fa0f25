import { describe, expect, it } from "vitest";
import { fakeBackend } from "./fake-backend";
import { applyKeyStatuses, keyPresence, refreshKeyStatuses } from "../src/accounts/keys";

const PICKERS = `
  <div id="settings-modal">
    <div id="key-store-error" hidden><p id="key-store-error-detail"></p></div>
    <section class="provider-row" data-provider="anthropic"><span class="provider-status"></span></section>
    <section class="provider-row" data-provider="deepseek"><span class="provider-status"></span></section>
  </div>
  <button class="family-tab" data-family="anthropic">Anthropic</button>
  <button class="family-tab" data-family="google">Google</button>
  <div class="family-panel" data-family="anthropic"><p class="missing-key-note"></p>
    <label class="model-card"><input name="model-radio" value="claude-sonnet-4-5"></label>
    <label class="model-card"><input name="model-radio" value="gpt-5"></label>
  </div>
  <select id="polish-model-select">
    <option value="">Same as translation</option>
    <optgroup label="Anthropic"><option value="claude-x">Claude</option></optgroup>
    <optgroup label="DeepSeek (Beta)"><option value="deepseek/chat" selected>DeepSeek</option></optgroup>
    <optgroup label="Other"><option value="z">z</option></optgroup>
  </select>`;

describe("key marks", () => {
  it("locks every keyless family, DeepSeek (Beta) included, and falls back to the empty choice", async () => {
    document.body.innerHTML = PICKERS;
    fakeBackend({
      get_key_statuses: () => ({ statuses: { anthropic: false, openai: true, gemini: true, deepseek: false }, unreadable: null }),
      get_gemini_tier: () => null,
    });
    let changes = 0;
    document.getElementById("polish-model-select")!.addEventListener("change", () => changes++);
    await refreshKeyStatuses();
    expect(keyPresence.openai).toBe(true);
    const tabs = [...document.querySelectorAll<HTMLElement>(".family-tab")];
    expect(tabs.map((t) => t.classList.contains("tab-key-missing"))).toEqual([true, false]);
    expect(document.querySelector<HTMLElement>(".missing-key-note")!.hidden).toBe(false);
    const cards = [...document.querySelectorAll(".model-card")].map((c) => c.classList.contains("card-key-missing"));
    expect(cards).toEqual([true, false]);
    const groups = [...document.querySelectorAll("optgroup")];
    expect(groups.map((g) => [g.label, g.disabled])).toEqual([
      ["Anthropic \u{1F512}", true],
      ["DeepSeek (Beta) \u{1F512}", true],
      ["Other", false],
    ]);
    const select = document.getElementById("polish-model-select") as HTMLSelectElement;
    expect(select.value).toBe("");
    expect(changes).toBe(1);
    const badges = [...document.querySelectorAll<HTMLElement>(".provider-status")].map((b) => b.dataset.status);
    expect(badges).toEqual(["unset", "unset"]);

    // Keys arrive: the locks come off and the labels are plain again.
    keyPresence.anthropic = true;
    keyPresence.deepseek = true;
    applyKeyStatuses();
    expect(groups.map((g) => [g.label, g.disabled])).toEqual([
      ["Anthropic", false],
      ["DeepSeek (Beta)", false],
      ["Other", false],
    ]);
  });

  it("an unreadable store marks every row Unreadable and shows the message", async () => {
    document.body.innerHTML = PICKERS;
    fakeBackend({
      get_key_statuses: () => ({ statuses: {}, unreadable: "/x/api_keys.json could not be parsed (line 1)." }),
      get_gemini_tier: () => {
        throw new Error("no tier");
      },
    });
    await refreshKeyStatuses();
    const badges = [...document.querySelectorAll<HTMLElement>(".provider-status")].map((b) => b.dataset.status);
    expect(badges).toEqual(["unreadable", "unreadable"]);
    expect(document.getElementById("key-store-error")!.hidden).toBe(false);
    expect(document.getElementById("key-store-error-detail")!.textContent).toContain("could not be parsed");
  });
});
