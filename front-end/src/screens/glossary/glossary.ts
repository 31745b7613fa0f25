// The glossary review screen inside the Translate view: reached after a glossary run and from the
// Library. The user curates names, terms, phrases, renderings and the voice analysis, counts
// occurrences, audits names, saves, and goes on to the translation, a preview or the Library.
// The DOM is the screen's content: the document to save is read from it in screen order. This file
// opens, draws, saves and wires the screen; its state and builders (glossary-state.ts), the live
// figures (glossary-figures.ts) and the entries (glossary-entries.ts) have files of their own.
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
  FOLD_THRESHOLD,
  VOICE_FIELDS,
  auditOutcome,
  bookTitleOf,
  buildDocument,
  byCount,
  countOf,
  duplicateIndexes,
  emptyGlossary,
  exactRepeats,
  hasCultural,
  hasRenderings,
  hasVoice,
  initialThreshold,
  parseOccurrences,
  reaches,
  renderingsOf,
  repeatedKeys,
  thresholdFigures,
  type AuditReply,
  type Glossary,
  type ScreenContent,
  type TermSort,
} from "./glossary-model";
import {
  all,
  area,
  checked,
  ge,
  grow,
  labelled,
  showTab,
  starters,
  termRows,
  val,
  authoredNames,
  authoredTerms,
  setGlossaryStarters,
  type GlossaryOpening,
} from "./glossary-state";
import { applyFilters, changed, refreshSummary, sortTerms } from "./glossary-figures";
import {
  characterCard,
  culturalCard,
  lineRow,
  nameChip,
  objects,
  pendingUndo,
  phraseRow,
  renderingCard,
  s,
  setStatus,
  strings,
  styleCard,
  termRow,
} from "./glossary-entries";
import { applySeriesChoices, loadSeriesMerge, seriesMergePanel } from "../../widgets/series-merge";
import { providePorts, ports } from "../../core/ports";

export const glossaryScreen: Screen = { name: "glossary", slot: "card", markup };
export const glossaryDialogScreen: Screen = { name: "glossary-dialog", slot: "dialogs", markup: dialogMarkup };

// ---- reading the screen ---------------------------------------------------------------------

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
    o.textContent = t("glossaryEdit.threshold.option", { times: t("glossaryEdit.threshold.option.times", { count: n }), count: figures.get(n) ?? 0 });
    sel.append(o);
  }
  const start = initialThreshold(ge.loaded);
  sel.value = start <= 10 ? String(start) : "2";
  if (start > 10) sel.selectedIndex = 0;
  const echo = () => {
    const n = Number(sel.value);
    byId("ge-threshold-echo")!.textContent = t("glossaryEdit.threshold.echo", { done: figures.get(n) ?? 0, count: terms.length });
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
  debugLog(`[glossary] review of ${o.epubId} (${o.flow}), opening ${generation}`);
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
