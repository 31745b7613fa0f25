// The Gemini free tier on the page: the models Google's free tier does not
// serve usefully are greyed out (a model already chosen stays selectable), and
// the one-time notice gets its content.
import { registerShellHooks, shellHooks } from "../core/hooks";
import { currentGeminiTier } from "../firstrun/notices";
import { setCatalogHtml, t } from "../i18n/i18n";
import { registerBootArea } from "../boot/boot";
import { FREE_TIER_NOTES } from "../model/estimate";

/** True when the tier is free and every (non-empty) model of the run is a Gemini model. */
export function isFreeGeminiRun(models: readonly (string | null | undefined)[], tier = currentGeminiTier()): boolean {
  const used = models.filter((m): m is string => typeof m === "string" && m !== "");
  return tier === "free" && used.length > 0 && used.every((m) => m.startsWith("gemini/"));
}

export function applyFreeTierAvailability(tier: string | null, root: ParentNode = document): void {
  const free = tier === "free";
  for (const input of root.querySelectorAll<HTMLInputElement>('input[name="model-radio"]')) {
    const note = FREE_TIER_NOTES[input.value];
    if (!note) continue;
    const off = free && !input.checked;
    input.disabled = off;
    const card = input.closest<HTMLElement>(".model-card");
    if (card) {
      card.classList.toggle("model-card--unavailable", off);
      card.title = free ? t(note) : "";
    }
  }
  for (const option of root.querySelectorAll<HTMLOptionElement>("select option")) {
    const note = FREE_TIER_NOTES[option.value];
    if (!note) continue;
    option.disabled = free && !option.selected;
    option.title = free ? t(note) : "";
  }
}

function fillNotice(): void {
  const box = document.getElementById("gemini-free-tier-content");
  if (!box || box.childElementCount > 0) return;
  const para = (key: string, html = false) => {
    const p = document.createElement("p");
    if (html) setCatalogHtml(p, t(key));
    else p.textContent = t(key);
    return p;
  };
  const list = (items: readonly (readonly [string, string] | string)[]) => {
    const ul = document.createElement("ul");
    for (const item of items) {
      const li = document.createElement("li");
      if (typeof item === "string") setCatalogHtml(li, t(item));
      else {
        const term = document.createElement("strong");
        term.textContent = t(item[0]);
        li.append(term, document.createTextNode(t(item[1])));
      }
      ul.append(li);
    }
    return ul;
  };
  box.append(
    para("freeTier.intro"),
    list([
      ["freeTier.batch.term", "freeTier.batch.desc"],
      ["freeTier.pro.term", "freeTier.pro.desc"],
      ["freeTier.flash38.term", "freeTier.flash38.desc"],
    ]),
    para("freeTier.works", true),
    para("freeTier.knowIntro"),
    list(["freeTier.slow", "freeTier.privacy"]),
    para("freeTier.upgrade"),
  );
}

registerShellHooks({
  applyFreeTierLimits: (tier) => {
    applyFreeTierAvailability(tier);
    shellHooks.refreshStartState();
  },
});

registerBootArea("free-tier-notice", fillNotice);
