// Compare & Edit's row levelling (paired rows kept at one height), the marks beside the rows with
// their legend, and the summary strip above the columns.
import { formatNumber, t } from "../../shell-api";
import { rewrittenText } from "../../model/compare-text";
import { $, GLOSS_MARK, centreRow, compareHooks, hasRight, original, passEdits, s, span } from "./compare-state";
import { applyEditedFilter, bookEditCount, goTo, setFilter } from "./compare-edit";
import { glossChip, lengthChip, renderGlossPanel, toggleWalk } from "./compare-findings";
import { figures, tpFigures } from "./compare-view";

/** Levels the rows in the coming frame, before it is painted: measuring at once would lay the
 *  screen out an extra time inside the step that drew the chapter. */
let levelFrame = 0;
export function levelSoon(): void {
  if (levelFrame) return;
  levelFrame = requestAnimationFrame(() => { levelFrame = 0; levelRows(); });
}

/** Tops of the right column's numbered rows in its content, as levelling left them, and the
 *  content's height: the gutter and the mark lane are placed from these without measuring again. */
let rowTops: { el: HTMLElement; top: number }[] = [];
let contentHeight = 0;

/** Both columns' tops of every numbered row (a filtered row takes the top of the row after it) and
 *  the ends of their content, for scrolling them together; null when the rows do not pair up. */
export let offsets: { left: number[]; right: number[]; leftEnd: number; rightEnd: number } | null = null;

/** The fill a block carries now, in px (0 without one). */
const fillOf = (el: HTMLElement): number => parseFloat(el.style.getPropertyValue("--cmp-fill")) || 0;

export function levelRows(): void {
  const l = Array.from($("compare-col-left").querySelectorAll<HTMLElement>("[data-cmp-block]"));
  const r = Array.from($("compare-col-right").querySelectorAll<HTMLElement>("[data-cmp-block]"));
  rowTops = [];
  offsets = null;
  if (l.length !== r.length) { drawMarks(); return; }
  // One layout: every height and top is read before anything is written. The fills already in
  // place are taken off the figures instead of off the blocks, so that reading does not wait for
  // a second layout.
  const col = $("compare-col-right"), lcol = $("compare-col-left");
  const base = col.getBoundingClientRect().top - col.scrollTop;
  const lbase = lcol.getBoundingClientRect().top - lcol.scrollTop;
  const lr = l.map((e) => e.getBoundingClientRect());
  const rr = r.map((e) => e.getBoundingClientRect());
  const lfill = l.map(fillOf), rfill = r.map(fillOf);
  const height = col.scrollHeight - rfill.reduce((a, b) => a + b, 0);
  const lheight = lcol.scrollHeight - lfill.reduce((a, b) => a + b, 0);
  // A fill pads the bottom of the shorter block, so it moves the rows after it on that side:
  // `old` is what the fills in place moved a row by, `shift` what the new ones will.
  let shift = 0, lshift = 0, old = 0, lold = 0;
  const lt: number[] = [], rt: number[] = [], lnext: string[] = [], rnext: string[] = [];
  l.forEach((_, i) => {
    lnext.push("");
    rnext.push("");
    const lh = lr[i].height - lfill[i], rh = rr[i].height - rfill[i];
    const ltop = lr[i].top - lbase - lold, rtop = rr[i].top - base - old;
    lold += lfill[i];
    old += rfill[i];
    if (r[i].classList.contains("cmp-row-filtered")) { lt.push(NaN); rt.push(NaN); return; }
    const top = rtop + shift;
    lt.push(ltop + lshift);
    rt.push(top);
    rowTops.push({ el: r[i], top });
    const d = rh - lh;
    if (d > 0.5) { lnext[i] = `${d}px`; lshift += d; }
    else if (d < -0.5) { rnext[i] = `${-d}px`; shift += -d; }
  });
  const write = (els: HTMLElement[], next: string[]) => els.forEach((e, i) => {
    if (next[i]) e.style.setProperty("--cmp-fill", next[i]);
    else if (e.style.getPropertyValue("--cmp-fill")) e.style.removeProperty("--cmp-fill");
  });
  write(l, lnext);
  write(r, rnext);
  contentHeight = height + shift;
  const leftEnd = lheight + lshift;
  for (let i = lt.length - 1; i >= 0; i--) {
    if (Number.isNaN(lt[i])) lt[i] = i + 1 < lt.length ? lt[i + 1] : leftEnd;
    if (Number.isNaN(rt[i])) rt[i] = i + 1 < rt.length ? rt[i + 1] : contentHeight;
  }
  if (lt.length) offsets = { left: lt, right: rt, leftEnd, rightEnd: contentHeight };
  drawMarks();
}

type MarkKind = "edited" | "echo" | "glossary" | "untranslated" | "skipped" | "fault" | "strip";
const MARKS: Record<MarkKind, string> = { edited: "✎", echo: "≡", glossary: GLOSS_MARK, untranslated: "○", skipped: "⤼", fault: "!", strip: "▍" };

/** The gutter beside the right column's rows and the mark lane beside the column. */
export function drawMarks(): void {
  const col = $("compare-col-right");
  col.querySelector(":scope > .cmp-gutter")?.remove();
  const strip = $("compare-strip");
  strip.replaceChildren();
  const gutter = document.createElement("div");
  gutter.className = "cmp-gutter";
  gutter.setAttribute("aria-hidden", "true");
  const lane: HTMLElement[] = [];
  for (const { el, top } of rowTops) {
    if (!el.isConnected) continue;
    const kind: MarkKind | null = el.classList.contains("cmp-gloss-broken") ? "glossary" : el.classList.contains("cmp-edited") ? "edited"
      : el.classList.contains("cmp-row-identical") ? "echo" : null;
    if (kind) {
      const m = document.createElement(kind === "glossary" ? "span" : "button");
      m.className = `cmp-gutter-mark cmp-gutter-${kind}`;
      m.textContent = MARKS[kind];
      m.title = t(`compare.gutter.${kind}`);
      m.style.top = `${top}px`;
      if (m instanceof HTMLButtonElement) {
        m.type = "button";
        m.tabIndex = -1;
        m.addEventListener("click", () => {
          if (kind === "edited") { setFilter("edited", false); applyEditedFilter(); levelSoon(); }
          else if (s.walk?.kind !== "echo") void toggleWalk("echo");
        });
      }
      gutter.append(m);
    }
    const marked = original() ? el.classList.contains("cmp-row-identical") : el.classList.contains("cmp-block-changed");
    if (marked && contentHeight > 0) {
      const b = document.createElement("button");
      b.type = "button";
      b.className = `compare-strip-mark ${original() ? "cmp-mark-identical" : "cmp-mark-changed"}`;
      b.style.top = `${Math.min(100, (100 * top) / contentHeight)}%`;
      b.title = t("compare.strip.jump");
      const block = Number(el.dataset.cmpBlock);
      b.addEventListener("click", () => centreRow(block));
      lane.push(b);
    }
  }
  if (gutter.childElementCount) col.append(gutter);
  strip.append(...lane);
  strip.hidden = lane.length === 0;
  $("compare-columns").classList.toggle("cmp-no-strip", lane.length === 0);
}

/** The legend of the marks, filled once. */
function fillLegend(): void {
  const rows = $("compare-legend-rows");
  if (rows.childElementCount) return;
  for (const kind of Object.keys(MARKS) as MarkKind[]) {
    const row = document.createElement("div");
    row.className = "compare-legend-row";
    const cls = kind === "fault" ? "compare-legend-mark compare-chip-problem" : `compare-legend-mark cmp-gutter-mark cmp-gutter-${kind}`;
    row.append(span(cls, MARKS[kind]), span("compare-legend-text", t(`compare.legend.${kind}`)));
    rows.append(row);
  }
}

export function toggleLegend(open = $("compare-legend-pop").hidden): void {
  if (open) fillLegend();
  $("compare-legend-pop").hidden = !open;
  $("compare-legend-btn").setAttribute("aria-expanded", String(open));
}

/** Puts a finding's mark before a chip's value. */
function markChip(c: HTMLElement, kind: MarkKind): void {
  const mark = document.createElement("span");
  mark.className = "compare-chip-mark";
  mark.setAttribute("aria-hidden", "true");
  mark.textContent = MARKS[kind];
  c.prepend(mark, " ");
}

export function renderSummary(): void {
  const bar = $("compare-summary");
  bar.replaceChildren();
  const chip = (value: string, label: string, tone: string, action?: () => void, on = false, title = "") => {
    const c = document.createElement(action ? "button" : "span");
    c.className = `compare-chip ${tone}${action ? " compare-chip-action" : " compare-chip-stat"}${on ? " is-on" : ""}`;
    if (action) c.setAttribute("aria-pressed", String(on));
    if (title) c.title = title;
    const v = document.createElement("span");
    v.className = "compare-chip-value";
    v.textContent = value;
    const l = document.createElement("span");
    l.className = "compare-chip-label";
    l.textContent = label;
    c.append(v, " ", l);
    if (action) c.addEventListener("click", action);
    bar.append(c);
    return c;
  };
  if (original() && figures) {
    const { echo, rows, missing } = figures;
    if (rows) {
      const counted = s.chapters.filter((c) => (c.state === "translated" || c.state === "gaps") && hasRight(c)).length;
      const lead = chip(`${echo} / ${rows}`, t("compare.chip.rowsEcho"), echo ? "compare-chip-attention" : "compare-chip-ok",
        echo ? () => void toggleWalk("echo") : undefined, s.walk?.kind === "echo",
        echo ? t("compare.cross.identicalRows", { count: echo, total: t("compare.cross.identicalRows.total", { count: rows }) }) : t("compare.cross.allTranslated.title", { count: counted }));
      lead.classList.remove("compare-chip-stat");
    } else chip("", t("compare.cross.nothingTranslated"), "");
    lengthChip(chip);
    const count = (state: string) => s.chapters.filter((c) => c.state === state).length;
    const selected = count("unchanged_selected");
    if (selected) markChip(chip(String(selected), t("compare.cross.unchangedSelected"), "", () => void toggleWalk("untranslated"),
      s.walk?.kind === "untranslated", t("compare.cross.unchangedSelected.title", { count: selected })), "untranslated");
    const plain: [number, string, string, MarkKind][] = [
      [count("unchanged_skipped"), "compare.cross.skipped", "", "skipped"],
      [count("unchanged_unknown"), "compare.cross.unchangedUnknown", "", "untranslated"],
      [count("gaps"), "compare.cross.gaps", "compare-chip-problem", "fault"],
      [missing, "compare.cross.missing", "compare-chip-problem", "fault"],
    ];
    for (const [n, key, tone, mark] of plain)
      if (n) markChip(chip(String(n), t(key, { count: n }), tone, undefined, false, t(`${key}.title`, { count: n })), mark);
  }
  if (!original() && tpFigures) {
    const f = tpFigures;
    const share = rewrittenText(f.measure);
    if (share) chip(share, t("compare.chip.wordsRewritten"), "", undefined, false, t("compare.chip.wordsRewritten.title", { pct: share }));
    chip(`${f.changed} / ${f.rows}`, t("compare.chip.paragraphsTouched"), "", f.changed ? () => setFilter("marked") : undefined,
      false, t("compare.paragraphsTouched", { done: f.changed, count: f.rows }));
    lengthChip(chip);
    if (f.unmeasured) chip(String(f.unmeasured), t("compare.chip.tooLong"), "");
    if (f.notAligned) chip(formatNumber(f.notAligned), t("compare.chip.notAligned", { count: f.notAligned }), "", undefined, false, t("compare.chip.notAligned.title", { count: f.notAligned }));
    if (f.notPolished) chip(formatNumber(f.notPolished), t("compare.chip.notPolished", { count: f.notPolished }), "", undefined, false, t("compare.chaptersNotPolished", { count: f.notPolished }));
    if (f.changed && f.most) {
      const most = f.most;
      const jump = document.createElement("button");
      jump.type = "button";
      jump.className = "compare-jump";
      jump.textContent = t("compare.mostChanged", { name: s.chapters[most.index].name, pct: Math.round(most.pct) });
      jump.addEventListener("click", () => void goTo(most.index));
      bar.append(jump);
    }
  }
  glossChip(chip);
  renderGlossPanel();
  const book = bookEditCount();
  const panel = $("compare-quality-panel");
  if (book.blocks) chip(formatNumber(book.blocks), t("compare.chip.edited", { count: book.blocks }), "compare-chip-edited", () => { panel.hidden = !panel.hidden; });
  else panel.hidden = true;
  const ch = s.chapters[s.current];
  const own = ch ? Object.keys(passEdits()[ch.safe_id] ?? {}).length : 0;
  $("compare-edit-count").textContent = t("compare.edit.count", { count: book.blocks,
    chapters: t("compare.edit.count.chapters", { count: book.chapters }) });
  $("compare-revert").hidden = own === 0;
  // Undoing the book is offered unless every edit lies in this chapter.
  $("compare-revert-all").hidden = book.blocks === 0 || (book.chapters <= 1 && own === book.blocks);
  $("compare-quality").hidden = bar.childElementCount === 0;
}

Object.assign(compareHooks, { levelSoon, drawMarks, renderSummary });
