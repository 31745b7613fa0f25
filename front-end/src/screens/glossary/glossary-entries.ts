// The glossary review's entries as the screen draws them (a name chip, a term or phrase row, a
// rendering, voice and cultural cards), with the status line and the undo of a removal.
import { byId, el, t } from "../../shell-api";
import { UNDO_MS, badgeMark, countOf, type Glossary, type Json, type TermRow } from "./glossary-model";
import { area, check, ge, input, labelled, removeButton, select, authoredNames, authoredTerms } from "./glossary-state";
import { changed, recheckClashes, refreshSummary } from "./glossary-figures";

// ---- status line and undo ----

let undoTimer: ReturnType<typeof setTimeout> | null = null;
export let pendingUndo: (() => void) | null = null;

export function setStatus(text: string | null, kind: "ok" | "error" | "" = ""): void {
  const box = byId("glossary-edit-status");
  const line = byId("glossary-edit-status-text");
  const undo = byId("ge-undo-btn");
  if (!box || !line || !undo) return;
  undo.hidden = true;
  pendingUndo = null;
  box.hidden = text === null;
  box.classList.toggle("is-error", kind === "error");
  box.classList.toggle("is-ok", kind === "ok");
  line.textContent = text ?? "";
}

/** Takes an entry off the screen at once; Undo puts it back in its old place for a while. */
export function removeWithUndo(node: HTMLElement, label: string): void {
  const parent = node.parentElement;
  const next = node.nextSibling;
  node.remove();
  changed();
  if (!parent) return;
  setStatus(label.trim() ? t("glossaryEdit.undo.removedNamed", { label: label.trim() }) : t("glossaryEdit.undo.removed"));
  const undo = byId("ge-undo-btn");
  if (undo) undo.hidden = false;
  pendingUndo = () => {
    parent.insertBefore(node, next && next.parentNode === parent ? next : null);
    changed();
    setStatus(t("glossaryEdit.undo.restored"), "ok");
  };
  if (undoTimer) clearTimeout(undoTimer);
  undoTimer = setTimeout(() => {
    undoTimer = null;
    if (pendingUndo && !byId("ge-undo-btn")?.hidden) setStatus(null);
  }, UNDO_MS);
}

// ---- entries ----

function badge(count: number | null, authored: boolean): HTMLElement | null {
  if (count === null) return null;
  const mark = badgeMark(count, authored);
  const b = el("span", `ge-badge${mark ? ` is-${mark}` : ""}`, `×${count}`);
  b.title = authored ? t("glossaryEdit.occ.authoredTitle", { count }) : mark === "rare" ? t("glossaryEdit.occ.rareTitle") : t("glossaryEdit.occ.title", { count });
  return b;
}

export function nameChip(text: string): HTMLElement {
  const chip = el("span", "ge-chip ge-entry");
  chip.dataset.kind = "name";
  const i = input("name", text, "glossaryEdit.names.placeholder");
  const size = () => (i.size = Math.min(34, Math.max(5, i.value.length + 1)));
  size();
  i.addEventListener("input", size);
  i.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      const fresh = nameChip("");
      chip.after(fresh);
      fresh.querySelector("input")?.focus();
      changed();
    } else if (ev.key === "Backspace" && i.value === "") {
      ev.preventDefault();
      const prev = chip.previousElementSibling?.querySelector("input");
      chip.remove();
      changed();
      prev?.focus();
    }
  });
  chip.append(i);
  const b = badge(countOf(ge.occ, "names", text), authoredNames().has(text.trim()));
  if (b) chip.append(b);
  chip.append(removeButton("glossaryEdit.names.remove.aria", () => removeWithUndo(chip, i.value)));
  return chip;
}

export function termRow(r: TermRow): HTMLTableRowElement {
  const tr = document.createElement("tr");
  tr.className = "ge-term ge-entry";
  const term = input("term", r.term, "glossaryEdit.terms.phSource");
  const tl = input("translation", r.translation, "glossaryEdit.terms.phTranslation");
  const note = input("note", r.note, "glossaryEdit.terms.phNote");
  const c1 = document.createElement("td");
  c1.append(term);
  const b = badge(countOf(ge.occ, "terms", r.term), authoredTerms().has(r.term.trim()));
  if (b) c1.append(b);
  const cell = (x: HTMLElement) => {
    const td = document.createElement("td");
    td.append(x);
    return td;
  };
  tr.append(c1, cell(tl), cell(note), cell(removeButton("glossaryEdit.terms.removeAria", () => removeWithUndo(tr, term.value))));
  for (const f of [term, tl]) f.addEventListener("input", () => { recheckClashes(); refreshSummary(); });
  note.addEventListener("keydown", (ev) => enterAddsRow(ev, tr, () => termRow({ term: "", translation: "", note: "" })));
  tl.addEventListener("keydown", (ev) => enterAddsRow(ev, tr, () => termRow({ term: "", translation: "", note: "" })));
  return tr;
}

function enterAddsRow(ev: KeyboardEvent, row: HTMLElement, make: () => HTMLElement): void {
  if (ev.key !== "Enter" || ev.shiftKey || row.nextElementSibling) return;
  ev.preventDefault();
  const fresh = make();
  row.after(fresh);
  fresh.querySelector("input")?.focus();
  changed();
}

const FREQS: [string, string][] = [["", ""], ["frequent", "glossaryEdit.idioms.freqFrequent"], ["occasional", "glossaryEdit.idioms.freqOccasional"], ["rare", "glossaryEdit.idioms.freqRare"]];

export function phraseRow(p: { phrase: string; translation: string; frequency: string; context: string }): HTMLTableRowElement {
  const tr = document.createElement("tr");
  tr.className = "ge-phrase ge-entry";
  const phrase = input("phrase", p.phrase, "glossaryEdit.idioms.phPhrase");
  const tl = input("translation", p.translation, "glossaryEdit.idioms.phTranslation");
  const ctx = input("context", p.context, "glossaryEdit.idioms.phContext");
  const freq = select("frequency", FREQS.map(([v, k]) => [v, k ? t(k) : "—"]), p.frequency);
  for (const x of [phrase, tl]) x.addEventListener("input", () => recheckClashes());
  ctx.addEventListener("keydown", (ev) => enterAddsRow(ev, tr, () => phraseRow({ phrase: "", translation: "", frequency: "", context: "" })));
  for (const x of [phrase, tl, freq, ctx, removeButton("glossaryEdit.idioms.removeAria", () => removeWithUndo(tr, phrase.value))]) {
    const td = document.createElement("td");
    td.append(x);
    tr.append(td);
  }
  return tr;
}

export function renderingCard(r: { source: string; target: string; keepLatin: boolean; translateMeaning: boolean; notes: string }): HTMLElement {
  const card = el("div", "ge-card ge-rendering ge-entry");
  const src = input("source", r.source);
  const tgt = input("target", r.target);
  for (const x of [src, tgt]) x.addEventListener("input", () => recheckClashes());
  card.append(labelled("glossaryEdit.rendering.source", src), labelled("glossaryEdit.rendering.target", tgt),
    check("keepLatin", r.keepLatin, "glossaryEdit.rendering.keepLatin"), check("translateMeaning", r.translateMeaning, "glossaryEdit.rendering.translateMeaning"),
    labelled("glossaryEdit.rendering.notes", input("notes", r.notes)),
    removeButton("glossary.removeRendering", () => { card.remove(); changed(); }, t("glossary.removeRendering")));
  return card;
}

export function lineRow(kind: string, text: string, placeholderKey: string): HTMLElement {
  const row = el("div", "ge-line ge-entry");
  row.dataset.kind = kind;
  const i = input("line", text, placeholderKey);
  row.append(i, removeButton("voiceStyle.chipRemoveAria", () => removeWithUndo(row, i.value)));
  return row;
}

const GENDERS = ["unknown", "feminine", "masculine", "nonbinary"];
const CATEGORIES = ["dialogue", "narration", "humor", "description"];

export const s = (o: Glossary, k: string): string => (typeof o[k] === "string" ? (o[k] as string) : "");

export const strings = (v: Json | undefined): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export const objects = (v: Json | undefined): Glossary[] =>
  Array.isArray(v) ? v.filter((x): x is Glossary => !!x && typeof x === "object" && !Array.isArray(x)) : [];

export function characterCard(c: Glossary): HTMLElement {
  const card = el("div", "ge-card ge-character ge-entry");
  const name = input("name", s(c, "name") || s(c, "character"));
  const gender = s(c, "gender").toLowerCase();
  card.append(labelled("voiceStyle.cvName", name), labelled("voiceStyle.cvSpeechTraits", area("speechTraits", s(c, "speech_traits") || s(c, "voice"))),
    labelled("voiceStyle.cvRegister", input("register", s(c, "register"))),
    labelled("voiceStyle.genderLabel", select("gender", GENDERS.map((g) => [g, g]), GENDERS.includes(gender) ? gender : "unknown")),
    labelled("voiceStyle.signaturePhrases", area("phrases", strings(c.signature_phrases).join("\n"), "voiceStyle.phraseGeneric")),
    labelled("voiceStyle.notesOptional", area("notes", s(c, "notes"))),
    removeButton("voiceStyle.removeCharacter", () => removeWithUndo(card, name.value), t("voiceStyle.removeCharacter")));
  return card;
}

export function styleCard(c: Glossary): HTMLElement {
  const card = el("div", "ge-card ge-style ge-entry");
  const cat = s(c, "category");
  card.append(labelled("voiceStyle.categoryLabel", select("category", CATEGORIES.map((x) => [x, x]), CATEGORIES.includes(cat) ? cat : "dialogue")),
    labelled("voiceStyle.sourcePassage", area("source", s(c, "source_passage") || s(c, "source"))),
    labelled("voiceStyle.exemplaryTranslation", area("translation", s(c, "exemplary_translation"))),
    labelled("voiceStyle.whyThisWorks", area("why", s(c, "why_this_works") || s(c, "note"))),
    removeButton("voiceStyle.removeExample", () => { card.remove(); changed(); }, t("voiceStyle.removeExample")));
  return card;
}

export function culturalCard(c: Glossary): HTMLElement {
  const card = el("div", "ge-card ge-cultural ge-entry");
  const ref = input("reference", s(c, "reference") || s(c, "note"));
  card.append(labelled("glossaryEdit.cultural.fieldReference", ref), labelled("glossaryEdit.cultural.fieldCategory", input("category", s(c, "category"))),
    labelled("glossaryEdit.cultural.fieldAdvice", area("advice", s(c, "handling_advice"))),
    removeButton("glossaryEdit.cultural.remove", () => removeWithUndo(card, ref.value), t("glossaryEdit.cultural.remove")));
  return card;
}
