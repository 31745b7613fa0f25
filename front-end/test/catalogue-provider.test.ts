// A provider added to config/catalogue.json, with nothing else changed: the page's tables come
// from the catalogue with one more plain provider (tests/support/extra_provider.json), and the
// Settings key row, the picker's tab, panel, card and option groups, the key marks and the
// estimate all show it.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it, vi } from "vitest";
import { fakeBackend } from "./fake-backend";

vi.mock("../src/model/catalogue.gen", async () => {
  // @ts-expect-error the generator is a plain ES module
  const { readCatalogue } = await import("../scripts/catalogue.mjs");
  const repo = join(__dirname, "..", "..");
  const doc = JSON.parse(readFileSync(join(repo, "config/catalogue.json"), "utf8"));
  const extra = JSON.parse(readFileSync(join(repo, "tests/support/extra_provider.json"), "utf8"));
  doc.providers.push(extra.provider);
  doc.models.push(...extra.models);
  return { CATALOGUE: readCatalogue(doc) };
});

const frame = readFileSync(join(__dirname, "..", "index.html"), "utf8");

// The DOM here has no Option constructor; the setup builds its lists with it.
const g = globalThis as { Option?: unknown };
if (typeof g.Option !== "function")
  g.Option = function (text = "", value?: string): HTMLOptionElement {
    const o = document.createElement("option");
    o.textContent = text;
    if (value !== undefined) o.value = value;
    return o;
  };

describe("a provider added to the catalogue", { timeout: 60_000 }, () => {
  it("has its Settings row, its tab, panel and card, its option groups, its key marks and its price", async () => {
    document.body.innerHTML = /<body>([\s\S]*)<\/body>/.exec(frame)?.[1] ?? "";
    const { mountScreens } = await import("../src/screens");
    expect(mountScreens()).toEqual([]);
    fakeBackend({
      get_key_statuses: () => ({ statuses: { anthropic: true, acme: false }, unreadable: null }),
      get_gemini_tier: () => null,
      list_series_seeds: () => [],
    });

    // Settings: its row, named as the catalogue says, wired and marked from the key statuses.
    const row = document.querySelector<HTMLElement>('#settings-modal .provider-row[data-provider="acme"]');
    expect(row?.querySelector(".provider-name")?.textContent).toBe("Acme AI");
    const { refreshKeyStatuses, wireProviderRow } = await import("../src/accounts/keys");
    wireProviderRow(row!);
    expect(row!.querySelector<HTMLButtonElement>('button[data-action="save"]')?.getAttribute("aria-label")).toContain("Acme AI");

    // The Translate picker: its tab before OpenRouter's, its panel and its card, and a group in
    // every model list.
    const tabs = [...document.querySelectorAll<HTMLElement>("#family-tabs .family-tab")].map((t) => t.dataset.family);
    expect(tabs.slice(-3)).toEqual(["acme", "openrouter", "custom"]);
    const { wireSetup } = await import("../src/screens/translate/setup");
    wireSetup();
    const card = document.querySelector<HTMLElement>('.family-panel[data-family="acme"] .model-card[data-model="acme/acme-large"]');
    expect(card?.querySelector(".card-name")?.textContent).toBe("Acme Large");
    for (const id of ["glossary-fast-model-select", "glossary-style-model-select", "review-model-select"]) {
      const group = [...document.querySelectorAll<HTMLOptGroupElement>(`#${id} optgroup`)].find((g) => g.label.startsWith("Acme"));
      expect([...(group?.querySelectorAll("option") ?? [])].map((o) => o.value), id).toEqual(["acme/acme-large"]);
    }

    // Without its key the tab, the note, the card and its groups are marked.
    await refreshKeyStatuses();
    expect(document.querySelector('.family-tab[data-family="acme"]')!.classList.contains("tab-key-missing")).toBe(true);
    expect(document.querySelector<HTMLElement>('.family-panel[data-family="acme"] .missing-key-note')!.hidden).toBe(false);
    expect(card!.classList.contains("card-key-missing")).toBe(true);
    expect(row!.querySelector<HTMLElement>(".provider-status")!.dataset.status).toBe("unset");
    const group = [...document.querySelectorAll<HTMLOptGroupElement>("#glossary-fast-model-select optgroup")].find((g) => g.label.startsWith("Acme"));
    expect(group?.disabled).toBe(true);

    // The one rule, the estimate and the batch choice know it.
    const { providerOfModel } = await import("../src/model/catalogue");
    const { estimateTranslationCost, modelCostUsd } = await import("../src/model/estimate");
    const { batchBlockReason, balanceProviderOf } = await import("../src/model/models");
    expect(providerOfModel("acme/acme-large")).toBe("acme");
    expect(modelCostUsd("acme/acme-large", 1_000_000, 1_000_000, 0, 0, false)).toBeCloseTo(5);
    expect(modelCostUsd("acme/acme-large", 1_000_000, 1_000_000, 0, 0, true)).toBeCloseTo(2.5);
    const e = estimateTranslationCost({ model: "acme/acme-large" });
    expect(e.unpriced).toEqual([]);
    expect(e.total).toBeGreaterThan(0);
    expect(batchBlockReason("acme/acme-large", null)).toBeNull();
    expect(balanceProviderOf("acme/acme-large")).toBe("acme");
  });
});
