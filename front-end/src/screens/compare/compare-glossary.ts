// How far the book on screen follows its glossary: one probe per glossary entry, matched against
// the rows of the pairing (original or translation on the left, the text it became on the right).
// Pure functions over lower-cased texts; the screen draws the chip, the panel and the warnings.

export type ProbeKind = "term" | "name" | "phrase";
export interface Probe { kind: ProbeKind; source: string; target: string; told: boolean | null }
/** A row of an aligned chapter: lower-cased texts of its two blocks. */
export interface ScoreRow { left: string; right: string; chapter: number; block: number }
export interface Spot { chapter: number; block: number }
export interface EntryResult {
  probe: Probe; hits: number; total: number; chapters: number;
  firstMiss: Spot | null; firstHit: Spot | null; consistency: number;
  /** The book's own steady word, when it beats the glossary's share. */
  ownWord: { word: string; share: number } | null;
  /** The own-word candidate stopped at a chapter: its surface form and the rows before and after. */
  drift: { word: string; chapter: number; before: number; after: number } | null;
}
export interface GlossaryScore {
  entries: EntryResult[]; hits: number; total: number; consistencySum: number;
  flagged: number; untold: number; imperfect: number; notEnough: number; steady: number;
}

export const MIN_PARAGRAPHS = 5;
export const FLAG_BELOW = 0.5;
export const STEADY_AT = 0.7;
const INDEX_PREFIX = 4;
const LIFT = 5;
const DRIFT_SIDE = 4;
const DRIFT_BEFORE = 0.8, DRIFT_AFTER = 0.2;

const STOP = new Set(["the", "a", "an", "of", "och", "en", "ett", "den", "det", "de", "i", "av", "la", "le", "les", "der", "die",
  "das", "el", "los", "il", "un", "une"]);
const WHOLE_WORD_SCRIPT = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\u0e00-\u0e7f\uac00-\ud7af]/;
const RUN = /[\p{L}\p{M}]+/gu;
const WORD_CHAR = /[\p{L}\p{N}_]/u;
const SURROGATE = /[\ud800-\udfff]/;

/** The maximal runs of letters and combining marks, lower-cased. */
export function letterRuns(text: string): string[] {
  return text.toLowerCase().match(RUN) ?? [];
}

const codeLength = (w: string) => (SURROGATE.test(w) ? Array.from(w).length : w.length);
const codeSlice = (w: string, n: number) => (SURROGATE.test(w) ? Array.from(w).slice(0, n).join("") : w.slice(0, n));

/** The stem of a word: whole in scripts written without inflection by suffix, else its first
 *  max(4, ⌊0.75 × length⌋) characters. */
export function stem(word: string): string {
  const w = word.toLowerCase();
  if (WHOLE_WORD_SCRIPT.test(w)) return w;
  return codeSlice(w, Math.max(4, Math.floor(0.75 * codeLength(w))));
}

export function significantWords(phrase: string): string[] {
  return letterRuns(phrase).filter((w) => !STOP.has(w));
}

/** The text holds the stem of every significant word of the phrase (inflected forms count). */
export function containsForm(text: string, phrase: string, stems = significantWords(phrase).map(stem)): boolean {
  return stems.length > 0 && stems.every((st) => text.includes(st));
}

/** The text holds the lower-cased term with no word character right before or after it. */
export function containsExact(text: string, term: string): boolean {
  const t = term.toLowerCase();
  if (!t) return false;
  for (let at = text.indexOf(t); at >= 0; at = text.indexOf(t, at + 1)) {
    const before = at > 0 ? lastChar(text, at) : "";
    const after = charAt(text, at + t.length);
    if (!(before && WORD_CHAR.test(before)) && !(after && WORD_CHAR.test(after))) return true;
  }
  return false;
}
const lastChar = (s: string, end: number) => (end >= 2 && SURROGATE.test(s[end - 1]) ? s.slice(end - 2, end) : s[end - 1]);
const charAt = (s: string, at: number) => (at < s.length ? String.fromCodePoint(s.codePointAt(at)!) : "");

type Doc = Record<string, unknown>;
const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const list = (g: Doc, key: string): Doc[] =>
  (Array.isArray(g[key]) ? (g[key] as unknown[]) : []).filter((x): x is Doc => !!x && typeof x === "object" && !Array.isArray(x));

/** The glossary's members read here: side names per list. */
export const SIDES: { list: string; kind: ProbeKind; from: string; to: string }[] = [
  { list: "terms", kind: "term", from: "term", to: "suggested_translation" },
  { list: "name_renderings", kind: "name", from: "source", to: "target_rendering" },
  { list: "idiomatic_phrases", kind: "phrase", from: "phrase", to: "suggested_translation" },
];

/** One probe per entry with two different sides, first of each pair kept; `prompt` lower-cased. */
export function probesOf(glossary: Doc, prompt: string | null): Probe[] {
  const out: Probe[] = [];
  const seen = new Set<string>();
  for (const side of SIDES) for (const e of list(glossary, side.list)) {
    const source = str(e[side.from]), target = str(e[side.to]);
    if (!source || !target || source.toLowerCase() === target.toLowerCase()) continue;
    const key = `${source.toLowerCase()}\u0000${target.toLowerCase()}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ kind: side.kind, source, target, told: prompt === null ? null : prompt.includes(source.toLowerCase()) });
  }
  return out;
}

/** Entries that cannot be scored by their nature: bare names and keep-as-is entries. */
export function accounting(glossary: Doc): { bareNames: number; keepAsIs: number } {
  const rendered = new Set(list(glossary, "name_renderings").map((e) => str(e.source).toLowerCase()));
  const names = Array.isArray(glossary.names) ? (glossary.names as unknown[]) : [];
  const bareNames = names.filter((n) => typeof n === "string" && !rendered.has(n.trim().toLowerCase())).length;
  let keepAsIs = 0;
  for (const e of list(glossary, "terms")) {
    const term = str(e.term), to = str(e.suggested_translation);
    if ((term && !to) || (term && term.toLowerCase() === to.toLowerCase())) keepAsIs++;
  }
  for (const e of list(glossary, "idiomatic_phrases")) {
    const phrase = str(e.phrase), to = str(e.suggested_translation);
    if (phrase && phrase.toLowerCase() === to.toLowerCase()) keepAsIs++;
  }
  return { bareNames, keepAsIs };
}

/** Stems numbered once per scoring: a row keeps its stems as a sorted list of numbers, which
 *  keeps a long book's thousands of rows cheap to hold (and to collect afterwards). */
class StemTable {
  private ids = new Map<string, number>();
  id(st: string): number {
    let n = this.ids.get(st);
    if (n === undefined) this.ids.set(st, (n = this.ids.size));
    return n;
  }
  find(st: string): number | undefined { return this.ids.get(st); }
}

/** The numbered stems of the words of 4 letters or more of a text, sorted, each once. */
function longStems(text: string, table: StemTable): Int32Array {
  const ids = new Set<number>();
  for (const w of letterRuns(text)) if (codeLength(w) >= 4) ids.add(table.id(stem(w)));
  return Int32Array.from(ids).sort();
}

function hasId(list: Int32Array, id: number): boolean {
  let lo = 0, hi = list.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid] === id) return true;
    if (list[mid] < id) lo = mid + 1; else hi = mid - 1;
  }
  return false;
}

/** Scores every probe over the rows; yields now and then so that a caller can spread the work
 *  over several tasks. `polish`: the Translation ⇄ Polished pairing. */
export function* scoreSteps(probes: Probe[], rows: ScoreRow[], polish: boolean): Generator<void, GlossaryScore | null> {
  if (!probes.length || !rows.length) return null;
  // A pause every so many rows keeps each slice short also on a long book.
  let work = 0;
  const PAUSE = 60;
  const index = new Map<string, number[]>();
  for (let n = 0; n < rows.length; n++) {
    for (const run of letterRuns(rows[n].left)) {
      const key = codeSlice(run, INDEX_PREFIX);
      const at = index.get(key);
      if (!at) index.set(key, [n]);
      else if (at[at.length - 1] !== n) at.push(n);
    }
    if (++work % PAUSE === 0) yield;
  }
  const table = new StemTable();
  const rightStems: Int32Array[] = [];
  const background: number[] = [];
  for (const r of rows) {
    const stems = longStems(r.right, table);
    rightStems.push(stems);
    for (const id of stems) background[id] = (background[id] ?? 0) + 1;
    if (++work % PAUSE === 0) yield;
  }
  const score: GlossaryScore = { entries: [], hits: 0, total: 0, consistencySum: 0, flagged: 0, untold: 0, imperfect: 0, notEnough: 0, steady: 0 };
  for (const probe of probes) {
    const keyPhrase = polish ? probe.target : probe.source;
    const words = significantWords(keyPhrase);
    if (!words.length) continue;
    let candidates: number[] | null = null;
    let missing = false;
    for (const w of words) {
      const found = index.get(codeSlice(stem(w), INDEX_PREFIX));
      if (!found) { missing = true; break; }
      if (!candidates || found.length < candidates.length) candidates = found;
    }
    if (missing || !candidates) { score.notEnough++; continue; }
    const targetStems = significantWords(probe.target).map(stem);
    const keyStems = words.map(stem);
    const matched: number[] = [];
    let hits = 0;
    let firstHit: Spot | null = null, firstMiss: Spot | null = null;
    for (const n of candidates) {
      const r = rows[n];
      const match = polish ? containsForm(r.left, keyPhrase, keyStems) : containsExact(r.left, keyPhrase);
      if (!match) continue;
      matched.push(n);
      if (containsForm(r.right, probe.target, targetStems)) {
        hits++;
        firstHit ??= { chapter: r.chapter, block: r.block };
      } else firstMiss ??= { chapter: r.chapter, block: r.block };
      if (++work % PAUSE === 0) yield;
    }
    const total = matched.length;
    if (total < MIN_PARAGRAPHS) { score.notEnough++; continue; }
    // The book's own word: a stem far more frequent in these rows than in the whole book.
    const inRows = new Map<string, number>();
    const surfaces = new Map<string, Map<string, number>>();
    for (const n of matched) {
      const seen = new Set<string>();
      for (const w of letterRuns(rows[n].right)) if (codeLength(w) >= 4) {
        const st = stem(w);
        let m = surfaces.get(st);
        if (!m) surfaces.set(st, (m = new Map()));
        m.set(w, (m.get(w) ?? 0) + 1);
        if (!seen.has(st)) { seen.add(st); inRows.set(st, (inRows.get(st) ?? 0) + 1); }
      }
      if (++work % PAUSE === 0) yield;
    }
    let candidate: { stem: string; share: number } | null = null;
    for (const [st, count] of inRows) {
      const share = count / total;
      const bg = (background[table.find(st) ?? -1] ?? 0) / rows.length;
      if (bg > 0 && share / bg >= LIFT && (!candidate || share > candidate.share)) candidate = { stem: st, share };
    }
    const surface = (st: string) => {
      let best = "", most = 0;
      for (const [w, c] of surfaces.get(st) ?? []) if (c > most) { best = w; most = c; }
      return best;
    };
    const hitShare = hits / total;
    const consistency = Math.max(hitShare, candidate?.share ?? 0);
    const ownWord = candidate && candidate.share > hitShare ? { word: surface(candidate.stem), share: candidate.share } : null;
    const chapterSet = [...new Set(matched.map((n) => rows[n].chapter))];
    let drift: EntryResult["drift"] = null;
    if (candidate && total >= 8 && chapterSet.length >= 2) {
      // Rows and rows with the word per chapter, in reading order; a cut is a chapter start.
      const candidateId = table.find(candidate.stem) ?? -1;
      const perChapter = new Map<number, [number, number]>();
      for (const n of matched) {
        const c = perChapter.get(rows[n].chapter) ?? [0, 0];
        c[0]++;
        if (hasId(rightStems[n], candidateId)) c[1]++;
        perChapter.set(rows[n].chapter, c);
      }
      let before = 0, withBefore = 0;
      const withAll = [...perChapter.values()].reduce((a, c) => a + c[1], 0);
      let best = -Infinity;
      chapterSet.forEach((cut, k) => {
        if (k > 0) {
          const after = total - before, withAfter = withAll - withBefore;
          if (before >= DRIFT_SIDE && after >= DRIFT_SIDE) {
            const sb = withBefore / before, sa = withAfter / after;
            if (sb >= DRIFT_BEFORE && sa <= DRIFT_AFTER && sb - sa > best) {
              best = sb - sa;
              drift = { word: surface(candidate.stem), chapter: cut, before, after };
            }
          }
        }
        const [rowsHere, withHere] = perChapter.get(cut)!;
        before += rowsHere;
        withBefore += withHere;
      });
    }
    score.entries.push({ probe, hits, total, chapters: chapterSet.length, firstMiss, firstHit, consistency, ownWord, drift });
    score.hits += hits;
    score.total += total;
    score.consistencySum += consistency * total;
    if (hitShare < FLAG_BELOW) {
      if (probe.told === false) score.untold++; else score.flagged++;
      if (consistency >= STEADY_AT) score.steady++;
    } else if (hits < total) score.imperfect++;
    yield;
  }
  score.entries.sort((a, b) => a.hits / a.total - b.hits / b.total || b.total - a.total);
  return score;
}

export function scoreGlossary(probes: Probe[], rows: ScoreRow[], polish: boolean): GlossaryScore | null {
  const steps = scoreSteps(probes, rows, polish);
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

/** The targets of the scored entries that an edit dropped: the machine text had their form, the
 *  current text no longer has it. */
export function droppedTargets(entries: EntryResult[], machineText: string, currentText: string): string[] {
  const was = machineText.toLowerCase(), now = currentText.toLowerCase();
  if (was === now) return [];
  return entries.filter((e) => containsForm(was, e.probe.target) && !containsForm(now, e.probe.target)).map((e) => e.probe.target);
}

/** Changes the target side of every entry with the probe's two sides to `word`; the count changed. */
export function retarget(glossary: Doc, probe: Probe, word: string): number {
  let changed = 0;
  for (const side of SIDES) for (const e of list(glossary, side.list)) {
    if (str(e[side.from]) === probe.source && str(e[side.to]) === probe.target) {
      e[side.to] = word;
      changed++;
    }
  }
  return changed;
}

/** Share as the panel writes it: "100%" when whole, "<1%" above nothing and below 1%, else rounded. */
export function sharePercent(hits: number, total: number): string {
  if (total > 0 && hits === total) return "100%";
  const pct = total > 0 ? (100 * hits) / total : 0;
  if (pct > 0 && pct < 1) return "<1%";
  return `${Math.round(pct)}%`;
}

/** The whole words of a text that contain the stem of one of the phrase's significant words, as
 *  [start, end) offsets, overlapping ones merged. */
export function stemWordRanges(text: string, phrase: string): [number, number][] {
  const stems = significantWords(phrase).map(stem);
  if (!stems.length) return [];
  const lower = text.toLowerCase();
  const out: [number, number][] = [];
  for (const m of lower.matchAll(/[\p{L}\p{M}\p{N}_]+/gu)) {
    if (!stems.some((st) => m[0].includes(st))) continue;
    const start = m.index!, end = start + m[0].length;
    const last = out[out.length - 1];
    if (last && start <= last[1]) last[1] = Math.max(last[1], end);
    else out.push([start, end]);
  }
  return out;
}
