// The glossary review screen inside the Translate view: reached after a glossary run and from the
// Library. The user curates names, terms, phrases, renderings and the voice analysis, counts
// occurrences, audits names, saves, and goes on to the translation, a preview or the Library.
// The DOM is the screen's content: the document to save is read from it in screen order.
import { type Screen, registerRoute } from "../../core/navigation";
import {
  byId,
  callCommand,
  confirmDialog,
  configureDialog,
  debugLog,
  el,
  errorText,
  openModal,
  registerBootArea,
  render,
  screenState,
  setScreenState,
  shellHooks,
  switchTab,
  t,
  viewMode,
  onRender,
} from "../../shell-api";
import markup from "./glossary.html";
import dialogMarkup from "./glossary-dialog.html";
import {
  AUDIT_MINIMUM,
  CLASH_RECHECK_MS,
  FOLD_THRESHOLD,
  UNDO_MS,
  VOICE_FIELDS,
  auditOutcome,
  authoredList,
  badgeMark,
  bookTitleOf,
  buildDocument,
  byCount,
  countOf,
  duplicateIndexes,
  emptyGlossary,
  exactRepeats,
  findClashes,
  hasCultural,
  hasRenderings,
  hasVoice,
  initialThreshold,
  matchesFilter,
  parseOccurrences,
  reaches,
  renderingsOf,
  repeatedKeys,
  sortOrder,
  thresholdFigures,
  type AuditReply,
  type Glossary,
  type Json,
  type KeyedEntry,
  type Occurrences,
  type ScreenContent,
  type Section,
  type TermRow,
  type TermSort,
} from "./glossary-model";
import { applySeriesChoices, loadSeriesMerge, seriesMergePanel, type SeriesMergeReport } from "../../widgets/series-merge";
import { providePorts, ports } from "../../core/ports";

export const glossaryScreen: Screen = { name: "glossary", slot: "card", markup };
export const glossaryDialogScreen: Screen = { name: "glossary-dialog", slot: "dialogs", markup: dialogMarkup };

export type GlossaryFlow = "translate" | "preview" | "library";
export interface GlossaryOpening {
  epubId: string;
  path: string;
  name: string;
  costUsd?: number | null;
  flow: GlossaryFlow;
}

interface Starters {
  startTranslation?(epubId: string, name: string): void | Promise<void>;
  startPreview?(epubId: string, name: string): void | Promise<void>;
}
const starters: Starters = {};
/** How "Start translation" and "Start preview" go on after a successful save. */
export function setGlossaryStarters(s: Starters): void {
  Object.assign(starters, s);
}

const ge = {
  opening: null as GlossaryOpening | null,
  generation: 0,
  loaded: emptyGlossary(),
  baseline: emptyGlossary(),
  loadError: null as string | null,
  occ: null as Occurrences | null,
  series: null as SeriesMergeReport | null,
  snapshot: "",
  sort: "frequency" as TermSort,
  leaving: false,
  /** The state object this screen set; another one of kind "glossary-review" is a new opening. */
  ownState: null as object | null,
};

// ---- small builders -------------------------------------------------------------------------

function input(f: string, value: string, placeholderKey?: string): HTMLInputElement {
  const i = document.createElement("input");
  i.type = "text";
  i.dataset.f = f;
  // Terms and their renderings are the book's words: each reads in its own direction.
  i.dir = "auto";
  i.value = value;
  // The hint names the field too: a warning in its tooltip must not become its only name.
  if (placeholderKey) i.setAttribute("aria-label", (i.placeholder = t(placeholderKey)));
  return i;
}

function area(f: string, value: string, placeholderKey?: string): HTMLTextAreaElement {
  const a = document.createElement("textarea");
  a.dataset.f = f;
  a.dir = "auto";
  a.value = value;
  a.rows = 1;
  if (placeholderKey) a.setAttribute("aria-label", (a.placeholder = t(placeholderKey)));
  a.addEventListener("input", () => grow(a));
  return a;
}

function grow(a: HTMLTextAreaElement): void {
  a.style.height = "auto";
  a.style.height = `${Math.max(24, a.scrollHeight)}px`;
}

function select(f: string, options: [string, string][], value: string): HTMLSelectElement {
  const s = document.createElement("select");
  s.dataset.f = f;
  for (const [v, label] of options) {
    const o = document.createElement("option");
    o.value = v;
    o.textContent = label;
    s.append(o);
  }
  s.value = options.some(([v]) => v === value) ? value : options[0][0];
  return s;
}

function check(f: string, on: boolean, labelKey: string): HTMLLabelElement {
  const l = el("label", "check-row") as HTMLLabelElement;
  const c = document.createElement("input");
  c.type = "checkbox";
  c.dataset.f = f;
  c.checked = on;
  l.append(c, " ", el("span", undefined, t(labelKey)));
  return l;
}

function labelled(labelKey: string, control: HTMLElement): HTMLLabelElement {
  const l = el("label", "ge-field") as HTMLLabelElement;
  l.append(el("span", "ge-field-label", t(labelKey)), control);
  return l;
}

function removeButton(ariaKey: string, onClick: () => void, text = "✕"): HTMLButtonElement {
  const b = el("button", "icon-btn ge-remove", text) as HTMLButtonElement;
  b.type = "button";
  b.setAttribute("aria-label", t(ariaKey));
  b.addEventListener("click", onClick);
  return b;
}

const val = (root: Element, f: string): string => (root.querySelector<HTMLInputElement>(`[data-f="${f}"]`)?.value ?? "");
const checked = (root: Element, f: string): boolean => root.querySelector<HTMLInputElement>(`[data-f="${f}"]`)?.checked ?? false;
const all = (root: ParentNode, sel: string): HTMLElement[] => [...root.querySelectorAll<HTMLElement>(sel)];

// ---- status line and undo -------------------------------------------------------------------

let undoTimer: ReturnType<typeof setTimeout> | null = null;
let pendingUndo: (() => void) | null = null;

function setStatus(text: string | null, kind: "ok" | "error" | "" = ""): void {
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
function removeWithUndo(node: HTMLElement, label: string): void {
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

// ---- entries --------------------------------------------------------------------------------

const authoredNames = (): Set<string> => new Set(authoredList(ge.loaded, "names").map((s) => s.trim()));
const authoredTerms = (): Set<string> => new Set(authoredList(ge.loaded, "terms").map((s) => s.trim()));

function badge(count: number | null, authored: boolean): HTMLElement | null {
  if (count === null) return null;
  const mark = badgeMark(count, authored);
  const b = el("span", `ge-badge${mark ? ` is-${mark}` : ""}`, `×${count}`);
  b.title = authored ? t("glossaryEdit.occ.authoredTitle", { count }) : mark === "rare" ? t("glossaryEdit.occ.rareTitle") : t("glossaryEdit.occ.title", { count });
  return b;
}

function nameChip(text: string): HTMLElement {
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

function termRow(r: TermRow): HTMLTableRowElement {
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

function phraseRow(p: { phrase: string; translation: string; frequency: string; context: string }): HTMLTableRowElement {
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

function renderingCard(r: { source: string; target: string; keepLatin: boolean; translateMeaning: boolean; notes: string }): HTMLElement {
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

function lineRow(kind: string, text: string, placeholderKey: string): HTMLElement {
  const row = el("div", "ge-line ge-entry");
  row.dataset.kind = kind;
  const i = input("line", text, placeholderKey);
  row.append(i, removeButton("voiceStyle.chipRemoveAria", () => removeWithUndo(row, i.value)));
  return row;
}

const GENDERS = ["unknown", "feminine", "masculine", "nonbinary"];
const CATEGORIES = ["dialogue", "narration", "humor", "description"];
const s = (o: Glossary, k: string): string => (typeof o[k] === "string" ? (o[k] as string) : "");
const strings = (v: Json | undefined): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
const objects = (v: Json | undefined): Glossary[] =>
  Array.isArray(v) ? v.filter((x): x is Glossary => !!x && typeof x === "object" && !Array.isArray(x)) : [];

function characterCard(c: Glossary): HTMLElement {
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

function styleCard(c: Glossary): HTMLElement {
  const card = el("div", "ge-card ge-style ge-entry");
  const cat = s(c, "category");
  card.append(labelled("voiceStyle.categoryLabel", select("category", CATEGORIES.map((x) => [x, x]), CATEGORIES.includes(cat) ? cat : "dialogue")),
    labelled("voiceStyle.sourcePassage", area("source", s(c, "source_passage") || s(c, "source"))),
    labelled("voiceStyle.exemplaryTranslation", area("translation", s(c, "exemplary_translation"))),
    labelled("voiceStyle.whyThisWorks", area("why", s(c, "why_this_works") || s(c, "note"))),
    removeButton("voiceStyle.removeExample", () => { card.remove(); changed(); }, t("voiceStyle.removeExample")));
  return card;
}

function culturalCard(c: Glossary): HTMLElement {
  const card = el("div", "ge-card ge-cultural ge-entry");
  const ref = input("reference", s(c, "reference") || s(c, "note"));
  card.append(labelled("glossaryEdit.cultural.fieldReference", ref), labelled("glossaryEdit.cultural.fieldCategory", input("category", s(c, "category"))),
    labelled("glossaryEdit.cultural.fieldAdvice", area("advice", s(c, "handling_advice"))),
    removeButton("glossaryEdit.cultural.remove", () => removeWithUndo(card, ref.value), t("glossaryEdit.cultural.remove")));
  return card;
}

// ---- reading the screen ---------------------------------------------------------------------

function termRows(): HTMLElement[] {
  return [...all(byId("ge-terms")!, "tr.ge-term"), ...all(byId("ge-terms-rare")!, "tr.ge-term")];
}

function content(): ScreenContent {
  const names = [...all(byId("ge-names")!, ".ge-chip"), ...all(byId("ge-names-rare")!, ".ge-chip")].map((c) => val(c, "name"));
  const terms = termRows().map((r) => ({ term: val(r, "term"), translation: val(r, "translation"), note: val(r, "note") }));
  const phrases = all(byId("ge-phrases")!, "tr.ge-phrase").map((r) => ({
    phrase: val(r, "phrase"), translation: val(r, "translation"), frequency: val(r, "frequency"), context: val(r, "context"),
  }));
  const renderings = hasRenderings(ge.loaded)
    ? all(byId("ge-renderings")!, ".ge-rendering").map((c) => ({
      source: val(c, "source"), target: val(c, "target"), keepLatin: checked(c, "keepLatin"), translateMeaning: checked(c, "translateMeaning"), notes: val(c, "notes"),
    }))
    : null;
  const cultural = hasCultural(ge.loaded)
    ? all(byId("ge-cultural")!, ".ge-cultural").map((c) => ({ reference: val(c, "reference"), category: val(c, "category"), advice: val(c, "advice") }))
    : null;
  const voiceBox = byId("ge-voice-fields")!;
  const voice = hasVoice(ge.loaded)
    ? {
      fields: Object.fromEntries(VOICE_FIELDS.map((f) => [f, val(voiceBox, f)])) as Record<(typeof VOICE_FIELDS)[number], string>,
      devices: all(byId("ge-devices")!, ".ge-line").map((r) => val(r, "line")),
      markers: all(byId("ge-markers")!, ".ge-line").map((r) => val(r, "line")),
      characters: all(byId("ge-characters")!, ".ge-character").map((c) => ({
        name: val(c, "name"), speechTraits: val(c, "speechTraits"), register: val(c, "register"), gender: val(c, "gender"),
        phrases: val(c, "phrases").split("\n"), notes: val(c, "notes"),
      })),
      styles: all(byId("ge-styles")!, ".ge-style").map((c) => ({ category: val(c, "category"), source: val(c, "source"), translation: val(c, "translation"), why: val(c, "why") })),
    }
    : null;
  return {
    names, terms, phrases, renderings, cultural, voice,
    formality: byId<HTMLSelectElement>("ge-formality")?.value ?? "auto",
    namePolicy: byId<HTMLSelectElement>("ge-name-policy")?.value ?? "auto",
    minTermOccurrences: ge.occ ? Number(byId<HTMLSelectElement>("ge-min-term-occurrences")?.value ?? FOLD_THRESHOLD) : undefined,
  };
}

function documentNow(): Glossary {
  const doc = buildDocument(ge.loaded, ge.baseline, content());
  if (ge.series) applySeriesChoices(doc, ge.series, byId("ge-series")!);
  return doc;
}
const hasUnsavedChanges = (): boolean => ge.loadError === null && JSON.stringify(documentNow()) !== ge.snapshot;

// ---- drawing --------------------------------------------------------------------------------

const threshold = (): number => (ge.occ ? Number(byId<HTMLSelectElement>("ge-min-term-occurrences")?.value ?? FOLD_THRESHOLD) : 0);

function drawEditor(): void {
  const g = ge.loaded;
  const occ = ge.occ;
  const aNames = authoredNames();
  const aTerms = authoredTerms();

  // Names: by count when counts are known, rare ones folded away.
  const names = strings(g.names);
  const dupNames = duplicateIndexes(names);
  const nameOrder = occ ? byCount(names.map((n, i) => ({ n, i })), (x) => countOf(occ, "names", x.n), (x) => aNames.has(x.n.trim())) : names.map((n, i) => ({ n, i }));
  const main = byId("ge-names")!;
  const rare = byId("ge-names-rare")!;
  main.replaceChildren();
  rare.replaceChildren();
  for (const { n, i } of nameOrder) {
    const chip = nameChip(n);
    if (dupNames.has(i)) {
      chip.classList.add("is-dup");
      chip.title = t("glossaryEdit.dup.nameTitle");
    }
    (reaches(countOf(occ, "names", n), aNames.has(n.trim()), FOLD_THRESHOLD, true) ? main : rare).append(chip);
  }
  const collect = g.collect_fields;
  byId("ge-names-not-collected")!.hidden = !(Array.isArray(collect) && !collect.includes("names"));
  const repeats = exactRepeats(names);
  const dedupe = byId<HTMLButtonElement>("ge-dedupe-names")!;
  dedupe.hidden = repeats === 0;
  dedupe.disabled = false;
  dedupe.textContent = t("glossaryEdit.dup.removeNames", { count: repeats });

  // Renderings, only when the glossary came with some.
  byId("ge-renderings-box")!.hidden = !hasRenderings(g);
  byId("ge-renderings")!.replaceChildren(...renderingsOf(g).map(renderingCard));

  // Terms.
  const terms = objects(g.terms).map((o) => ({ term: s(o, "term"), translation: s(o, "suggested_translation"), note: s(o, "description") }));
  const dupTerms = duplicateIndexes(terms.map((x) => x.term));
  const repeated = repeatedKeys(terms.map((x) => x.term));
  const note = byId("ge-terms-dup-note")!;
  note.hidden = repeated === 0;
  note.textContent = repeated ? t("glossaryEdit.dup.termsNote", { count: repeated }) : "";
  const termOrder = occ ? byCount(terms.map((r, i) => ({ r, i })), (x) => countOf(occ, "terms", x.r.term), (x) => aTerms.has(x.r.term.trim())) : terms.map((r, i) => ({ r, i }));
  const tMain = byId("ge-terms")!;
  const tRare = byId("ge-terms-rare")!;
  tMain.replaceChildren();
  tRare.replaceChildren();
  termOrder.forEach(({ r, i }, built) => {
    const row = termRow(r);
    row.dataset.built = String(built);
    if (dupTerms.has(i)) {
      row.classList.add("is-dup");
      row.title = t("glossaryEdit.dup.termTitle");
    }
    (reaches(countOf(occ, "terms", r.term), aTerms.has(r.term.trim()), FOLD_THRESHOLD, true) ? tMain : tRare).append(row);
  });
  drawThreshold(terms.map((r) => ({ count: countOf(occ, "terms", r.term), authored: aTerms.has(r.term.trim()) })));
  ge.sort = "frequency";
  for (const b of all(byId("ge-sort")!, "button")) b.classList.toggle("is-on", b.dataset.sort === "frequency");

  // Phrases.
  byId("ge-phrases")!.replaceChildren(...objects(g.idiomatic_phrases).map((o) => phraseRow({
    phrase: s(o, "phrase"), translation: s(o, "suggested_translation") || s(o, "meaning"), frequency: s(o, "frequency"), context: s(o, "context"),
  })));

  // Voice & style and cultural references.
  const voice = hasVoice(g);
  const cultural = hasCultural(g);
  byId("ge-voice-box")!.hidden = !voice;
  byId("ge-cultural-box")!.hidden = !cultural;
  byId("ge-tab-voice")!.hidden = !cultural;
  const profile = (g.voice_profile && typeof g.voice_profile === "object" && !Array.isArray(g.voice_profile) ? g.voice_profile : {}) as Glossary;
  const fieldKeys: Record<string, string> = { tone: "voiceStyle.fieldTone", register: "voiceStyle.fieldRegister", narrator_pov: "voiceStyle.fieldNarratorPov",
    sentence_rhythm: "voiceStyle.fieldSentenceRhythm", humor_type: "voiceStyle.fieldHumorType", pacing: "voiceStyle.fieldPacing" };
  byId("ge-voice-fields")!.replaceChildren(...VOICE_FIELDS.map((f) => labelled(fieldKeys[f], area(f, s(profile, f)))));
  byId("ge-devices")!.replaceChildren(...strings(profile.signature_devices).map((x) => lineRow("device", x, "voiceStyle.deviceGeneric")));
  byId("ge-markers")!.replaceChildren(...strings(profile.period_markers).map((x) => lineRow("marker", x, "voiceStyle.markerGeneric")));
  byId("ge-characters")!.replaceChildren(...objects(g.character_voices).map(characterCard));
  byId("ge-styles")!.replaceChildren(...objects(g.style_examples).map(styleCard));
  byId("ge-cultural")!.replaceChildren(...objects(g.cultural_notes).map(culturalCard));

  // Settings.
  const formality = typeof g.formality === "string" ? g.formality.toLowerCase() : "auto";
  const fSel = byId<HTMLSelectElement>("ge-formality")!;
  fSel.value = ["formal", "informal", "neutral"].includes(formality) ? formality : "auto";
  const policy = typeof g.name_policy === "string" ? g.name_policy.toLowerCase() : "auto";
  byId<HTMLSelectElement>("ge-name-policy")!.value = ["domesticate", "preserve"].includes(policy) ? policy : "auto";

  drawSeries();

  // Headline, empty state and tabs.
  const nothing = !names.length && !terms.length && !objects(g.idiomatic_phrases).length;
  byId("ge-empty-state")!.hidden = !(nothing && !cultural);
  byId("glossary-edit-title")!.textContent = t(nothing && cultural ? "glossaryEdit.title.voice" : "glossaryEdit.title");
  byId("glossary-edit-subtitle")!.textContent = t(nothing && cultural ? "glossaryEdit.subtitle.voice" : "glossaryEdit.subtitle");
  const first = names.length ? "names" : terms.length ? "terms" : objects(g.idiomatic_phrases).length ? "phrases" : cultural ? "voice" : "names";
  showTab(first);
  for (const f of all(document, "#s-glossary-review .ge-filter")) (f as HTMLInputElement).value = "";
  for (const c of all(document, "#s-glossary-review .ge-filter-count")) c.textContent = "";
  byId<HTMLInputElement>("ge-terms-blanks-only")!.checked = false;
  byId<HTMLDetailsElement>("ge-names-fold")!.open = false;
  byId<HTMLDetailsElement>("ge-terms-fold")!.open = false;
  changed();
  requestAnimationFrame(() => all(byId("s-glossary-review")!, "textarea").forEach((a) => grow(a as HTMLTextAreaElement)));
}

function drawThreshold(terms: { count: number | null; authored: boolean }[]): void {
  const box = byId("ge-threshold")!;
  box.hidden = !ge.occ;
  const sel = byId<HTMLSelectElement>("ge-min-term-occurrences")!;
  sel.replaceChildren();
  if (!ge.occ) return;
  const figures = thresholdFigures(terms);
  for (let n = 2; n <= 10; n++) {
    const o = document.createElement("option");
    o.value = String(n);
    o.textContent = t("glossaryEdit.threshold.option", { n, count: figures.get(n) ?? 0 });
    sel.append(o);
  }
  const start = initialThreshold(ge.loaded);
  sel.value = start <= 10 ? String(start) : "2";
  if (start > 10) sel.selectedIndex = 0;
  const echo = () => {
    const n = Number(sel.value);
    byId("ge-threshold-echo")!.textContent = t("glossaryEdit.threshold.echo", { count: figures.get(n) ?? 0, stored: terms.length });
  };
  echo();
  sel.onchange = () => {
    echo();
    refreshSummary();
  };
}

function drawSeries(): void {
  const box = byId("ge-series")!;
  box.hidden = !ge.series;
  box.replaceChildren(...(ge.series ? [seriesMergePanel(ge.series)] : []));
}

function showTab(tab: string): void {
  for (const b of all(document, "#s-glossary-review .ge-tab")) {
    const on = b.dataset.tab === tab;
    b.classList.toggle("is-on", on);
    b.setAttribute("aria-selected", on ? "true" : "false");
  }
  for (const p of all(document, "#s-glossary-review .ge-panel")) p.hidden = p.dataset.panel !== tab;
}

// ---- live figures ---------------------------------------------------------------------------

/** After any edit, removal, restore or addition: badges, summary, blanks label, folds. */
function changed(): void {
  const aNames = authoredNames();
  const aTerms = authoredTerms();
  const chips = [...all(byId("ge-names")!, ".ge-chip"), ...all(byId("ge-names-rare")!, ".ge-chip")];
  const nameBadge = ge.occ ? chips.filter((c) => reaches(countOf(ge.occ, "names", val(c, "name")), aNames.has(val(c, "name").trim()), FOLD_THRESHOLD, true)).length : chips.length;
  const rows = termRows();
  const termBadge = ge.occ ? rows.filter((r) => reaches(countOf(ge.occ, "terms", val(r, "term")), aTerms.has(val(r, "term").trim()), FOLD_THRESHOLD, true)).length : rows.length;
  byId("ge-badge-names")!.textContent = String(nameBadge);
  byId("ge-badge-terms")!.textContent = String(termBadge);
  byId("ge-badge-phrases")!.textContent = String(all(byId("ge-phrases")!, "tr.ge-phrase").length);
  for (const [fold, list, key] of [["ge-names-fold", "ge-names-rare", "glossaryEdit.rare.names"], ["ge-terms-fold", "ge-terms-rare", "glossaryEdit.rare.terms"]] as const) {
    const n = all(byId(list)!, ".ge-entry").length;
    const d = byId<HTMLDetailsElement>(fold)!;
    d.hidden = n === 0;
    d.querySelector("summary")!.textContent = t(key, { count: n });
  }
  byId("ge-sort")!.hidden = all(byId("ge-terms")!, "tr.ge-term").length < 2;
  refreshSummary();
  recheckClashes(true);
}

function refreshSummary(): void {
  const rows = termRows();
  const aTerms = authoredTerms();
  const n = threshold();
  const sent = ge.occ ? rows.filter((r) => reaches(countOf(ge.occ, "terms", val(r, "term")), aTerms.has(val(r, "term").trim()), n, false)) : rows;
  const blanks = rows.filter((r) => val(r, "translation").trim() === "");
  const blanksSent = blanks.filter((r) => sent.includes(r)).length;
  const dups = all(byId("s-glossary-review")!, ".ge-entry.is-dup");
  const nameFold = byId<HTMLDetailsElement>("ge-names-fold")!;
  const termFold = byId<HTMLDetailsElement>("ge-terms-fold")!;
  const folded = (nameFold.open ? 0 : all(byId("ge-names-rare")!, ".ge-chip").length) + (termFold.open ? 0 : all(byId("ge-terms-rare")!, "tr.ge-term").length);
  const bar = byId("ge-summary")!;
  const parts: HTMLElement[] = [];
  const part = (text: string, cls: string, act: () => void) => {
    const b = el("button", `link-btn ge-summary-part ${cls}`, text) as HTMLButtonElement;
    b.type = "button";
    b.addEventListener("click", act);
    parts.push(b);
  };
  part(`${sent.length} ${t("glossaryEdit.summary.sent", { total: rows.length })}`, "", () => {
    showTab("terms");
    byId("ge-min-term-occurrences")?.focus();
  });
  if (blanks.length) part(`${blanks.length} ${t("glossaryEdit.summary.blanks")}`, "is-warn", () => {
    showTab("terms");
    const box = byId<HTMLInputElement>("ge-terms-blanks-only")!;
    box.checked = true;
    applyFilters();
  });
  if (dups.length) part(`${dups.length} ${t("glossaryEdit.summary.dups")}`, "is-danger", () => {
    const first = dups[0];
    showTab(first.closest<HTMLElement>(".ge-panel")?.dataset.panel ?? "names");
    const fold = first.closest("details");
    if (fold) (fold as HTMLDetailsElement).open = true;
    first.querySelector("input")?.focus();
  });
  if (folded) part(`${folded} ${t("glossaryEdit.summary.folded")}`, "", () => {
    nameFold.open = true;
    termFold.open = true;
    refreshSummary();
  });
  bar.replaceChildren(...parts.flatMap((p, i) => (i ? [el("span", "ge-summary-sep", "·"), p] : [p])));

  const blanksRow = byId("ge-blanks-row")!;
  blanksRow.hidden = blanks.length === 0;
  byId("ge-blanks-label")!.textContent = ge.occ ? t("glossaryEdit.blanks.labelSent", { total: blanks.length, sent: blanksSent }) : t("glossaryEdit.blanks.label", { total: blanks.length });
}

let clashTimer: ReturnType<typeof setTimeout> | null = null;
function recheckClashes(now = false): void {
  if (clashTimer) clearTimeout(clashTimer);
  clashTimer = null;
  if (!now) {
    clashTimer = setTimeout(() => recheckClashes(true), CLASH_RECHECK_MS);
    return;
  }
  const entries: { node: HTMLElement; e: KeyedEntry }[] = [];
  const add = (section: Section, nodes: HTMLElement[], key: string, tl: string) =>
    nodes.forEach((node, index) => entries.push({ node, e: { section, index, key: val(node, key), translation: val(node, tl) } }));
  add("terms", termRows(), "term", "translation");
  add("renderings", all(byId("ge-renderings")!, ".ge-rendering"), "source", "target");
  add("phrases", all(byId("ge-phrases")!, "tr.ge-phrase"), "phrase", "translation");
  const { marks, keys } = findClashes(entries.map((x) => x.e));
  const sectionName: Record<Section, string> = { terms: t("glossaryEdit.tab.terms"), renderings: t("glossaryEdit.nameRenderings.title"), phrases: t("glossaryEdit.tab.phrases") };
  for (const { node, e } of entries) {
    const m = marks.get(`${e.section}:${e.index}`);
    node.classList.toggle("is-clash", !!m);
    const key = node.querySelector<HTMLElement>(`[data-f="${e.section === "renderings" ? "source" : e.section === "terms" ? "term" : "phrase"}"]`);
    if (key) key.title = m ? t("glossaryEdit.clash.title", { section: sectionName[m.section], form: m.form }) : "";
  }
  const note = byId("ge-clash-note")!;
  note.hidden = keys === 0;
  note.textContent = keys ? t("glossaryEdit.clash.note", { count: keys }) : "";
}

function applyFilters(): void {
  const lists: Record<string, () => HTMLElement[]> = {
    names: () => [...all(byId("ge-names")!, ".ge-chip"), ...all(byId("ge-names-rare")!, ".ge-chip")],
    terms: termRows,
    phrases: () => all(byId("ge-phrases")!, "tr.ge-phrase"),
    cultural: () => all(byId("ge-cultural")!, ".ge-cultural"),
  };
  const blanksOnly = byId<HTMLInputElement>("ge-terms-blanks-only")?.checked ?? false;
  for (const f of all(document, "#s-glossary-review .ge-filter") as HTMLInputElement[]) {
    const kind = f.dataset.list ?? "";
    const items = lists[kind]?.() ?? [];
    let shown = 0;
    for (const item of items) {
      const texts = all(item, "input[type=text], textarea").map((x) => (x as HTMLInputElement).value);
      const hideBlank = kind === "terms" && blanksOnly && val(item, "translation").trim() !== "";
      const ok = matchesFilter(texts, f.value) && !hideBlank;
      item.hidden = !ok;
      if (ok) {
        shown++;
        const fold = item.closest("details");
        if (fold && (f.value.trim() || hideBlank || blanksOnly)) (fold as HTMLDetailsElement).open = true;
      }
    }
    const count = f.parentElement?.querySelector(".ge-filter-count");
    if (count) count.textContent = f.value.trim() ? t("glossaryEdit.filter.count", { shown, total: items.length }) : "";
  }
}

function sortTerms(sort: TermSort): void {
  ge.sort = sort;
  for (const b of all(byId("ge-sort")!, "button")) b.classList.toggle("is-on", b.dataset.sort === sort);
  for (const body of [byId("ge-terms")!, byId("ge-terms-rare")!]) {
    const rows = all(body, "tr.ge-term").sort((a, b) => Number(a.dataset.built ?? 1e9) - Number(b.dataset.built ?? 1e9));
    const order = sortOrder(rows.map((r) => ({ term: val(r, "term"), translation: val(r, "translation"), note: "" })), sort);
    body.append(...order.map((i) => rows[i]));
  }
}

// ---- opening --------------------------------------------------------------------------------

function showBodyOnly(part: "editor" | "error" | "progress"): void {
  byId("glossary-edit-body")!.hidden = part === "progress";
  byId("ge-editor")!.hidden = part !== "editor";
  byId("ge-load-error")!.hidden = part !== "error";
  byId("ge-counting")!.hidden = part !== "progress";
}

function drawButtons(): void {
  const o = ge.opening;
  const start = byId<HTMLButtonElement>("glossary-edit-start-btn")!;
  const library = byId<HTMLButtonElement>("glossary-edit-translate-btn")!;
  start.hidden = !o || o.flow === "library";
  start.textContent = t(o?.flow === "preview" ? "glossaryEdit.startPreviewBtn" : "glossaryEdit.startTranslationBtn");
  library.classList.toggle("is-primary", o?.flow === "library");
}

interface LibraryRow { epub_id: string; status: string }

async function lookUpCompare(epubId: string, generation: number): Promise<void> {
  const btn = byId("glossary-edit-compare-btn")!;
  btn.hidden = true;
  try {
    const list = await callCommand<LibraryRow[]>("list_library");
    const entry = list.find((e) => e.epub_id === epubId);
    if (generation !== ge.generation || !entry) return;
    btn.hidden = ["preview", "glossary", "draft", "in_progress"].includes(entry.status);
  } catch {
    /* no button */
  }
}

/** Opens the screen for a book: state "glossary-review", then the glossary and what goes with it. */
export async function openGlossaryReview(o: GlossaryOpening): Promise<void> {
  const generation = ++ge.generation;
  ge.opening = { ...o };
  ge.loadError = null;
  ge.occ = null;
  ge.series = null;
  const state = { kind: "glossary-review", epubId: o.epubId, path: o.path, name: o.name, costUsd: o.costUsd ?? null, origin: o.flow };
  ge.ownState = state;
  setScreenState(state);
  render();
  drawButtons();
  // The glossary run's own progress line goes with the run.
  const extraction = byId("glossary-edit-progress");
  if (extraction) extraction.hidden = true;
  void lookUpCompare(o.epubId, generation);
  setStatus(null);
  const cost = byId("glossary-edit-cost")!;
  cost.hidden = !(typeof o.costUsd === "number" && o.costUsd > 0);
  cost.textContent = cost.hidden ? "" : t("glossaryEdit.cost", { cost: (o.costUsd as number).toFixed(2) });
  showBodyOnly("editor");

  let loaded: Glossary;
  try {
    const text = await callCommand<string | null>("get_glossary", { epubId: o.epubId });
    if (generation !== ge.generation) return;
    if (text === null) loaded = emptyGlossary();
    else {
      const parsed = JSON.parse(text) as unknown;
      if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) throw new Error("the glossary is not a JSON object");
      loaded = parsed as Glossary;
    }
  } catch (e) {
    if (generation !== ge.generation) return;
    // It exists but cannot be read: show why, and never save over it.
    ge.loadError = errorText(e) || t("common.unknownError");
    debugLog(`[glossary] could not load ${o.epubId}: ${ge.loadError}`);
    byId("ge-load-error")!.textContent = t("glossaryEdit.couldNotLoad", { error: ge.loadError });
    showBodyOnly("error");
    ge.snapshot = "";
    return;
  }
  ge.loaded = loaded;
  ge.baseline = loaded;

  try {
    ge.occ = parseOccurrences(await callCommand<string | null>("get_glossary_occurrences", { epubId: o.epubId }));
  } catch {
    ge.occ = null;
  }
  if (!ge.occ && generation === ge.generation) {
    showBodyOnly("progress");
    byId("ge-counting")!.textContent = t("glossaryEdit.counting");
    try {
      const r = await callCommand<{ ok?: boolean } | null>("count_glossary_occurrences", { epubId: o.epubId });
      if (r?.ok === true) ge.occ = parseOccurrences(await callCommand<string | null>("get_glossary_occurrences", { epubId: o.epubId }));
    } catch (e) {
      debugLog(`[glossary] count failed: ${errorText(e)}`);
    }
    if (generation !== ge.generation) return;
    showBodyOnly("editor");
  }
  ge.series = await loadSeriesMerge(o.epubId);
  if (generation !== ge.generation) return;
  drawEditor();
  ge.snapshot = JSON.stringify(documentNow());
}

// ---- buttons --------------------------------------------------------------------------------

async function save(): Promise<boolean> {
  const o = ge.opening;
  if (!o) return false;
  if (ge.loadError !== null) {
    setStatus(t("glossaryEdit.saveBlockedUnreadable", { error: ge.loadError }), "error");
    return false;
  }
  const doc = documentNow();
  const btn = byId<HTMLButtonElement>("glossary-edit-save-btn")!;
  btn.disabled = true;
  try {
    const r = await callCommand<{ ok?: boolean; error?: string } | null>("save_glossary", { epubId: o.epubId, glossaryJson: JSON.stringify(doc) });
    if (r?.ok === true) {
      ge.baseline = doc;
      ge.snapshot = JSON.stringify(documentNow());
      setStatus(t("glossaryEdit.saveOk"), "ok");
      debugLog(`[glossary] saved ${o.epubId}`);
      return true;
    }
    setStatus(t("glossaryEdit.saveErrorResult", { error: r?.error || t("common.unknownError") }), "error");
  } catch (e) {
    setStatus(t("glossaryEdit.saveErrorException", { error: errorText(e) }), "error");
  } finally {
    btn.disabled = false;
  }
  return false;
}

function leaveToLibrary(): void {
  ge.opening = null;
  shellHooks.resetWorkspace();
  setScreenState({ kind: "idle" });
  render();
  shellHooks.showTranslateSetup(viewMode());
  void switchTab("library");
}

/** Back to the book-ready state of the Translate screen, keeping the book id for reuse. */
function toBookReady(path: string, name: string, epubId: string): void {
  ports.book.path = path;
  ports.book.name = name;
  ports.book.epubId = epubId;
  setScreenState({ kind: "file-picked", path, name });
  render();
  byId("s-idle")!.hidden = true;
  byId("s-file-ready")!.hidden = false;
  const n = byId("file-name");
  if (n) {
    n.textContent = name;
    n.title = path;
  }
  shellHooks.showTranslateSetup(viewMode());
  document.dispatchEvent(new CustomEvent("orvik:setup-changed"));
}

async function back(): Promise<void> {
  const o = ge.opening;
  if (!o || ge.leaving) return;
  if (hasUnsavedChanges()) {
    ge.leaving = true;
    const ok = await confirmDialog(t("glossaryEdit.leaveMessage"), { title: t("glossaryEdit.leaveTitle"), kind: "warning" }).finally(() => (ge.leaving = false));
    if (!ok) return;
  }
  ge.opening = null;
  if (!o.path) leaveToLibrary();
  else toBookReady(o.path, o.name, o.epubId);
}

async function saveAndLibrary(): Promise<void> {
  if (await save()) leaveToLibrary();
}

async function saveAndStart(): Promise<void> {
  const o = ge.opening;
  if (!o || !(await save())) return;
  ge.opening = null;
  if (o.flow === "preview") {
    toBookReady(o.path, o.name, o.epubId);
    if (starters.startPreview) await starters.startPreview(o.epubId, o.name);
    else document.dispatchEvent(new CustomEvent("orvik:start-preview", { detail: { epubId: o.epubId, name: o.name, glossaryBuilt: true } }));
    return;
  }
  toBookReady("", o.name, o.epubId);
  if (starters.startTranslation) await starters.startTranslation(o.epubId, o.name);
  else document.dispatchEvent(new CustomEvent("orvik:start-run", { detail: { epubId: o.epubId, name: o.name, glossaryBuilt: true } }));
}

// ---- the audit ------------------------------------------------------------------------------

async function audit(): Promise<void> {
  const o = ge.opening;
  if (!o) return;
  const btn = byId<HTMLButtonElement>("ge-audit-btn")!;
  const chips = () => [...all(byId("ge-names")!, ".ge-chip"), ...all(byId("ge-names-rare")!, ".ge-chip")];
  const names = chips().map((c) => val(c, "name").trim()).filter((n) => n !== "");
  const model = ports.glossaryModel();
  btn.disabled = true;
  setStatus(t("glossaryEdit.audit.running", { count: names.length, model: ports.modelLabel(model) }));
  try {
    const reply = await callCommand<AuditReply | null>("audit_glossary_names", { namesJson: JSON.stringify(names), model, bookTitle: bookTitleOf(o.name) });
    const out = auditOutcome(reply, names.length);
    switch (out.kind) {
      case "error":
        return setStatus(t("glossaryEdit.audit.error", { error: out.error || t("common.unknownError") }), "error");
      case "tooFew":
        return setStatus(t("glossaryEdit.audit.tooFew", { count: out.count, min: AUDIT_MINIMUM }));
      case "runaway":
        return setStatus(t("glossaryEdit.audit.runaway"), "error");
      case "failed":
        return setStatus(t("glossaryEdit.audit.failed"), "error");
      case "noneButFlagged":
        return setStatus(t("glossaryEdit.audit.noneButFlagged", { count: out.count }));
      case "none":
        return setStatus(t("glossaryEdit.audit.none"));
      case "drop": {
        if (!(await askToDrop(out.names, out.checked))) return setStatus(null);
        const drop = new Set(out.names.map((n) => n.trim().toLowerCase()));
        let removed = 0;
        for (const c of chips())
          if (drop.has(val(c, "name").trim().toLowerCase())) {
            c.remove();
            removed++;
          }
        for (const c of all(byId("ge-renderings")!, ".ge-rendering")) if (drop.has(val(c, "source").trim().toLowerCase())) c.remove();
        changed();
        return setStatus(t("glossaryEdit.audit.removed", { count: removed }), "ok");
      }
    }
  } catch (e) {
    setStatus(t("glossaryEdit.audit.error", { error: errorText(e) }), "error");
  } finally {
    btn.disabled = false;
  }
}

let auditAnswer: ((remove: boolean) => void) | null = null;
function askToDrop(names: string[], checkedCount: number): Promise<boolean> {
  const dialog = byId<HTMLDialogElement>("audit-names-dialog")!;
  byId("audit-names-hint")!.textContent = t("glossaryEdit.audit.hint", { count: names.length, checked: checkedCount });
  byId("audit-names-list")!.replaceChildren(...names.map((n) => el("li", undefined, n)));
  return new Promise((resolve) => {
    auditAnswer = resolve;
    openModal(dialog);
  });
}

function answerAudit(remove: boolean): void {
  const dialog = byId<HTMLDialogElement>("audit-names-dialog");
  const answer = auditAnswer;
  auditAnswer = null;
  if (dialog?.open) dialog.close();
  answer?.(remove);
}

// ---- wiring ---------------------------------------------------------------------------------

const TRANSLATE_AREAS = ["s-idle", "s-file-ready", "translate-layout", "simple-flow", "s-polish-options", "s-preview-config", "s-preview-result", "s-preview-error"];

function drawScreen(): void {
  const st = screenState();
  const on = st.kind === "glossary-review";
  // A run that ended drew the state itself: open the screen from what it holds.
  if (on && st !== ge.ownState && typeof st.epubId === "string" && st.epubId === ge.opening?.epubId) ge.ownState = st;
  else if (on && st !== ge.ownState && typeof st.epubId === "string") {
    const origin = st.origin === "preview" || st.origin === "library" ? st.origin : "translate";
    void openGlossaryReview({ epubId: st.epubId, path: String(st.path ?? ""), name: String(st.name ?? ""),
      costUsd: typeof st.costUsd === "number" ? st.costUsd : null, flow: origin });
    return;
  }
  const section = byId("s-glossary-review");
  if (section) section.hidden = !on;
  if (!on) return;
  for (const id of TRANSLATE_AREAS) {
    const e = byId(id);
    if (e) e.hidden = true;
  }
}

onRender("glossary-review", drawScreen);

registerBootArea("glossary-review", () => {
  byId("glossary-edit-back-btn")?.addEventListener("click", () => void back());
  byId("glossary-edit-save-btn")?.addEventListener("click", () => void save());
  byId("glossary-edit-translate-btn")?.addEventListener("click", () => void saveAndLibrary());
  byId("glossary-edit-start-btn")?.addEventListener("click", () => void saveAndStart());
  byId("glossary-edit-compare-btn")?.addEventListener("click", () => {
    const o = ge.opening;
    if (o) document.dispatchEvent(new CustomEvent("orvik:open-compare", { detail: { epubId: o.epubId, name: o.name } }));
  });
  byId("ge-undo-btn")?.addEventListener("click", () => pendingUndo?.());
  byId("ge-audit-btn")?.addEventListener("click", () => void audit());
  byId("ge-add-name")?.addEventListener("click", () => {
    const chip = nameChip("");
    byId("ge-names")!.append(chip);
    chip.querySelector("input")?.focus();
    changed();
  });
  byId("ge-dedupe-names")?.addEventListener("click", () => {
    const seen = new Set<string>();
    let removed = 0;
    for (const c of [...all(byId("ge-names")!, ".ge-chip"), ...all(byId("ge-names-rare")!, ".ge-chip")]) {
      const text = val(c, "name").trim();
      if (text && seen.has(text)) {
        c.remove();
        removed++;
      } else seen.add(text);
    }
    byId<HTMLButtonElement>("ge-dedupe-names")!.disabled = true;
    changed();
    setStatus(t("glossaryEdit.dup.removed", { count: removed }), "ok");
  });
  const adders: [string, string, () => HTMLElement][] = [
    ["ge-add-rendering", "ge-renderings", () => renderingCard({ source: "", target: "", keepLatin: false, translateMeaning: false, notes: "" })],
    ["ge-add-term", "ge-terms", () => termRow({ term: "", translation: "", note: "" })],
    ["ge-add-phrase", "ge-phrases", () => phraseRow({ phrase: "", translation: "", frequency: "", context: "" })],
    ["ge-add-device", "ge-devices", () => lineRow("device", "", "voiceStyle.deviceGeneric")],
    ["ge-add-marker", "ge-markers", () => lineRow("marker", "", "voiceStyle.markerGeneric")],
    ["ge-add-character", "ge-characters", () => characterCard({})],
    ["ge-add-style", "ge-styles", () => styleCard({})],
    ["ge-add-cultural", "ge-cultural", () => culturalCard({})],
  ];
  for (const [btn, list, make] of adders)
    byId(btn)?.addEventListener("click", () => {
      const node = make();
      byId(list)!.append(node);
      node.querySelector<HTMLElement>("input, textarea")?.focus();
      changed();
    });
  for (const b of all(document, "#s-glossary-review .ge-tab")) b.addEventListener("click", () => showTab(b.dataset.tab ?? "names"));
  for (const b of all(document, "#ge-sort button")) b.addEventListener("click", () => sortTerms((b.dataset.sort ?? "frequency") as TermSort));
  for (const f of all(document, "#s-glossary-review .ge-filter")) f.addEventListener("input", applyFilters);
  byId("ge-terms-blanks-only")?.addEventListener("change", applyFilters);
  for (const id of ["ge-names-fold", "ge-terms-fold"]) byId(id)?.addEventListener("toggle", refreshSummary);

  const dialog = byId<HTMLDialogElement>("audit-names-dialog");
  if (dialog) configureDialog(dialog, { escape: () => answerAudit(false), backdropCloses: false, focusBack: true });
  byId("audit-names-cancel")?.addEventListener("click", () => answerAudit(false));
  byId("audit-names-confirm")?.addEventListener("click", () => answerAudit(true));

  let resizeTimer: ReturnType<typeof setTimeout> | null = null;
  window.addEventListener("resize", () => {
    if (resizeTimer) clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => all(document, "#s-glossary-review textarea").forEach((a) => grow(a as HTMLTextAreaElement)), 120);
  });
  // Compare & Edit's "Edit glossary": the review of that book, unless it is the screen underneath.
  document.addEventListener("orvik:open-glossary", (ev) => {
    const d = (ev as CustomEvent<{ epubId?: string; name?: string }>).detail;
    if (!d?.epubId) return;
    if (screenState().kind === "glossary-review" && ge.opening?.epubId === d.epubId) return;
    const epubId = d.epubId, name = d.name || d.epubId;
    void switchTab("translate").then(() => openGlossaryReview({ epubId, path: "", name, costUsd: null, flow: "library" }));
  });
  // Compare & Edit saved the glossary under this screen ("Use … instead"): load it again.
  document.addEventListener("orvik:glossary-saved", (ev) => {
    const id = (ev as CustomEvent<{ epubId?: string }>).detail?.epubId;
    const o = ge.opening;
    if (o && id === o.epubId && screenState().kind === "glossary-review") void openGlossaryReview(o);
  });
});

// The browser tests open the screen through this until every starter leads here.
(window as unknown as { orvikGlossary?: object }).orvikGlossary = { openGlossaryReview };

declare module "../../core/ports" {
  interface Ports {
    setGlossaryStarters: typeof setGlossaryStarters;
  }
}
providePorts({ setGlossaryStarters });

declare module "../../core/navigation" {
  interface Routes {
    /** The glossary review of a book's terms. */
    "glossary-review": GlossaryOpening;
  }
}
registerRoute("glossary-review", { kind: "view", open: (o) => openGlossaryReview(o) });
