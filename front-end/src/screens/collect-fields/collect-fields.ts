// "What to collect": the three boxes of the automatic glossary, the value the run starters send
// (collectFieldsValue), its stored preference, the readout and notes beside the glossary options,
// and the dialog with its illustration of where each collected kind ends up.
import type { Screen } from "../../core/navigation";
import markup from "./collect-fields.html";
import dialogMarkup from "./collect-fields-dialog.html";
import { configureDialog, openModal, registerBootArea, t } from "../../shell-api";
import { changeBox, collectFieldsValue, isNonLatin, restoreBoxes, routing, type Boxes, type CollectFields, type Route } from "./collect-fields-rules";

export const collectFieldsScreen: Screen = { name: "collect-fields", slot: "glossary-collect", markup };
export const collectFieldsDialogScreen: Screen = { name: "collect-fields-dialog", slot: "dialogs", markup: dialogMarkup };

const KEY = "orvik.collectFields";
const el = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;

let boxes: Boxes = { names: true, terms: true, idioms: true };
let demoLang: "sv" | "ru" = "sv";

/** The value the run starters send. */
export function currentCollectFields(): CollectFields {
  return collectFieldsValue(boxes);
}

type Kind = "n" | "name" | "term" | "sense" | "idiom";
type Frag = [Kind, string];
// A short passage about a bell foundry: six names, five craft words, two names made of ordinary
// words, one idiom.
const PASSAGE: Frag[][] = [
  [["n", "In "], ["name", "Hollow Ford"], ["n", " the foundry of "], ["name", "Ilse Brand"], ["n", " had cast bells for three generations. Every spring she dug the "], ["term", "loam"], ["n", " herself."]],
  [["n", "“The "], ["term", "cope"], ["n", " is cracked,” said "], ["name", "Tomas"], ["n", ", turning it in the light. “We cannot pour on "], ["sense", "Cold Hill"], ["n", " tomorrow.”"]],
  [["n", "“Then we pour tonight,” "], ["name", "Ilse Brand"], ["n", " answered. “The bishop of "], ["name", "Greywater"], ["n", " will not wait, and neither will "], ["sense", "the Old Bell"], ["n", ".”"]],
  [["n", "They set the "], ["term", "crown"], ["n", " in the pit while "], ["name", "Marta"], ["n", " fed the furnace. By midnight the bronze ran bright, and "], ["name", "Tomas"], ["n", " said it was "], ["idiom", "now or never"], ["n", "."]],
  [["n", "Three days later the bell hung over "], ["name", "Hollow Ford"], ["n", ". On the "], ["term", "tuning lathe"], ["n", " "], ["name", "Marta"], ["n", " shaved the inside until the "], ["term", "strike note"], ["n", " sat true, and the riders from "], ["name", "Aldenmoor"], ["n", " stopped to listen beneath "], ["sense", "Cold Hill"], ["n", "."]],
  [["n", "Years before, in the great flood, the river had risen over the churchyard. The bell was to be called "], ["sense", "the Old Bell"], ["n", " again, after the one the river had taken. Nobody in the village remembered its voice, but everyone spoke of it."]],
  [["n", "“A new bell answers to an old name,” said the priest, and wrote it down in the parish book beside the date, in his careful square letters."]],
  [["n", "Before the next pour "], ["name", "Ilse Brand"], ["n", " walked the pit with a lantern, pressing the "], ["term", "loam"], ["n", " with her thumb to feel where it was still damp."]],
  [["n", "“Too wet and she splits,” she said. “Too dry and she sings flat.”"]],
  [["n", "The apprentices carried straw and horse hair to bind the mould, and the smell of the drying clay filled the yard until evening. The youngest of them fell asleep on a pile of sacks and was left there, covered with a coat, until supper."]],
  [["n", "At dusk the carters came down from "], ["sense", "Cold Hill"], ["n", " with charcoal, their wheels loud on the frozen ruts."]],
  [["n", "“Is the "], ["term", "cope"], ["n", " sound this time?” one of them asked."]],
  [["n", "“Sound as a church door,” said "], ["name", "Tomas"], ["n", ", and knocked on it twice for luck."]],
  [["n", "They raised the "], ["term", "cope"], ["n", " over the core with ropes and a beam, slowly, so that no grain of clay would fall into the gap."]],
  [["n", "The furnace needed four men all night, and the "], ["term", "loam"], ["n", " walls of the pit had to be watched for cracks. The bronze took copper from the mines and tin the traders brought up the valley in small heavy sacks, and whoever stood nearest the "], ["term", "crown"], ["n", " of the mould kept the vents clear with a long iron rod."]],
  [["n", "“Tin from "], ["name", "Greywater"], ["n", " is the best,” "], ["name", "Marta"], ["n", " said. “It rings longer.”"]],
  [["n", "At the first grey light they broke the furnace plug and the metal ran down the channel into the mould, hissing where it met the cold air. Sparks rose over the roofs, and in the houses along the river people woke, looked out, and went back to bed smiling."]],
  [["n", "For two days the pit smoked. No one was allowed near it, not even the children who came each morning to look over the fence and argue about whether the bell would be larger than the church door. The dogs lay in the warm ash by the wall and would not be moved."]],
  [["n", "When the clay was broken away the "], ["term", "crown"], ["n", " came up clean, with every loop whole."]],
  [["n", "“Now the lathe,” said the founder, rolling up her sleeves and tying back her hair. Nobody spoke while she chose her blades."]],
  [["n", "The "], ["term", "tuning lathe"], ["n", " turned the bell slowly on its side while she cut, listened, and cut again, a hair at a time."]],
  [["n", "Each time she struck the rim with a wooden mallet and counted the beats against the "], ["term", "strike note"], ["n", " of the old fork."]],
  [["n", "“Still sharp,” she said, and went back to the "], ["term", "tuning lathe"], ["n", ". By the third evening the "], ["term", "strike note"], ["n", " and the fork agreed."]],
  [["n", "They hung it on the feast day. People came from "], ["name", "Aldenmoor"], ["n", " and from "], ["sense", "Cold Hill"], ["n", " and stood in the wet grass to hear the first stroke."]],
  [["n", "When it sounded, old women wept and said the lost bell had come home at last, and "], ["name", "Tomas"], ["n", " pretended he had dust in his eyes."]],
];
type Pair = [string, string];
const FORMS: Record<"sv" | "ru", { names: Pair[]; terms: Pair[]; sense: Pair[]; idiom: Pair }> = {
  sv: {
    names: [],
    terms: [["loam", "lera"], ["cope", "mantel"], ["crown", "krona"], ["tuning lathe", "stämsvarv"], ["strike note", "slagton"]],
    sense: [["Cold Hill", "Kallbacken"], ["the Old Bell", "Gamla klockan"]],
    idiom: ["now or never", "nu eller aldrig"],
  },
  ru: {
    names: [["Hollow Ford", "Холлоу-Форд"], ["Ilse Brand", "Ильза Бранд"], ["Tomas", "Томас"], ["Greywater", "Грейуотер"], ["Marta", "Марта"], ["Aldenmoor", "Олденмур"]],
    terms: [["loam", "формовочная глина"], ["cope", "кожух"], ["crown", "корона"], ["tuning lathe", "настроечный станок"], ["strike note", "тон удара"]],
    sense: [["Cold Hill", "Холодный холм"], ["the Old Bell", "Старый колокол"]],
    idiom: ["now or never", "сейчас или никогда"],
  },
};
const SOURCE_NAMES = ["Hollow Ford", "Ilse Brand", "Tomas", "Greywater", "Marta", "Aldenmoor"];

function glossaryOn(): boolean {
  const g = document.getElementById("glossary-toggle") as HTMLInputElement | null;
  // Without the glossary switch on the page the glossary counts as on (its default).
  return g ? g.checked && !g.disabled : true;
}

function targetValue(): string {
  return (document.getElementById("target-language-select") as HTMLSelectElement | null)?.value ?? "Swedish";
}

function namePolicy(): string {
  return document.querySelector<HTMLInputElement>('input[name="name-policy"]:checked')?.value ?? "";
}

function store(): void {
  const v = collectFieldsValue(boxes);
  try {
    if (v === null) localStorage.removeItem(KEY);
    else localStorage.setItem(KEY, JSON.stringify(v));
  } catch {
    /* ignored */
  }
}

// The Translate setup's glossary section has its own three boxes: both sets show one choice.
function syncBoxes(): void {
  for (const k of ["names", "terms", "idioms"] as const) {
    const b = el<HTMLInputElement>(`collect-field-${k}`);
    if (b) b.checked = boxes[k];
    const inline = el<HTMLInputElement>(`collect-${k}`);
    if (inline && inline.checked !== boxes[k]) {
      inline.checked = boxes[k];
      inline.dispatchEvent(new Event("change", { bubbles: true }));
    }
  }
}

export function restoreCollectFields(): void {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(KEY);
  } catch {
    stored = null;
  }
  const b = restoreBoxes(stored);
  if (b) boxes = b;
  syncBoxes();
  refreshCollectFields();
}

export function refreshCollectFields(): void {
  const on = glossaryOn();
  for (const k of ["names", "terms", "idioms"] as const) {
    const b = el<HTMLInputElement>(`collect-field-${k}`);
    if (b) b.disabled = !on;
    b?.closest(".collect-field")?.classList.toggle("is-locked", !on);
  }
  const open = el<HTMLButtonElement>("collect-open-btn");
  if (open) open.disabled = !on;
  const value = collectFieldsValue(boxes);
  const shown = (["names", "terms", "idioms"] as const).filter((k) => value === null || boxes[k]);
  const readout = el("collect-fields-readout");
  if (readout) readout.textContent = shown.map((k) => t(`glossary.collect.short.${k}`)).join(" · ");
  const namesOff = value !== null && !value.includes("names");
  const nonLatin = isNonLatin(targetValue());
  const warning = el("collect-fields-warning");
  if (warning) warning.textContent = on && namesOff && nonLatin ? t("glossary.collect.note.namesOffNonLatin") : "";
  const note = el("collect-fields-note");
  if (note)
    note.textContent =
      !on || value === null
        ? ""
        : namesOff && nonLatin
          ? t("glossary.collect.note.namesOffNonLatin")
          : namesOff
            ? t("glossary.collect.note.namesOffLatin")
            : t("glossary.collect.note.partial");
  drawIllustration();
}

function group(label: string, pairs: (Pair | string)[], tag: { text: string; title: string } | null, inline: boolean): HTMLElement {
  const g = document.createElement("div");
  g.className = inline ? "collect-demo-group is-inline" : "collect-demo-group";
  const l = document.createElement("span");
  l.className = "collect-demo-group-label";
  l.textContent = label;
  g.append(l);
  if (tag) {
    const s = document.createElement("span");
    s.className = "collect-demo-tag";
    s.textContent = tag.text;
    s.title = tag.title;
    g.append(s);
  }
  const ul = document.createElement("ul");
  for (const p of pairs) {
    const li = document.createElement("li");
    li.textContent = typeof p === "string" ? p : `${p[0]} → ${p[1]}`;
    ul.append(li);
  }
  g.append(ul);
  return g;
}

function drawIllustration(): void {
  const passage = el("collect-demo-passage");
  if (!passage) return;
  const on = glossaryOn();
  const value = collectFieldsValue(boxes);
  const r = routing(on, value, demoLang === "ru", namePolicy());
  const route = (k: Kind): Route => (k === "name" ? r.name : k === "sense" ? r.sense : k === "term" ? r.term : k === "idiom" ? r.idiom : "off");
  const cls = (k: Kind) => (k === "name" || k === "sense" ? "dtk-names" : k === "term" ? "dtk-terms" : "dtk-idioms");
  let marks = 0;
  const distinct = { names: new Set<string>(), terms: new Set<string>(), idioms: new Set<string>() };
  passage.replaceChildren(
    ...PASSAGE.map((para) => {
      const p = document.createElement("p");
      for (const [k, text] of para) {
        const rt = route(k);
        if (k === "n" || rt === "off") {
          p.append(text);
          continue;
        }
        const s = document.createElement("span");
        s.className = `dtk dtk-${rt} ${cls(k)}`;
        s.textContent = text;
        p.append(s);
        marks++;
        distinct[k === "term" ? "terms" : k === "idiom" ? "idioms" : "names"].add(text.toLowerCase());
      }
      return p;
    }),
  );
  const count = el("collect-demo-count");
  if (count) count.textContent = marks ? t("glossary.collect.demo.highlighted", { count: marks }) : t("glossary.collect.demo.nothing");
  for (const k of ["names", "terms", "idioms"] as const) {
    const c = el(`collect-demo-c-${k}`);
    if (c) c.textContent = distinct[k].size ? String(distinct[k].size) : "";
  }
  const forms = FORMS[demoLang];
  const names = r.name !== "off";
  const terms = r.term !== "off";
  const idioms = r.idiom !== "off";
  const stays = (title: string) => ({ text: t("glossary.collect.demo.stays"), title });
  const collected: HTMLElement[] = [];
  let nCollected = 0;
  if (names) {
    collected.push(group(t("glossary.collect.demo.groupNames"), forms.names.length ? forms.names : SOURCE_NAMES, r.name === "held" ? stays(t("glossary.collect.demo.stays.title")) : null, true));
    nCollected += 6;
  }
  if (terms || names) {
    const sensePairs = terms ? forms.sense : forms.sense.map((p) => p[0]);
    const tag = r.sense === "held" ? stays(terms ? t("glossary.collect.demo.stays.rule") : t("glossary.collect.demo.stays.title")) : null;
    collected.push(group(terms ? t("glossary.collect.demo.groupSenseTerms") : t("glossary.collect.demo.groupSenseNames"), sensePairs, tag, false));
    nCollected += sensePairs.length;
  }
  if (terms) {
    collected.push(group(t("glossary.collect.demo.groupTerms"), forms.terms, null, false));
    nCollected += forms.terms.length;
  }
  if (idioms) {
    collected.push(group(t("glossary.collect.demo.groupIdioms"), [forms.idiom], null, false));
    nCollected += 1;
  }
  const sent: HTMLElement[] = [];
  let nSent = 0;
  if (names && demoLang === "ru") {
    sent.push(group(t("glossary.collect.demo.groupNameSpellings"), forms.names, null, true));
    nSent += forms.names.length;
  }
  const sentTerms: Pair[] = [...(r.sense === "sent" ? forms.sense : []), ...(terms ? forms.terms : [])];
  if (sentTerms.length) {
    sent.push(group(t("glossary.collect.demo.groupTerms"), sentTerms, null, false));
    nSent += sentTerms.length;
  }
  if (idioms) {
    sent.push(group(t("glossary.collect.demo.groupIdioms"), [forms.idiom], null, false));
    nSent += 1;
  }
  if (on && !r.senseCarries) {
    sent.push(group(t("glossary.collect.demo.groupRule"), [t("glossary.collect.demo.rulePreserve")], null, false));
    nSent += 1;
  }
  const entries = (n: number) => (n ? t("glossary.collect.demo.entries", { count: n }) : t("glossary.collect.demo.empty"));
  const cBox = el("collect-demo-collected");
  if (cBox) cBox.replaceChildren(...(collected.length ? collected : [text(t("glossary.collect.demo.emptyCollected"))]));
  const sBox = el("collect-demo-sent");
  if (sBox) sBox.replaceChildren(...(sent.length ? sent : [text(t("glossary.collect.demo.emptySent"))]));
  const cc = el("collect-demo-c-collected");
  if (cc) cc.textContent = entries(nCollected);
  const cs = el("collect-demo-c-sent");
  if (cs) cs.textContent = entries(nSent);
  const sn = el("collect-demo-sent-note");
  if (sn) sn.textContent = on ? t(demoLang === "ru" ? "glossary.collect.demo.sentNote.nonLatin" : "glossary.collect.demo.sentNote.latin") : t("glossary.collect.demo.sentNote.off");
  const legend = el("collect-demo-legend");
  if (legend) legend.hidden = !on;
}

function text(s: string): HTMLElement {
  const p = document.createElement("p");
  p.className = "collect-demo-note";
  p.textContent = s;
  return p;
}

function wire(): void {
  const dlg = el<HTMLDialogElement>("collect-modal");
  if (!dlg) return;
  configureDialog(dlg, { escape: "close", backdropCloses: true, focusBack: true });
  el("collect-modal-close")?.addEventListener("click", () => dlg.close());
  el("collect-open-btn")?.addEventListener("click", () => {
    demoLang = isNonLatin(targetValue()) ? "ru" : "sv";
    const sel = el<HTMLSelectElement>("collect-demo-lang");
    if (sel) sel.value = demoLang;
    drawIllustration();
    openModal(dlg);
  });
  el<HTMLSelectElement>("collect-demo-lang")?.addEventListener("change", (ev) => {
    demoLang = (ev.target as HTMLSelectElement).value === "ru" ? "ru" : "sv";
    drawIllustration();
  });
  for (const k of ["names", "terms", "idioms"] as const) {
    const b = el<HTMLInputElement>(`collect-field-${k}`);
    b?.addEventListener("change", () => {
      boxes = changeBox(boxes, k, b.checked);
      syncBoxes();
      store();
      refreshCollectFields();
    });
    const inline = el<HTMLInputElement>(`collect-${k}`);
    inline?.addEventListener("change", () => {
      if (inline.checked === boxes[k]) return;
      boxes = changeBox(boxes, k, inline.checked);
      syncBoxes();
      store();
      refreshCollectFields();
    });
    const row = b?.closest<HTMLElement>(".collect-field");
    row?.addEventListener("pointerenter", () => el("collect-demo-passage")?.classList.add(`is-focus-${k}`));
    row?.addEventListener("pointerleave", () => el("collect-demo-passage")?.classList.remove(`is-focus-${k}`));
  }
  for (const id of ["glossary-toggle", "target-language-select"]) document.getElementById(id)?.addEventListener("change", refreshCollectFields);
  document.addEventListener("change", (ev) => {
    if ((ev.target as HTMLInputElement | null)?.name === "name-policy") refreshCollectFields();
  });
  // The row belongs with the glossary options of a chosen book.
  const ready = document.getElementById("s-file-ready");
  const row = el("collect-fields-row");
  if (ready && row) {
    const sync = () => (row.hidden = ready.hidden);
    new MutationObserver(sync).observe(ready, { attributes: true, attributeFilter: ["hidden"] });
    sync();
  }
  restoreCollectFields();
}

registerBootArea("collect-fields", wire);
