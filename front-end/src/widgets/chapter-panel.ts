// The chapter panel of the Translate screen (a strip of numbered tiles and a summary card) and the
// chapter picker dialog `chapter-modal`. The choices themselves are chapter-choices.ts.
import { t } from "../i18n/i18n";
import {
  chapterTitle,
  isDiscarding,
  isMarked,
  isRetranslationMode,
  isSelected,
  newChoices,
  reasonLabel,
  setMarked,
  setTick,
  summaryText,
  toBeTranslated,
  UNCHANGED_STATES,
  type ChapterRecord,
} from "../model/chapter-choices";

export const chapterChoices = newChoices();
let chapters: ChapterRecord[] = [];
let modalWired = false;
/** Called after every change of a choice (the estimate listens here). */
export const choiceListeners: Array<() => void> = [];
/** The cost part of the picker's summary line (" · ≈ $2.17"), set by the cost figures. */
let chapterCost: () => string = () => "";
export function setChapterCostText(fn: () => string): void {
  chapterCost = fn;
}

const el = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;
const MAX_TILES = 72;

export function hideChapterPanel(): void {
  const p = el("chapter-selection-panel");
  if (p) p.hidden = true;
  const m = el<HTMLDialogElement>("chapter-modal");
  if (m?.open) m.close();
}

export function drawChapterPanel(list: ChapterRecord[], owner: string | null): void {
  chapters = list;
  const panel = el("chapter-selection-panel");
  if (!panel) return;
  if (list.length <= 1) {
    panel.hidden = true;
    return;
  }
  panel.hidden = false;
  chapterChoices.owner = owner;
  wireModal();
  drawSummary();
  drawStrip();
}

function drawSummary(): void {
  const sub = el("chapter-chip-sub");
  if (sub) sub.textContent = summaryText(chapterChoices, chapters, t);
  const modalSub = el("chapter-modal-sub");
  // A book translated before reads "Re-translating …" or "Nothing to translate …", a whole
  // sentence of its own that "Translating …" would only repeat.
  const summary = summaryText(chapterChoices, chapters, t);
  if (modalSub)
    modalSub.textContent = isRetranslationMode(chapters) ? `${summary}${chapterCost()}` : t("chapterModal.translating", { summary, cost: chapterCost() });
}

function tileTooltip(i: number, ch: ChapterRecord): string {
  let tip = `${i + 1}. ${ch.label}`;
  if (isSelected(chapterChoices, ch)) {
    if (ch.words) tip += " · " + t("chapterModal.words", { count: ch.words });
  } else {
    tip += " · " + reasonLabel(ch.skip_reason, t).text;
  }
  return tip;
}

function drawStrip(): void {
  const strip = el("chapter-strip");
  if (!strip) return;
  const tiles: HTMLElement[] = [];
  const shown = chapters.length > MAX_TILES ? MAX_TILES - 1 : chapters.length;
  for (let i = 0; i < shown; i++) {
    const ch = chapters[i];
    const tile = document.createElement("span");
    const state = toBeTranslated(chapterChoices, ch) ? "cs-on" : isSelected(chapterChoices, ch) ? "cs-reused" : "cs-skip";
    tile.className = `chapter-strip-tile ${state}`;
    tile.textContent = String(i + 1);
    tile.title = tileTooltip(i, ch);
    tile.dataset.chapterOrder = String(ch.order);
    tile.addEventListener("click", () => openPicker(ch.order));
    tiles.push(tile);
  }
  if (chapters.length > MAX_TILES) {
    const more = document.createElement("span");
    more.className = "chapter-strip-tile cs-more";
    more.textContent = t("chapterStrip.more", { count: chapters.length - shown });
    more.addEventListener("click", () => openPicker(null));
    tiles.push(more);
  }
  strip.replaceChildren(...tiles);
}

function changed(): void {
  drawSummary();
  drawStrip();
  for (const f of choiceListeners) f();
}

const SECTIONS: ReadonlyArray<[string, string]> = [
  ["front", "section.frontMatter"],
  ["body", "section.mainContent"],
  ["back", "section.backMatter"],
];
const sectionOf = (ch: ChapterRecord): string => (ch.section === "front" || ch.section === "back" ? ch.section : "body");

function stateLabel(ch: ChapterRecord): { cls: string; text: string; title: string } {
  if (isDiscarding(chapterChoices, ch))
    return { cls: "cm-state-discard", text: t("chapterState.discarding"), title: t("chapterState.discarding.title") };
  const s = ch.prior_state ?? "";
  const simple: Record<string, string> = {
    missing: "missing",
    unchanged_selected: "unchangedSelected",
    unchanged_skipped: "unchangedSkipped",
    unchanged_unknown: "unchangedUnknown",
    no_text: "noText",
    unknown: "unknown",
    gaps: "gaps",
  };
  if (simple[s]) {
    const vars = s === "unchanged_selected" ? { count: ch.total_blocks ?? 0 } : undefined;
    return { cls: `cm-state-${s}`, text: t(`chapterState.${simple[s]}`), title: t(`chapterState.${simple[s]}.title`, vars) };
  }
  if (ch.unchanged_blocks && ch.total_blocks)
    return {
      cls: `cm-state-${s}`,
      text: t("chapterState.translatedPartial", { count: ch.unchanged_blocks }),
      title: t("chapterState.translatedPartial.title", { done: ch.unchanged_blocks, count: ch.total_blocks }),
    };
  return { cls: `cm-state-${s}`, text: t("chapterState.translated"), title: t("chapterState.translated.title") };
}

function row(ch: ChapterRecord, refreshSection: () => void): HTMLElement {
  const label = document.createElement("label");
  label.className = "cm-row";
  label.dataset.chapterOrder = String(ch.order);
  const box = document.createElement("input");
  box.type = "checkbox";
  box.checked = isSelected(chapterChoices, ch);
  const title = document.createElement("span");
  title.className = "cm-title";
  const shownTitle = chapterTitle(ch, t);
  title.textContent = shownTitle;
  // One line: a title too long for it ends in an ellipsis, and the whole of it is its tooltip.
  title.title = shownTitle;
  const main = document.createElement("span");
  main.className = "cm-main";
  main.append(title);
  if (ch.preview) {
    const ex = document.createElement("span");
    ex.className = "cm-ex";
    ex.textContent = ch.preview;
    main.append(ex);
  }
  const right = document.createElement("span");
  right.className = "cm-right";
  const drawRight = () => {
    right.replaceChildren();
    if (ch.prior_state) {
      const st = stateLabel(ch);
      const chip = document.createElement("span");
      chip.className = `cm-state ${st.cls}`;
      chip.textContent = st.text;
      chip.title = st.title;
      right.append(chip);
      const unchanged = UNCHANGED_STATES.has(ch.prior_state);
      if (!(ch.prior_state === "missing" || ch.prior_state === "no_text" || (unchanged && isSelected(chapterChoices, ch)))) {
        const redo = document.createElement("label");
        const marked = isMarked(chapterChoices, ch);
        redo.className = marked ? "cm-redo cm-redo-on" : "cm-redo";
        const rb = document.createElement("input");
        rb.type = "checkbox";
        rb.checked = marked;
        redo.title = marked
          ? t("chapterRedo.on.title")
          : ch.prior_state === "translated" || ch.prior_state === "gaps"
            ? t("chapterRedo.off.replace.title")
            : t("chapterRedo.off.title");
        redo.append(rb, document.createTextNode(t("chapterRedo.label")));
        redo.addEventListener("click", (e) => e.stopPropagation());
        rb.addEventListener("change", () => {
          setMarked(chapterChoices, ch, rb.checked);
          drawRight();
          changed();
        });
        right.append(redo);
      }
    } else {
      if (ch.default_skip) {
        const r = reasonLabel(ch.skip_reason, t).text;
        if (!shownTitle.toLowerCase().includes(r.toLowerCase())) {
          const reason = document.createElement("span");
          reason.className = "cm-reason";
          reason.textContent = r;
          right.append(reason);
        }
      }
      if ((ch.words ?? 0) > 0) {
        const wc = document.createElement("span");
        wc.className = "cm-wc";
        wc.textContent = t("chapterModal.words", { count: ch.words });
        right.append(wc);
      }
    }
  };
  drawRight();
  label.classList.toggle("cm-off", !box.checked);
  box.addEventListener("change", () => {
    setTick(chapterChoices, ch, box.checked);
    if (ch.prior_state && UNCHANGED_STATES.has(ch.prior_state)) setMarked(chapterChoices, ch, box.checked);
    label.classList.toggle("cm-off", !box.checked);
    drawRight();
    refreshSection();
    changed();
  });
  label.append(box, main, right);
  return label;
}

// ---- the picker's list ----
//
// A book may have thousands of chapters, so the picker draws only the rows in view and a few on
// either side: the body holds a canvas as tall as all rows together, the section headers (at most
// three, always drawn) and one list per section, in which each drawn row sits at its own offset.
// Every row has the height of its kind (with or without an excerpt, with or without the part
// heading above it), measured once per opening from sample rows. The focused row stays drawn
// while it is out of view; Tab, the arrow keys, Page Up/Down, Home and End move through the
// rows, and each row tells assistive technology its place in its section (aria-posinset/setsize).

interface SectionView {
  key: string;
  list: ChapterRecord[];
  top: number;
  header: HTMLElement;
  rows: HTMLElement;
  refresh: () => void;
}

interface Slot {
  ch: ChapterRecord;
  section: SectionView;
  /** Place in its section, from 1. */
  pos: number;
  /** Offset in the canvas, and height. */
  top: number;
  height: number;
  /** The part heading drawn above the row, when it opens a part. */
  part: string | null;
}

interface Heights {
  plain: number;
  excerpt: number;
  part: number;
  header: number;
}

/** Rows drawn beyond the view on either side, so Tab and a short scroll find them already there. */
const OVERSCAN = 12;

const picker = {
  sections: [] as SectionView[],
  slots: [] as Slot[],
  drawn: new Map<number, HTMLElement>(),
  canvas: null as HTMLElement | null,
  pending: 0,
};

function sectionHeader(key: string, nameKey: string, list: ChapterRecord[]): { header: HTMLElement; refresh: () => void } {
  const header = document.createElement("div");
  header.className = "csp-section";
  const name = document.createElement("span");
  name.className = "csp-section-name";
  name.textContent = `${t(nameKey)} · ${list.length}`;
  const all = document.createElement("button");
  all.type = "button";
  all.className = "btn btn-small";
  all.textContent = t("chapterModal.translateAll");
  const none = document.createElement("button");
  none.type = "button";
  none.className = "btn btn-small";
  none.textContent = t("chapterModal.skipAll");
  header.append(name, all, none);
  header.dataset.section = key;
  const refresh = () => {
    let on = 0;
    for (const ch of list) if (isSelected(chapterChoices, ch)) on++;
    all.disabled = on === list.length;
    none.disabled = on === 0;
  };
  const setAll = (on: boolean) => {
    for (const ch of list) setTick(chapterChoices, ch, on);
    redrawRows();
    changed();
  };
  all.addEventListener("click", () => setAll(true));
  none.addEventListener("click", () => setAll(false));
  return { header, refresh };
}

function partHeading(text: string): HTMLElement {
  const h = document.createElement("div");
  h.className = "csp-part";
  h.textContent = text;
  return h;
}

/** The heights of each kind of item, from samples laid out in the body. */
function measure(body: HTMLElement): Heights {
  const probe = document.createElement("div");
  probe.className = "cm-canvas cm-probe";
  probe.setAttribute("aria-hidden", "true");
  // Each kind of row with and without a state chip and its Re-translate tick: the taller counts.
  const sample = (preview: string | null, prior: string | null): HTMLElement => {
    const item = document.createElement("div");
    item.className = "cm-item";
    item.append(row({ ids: ["\u0000probe"], order: -1, label: "Probe", words: 1, preview, prior_state: prior }, () => undefined));
    return item;
  };
  const samples = [sample(null, null), sample(null, "translated"), sample("Probe", null), sample("Probe", "translated")];
  const part = partHeading("Probe");
  const { header } = sectionHeader("probe", "section.mainContent", []);
  probe.append(...samples, part, header);
  body.append(probe);
  const h = (e: HTMLElement) => e.getBoundingClientRect().height;
  const heights = {
    plain: Math.max(h(samples[0]), h(samples[1])),
    excerpt: Math.max(h(samples[2]), h(samples[3])),
    part: h(part),
    header: h(header),
  };
  probe.remove();
  return heights;
}

/** Lays the rows out: every section's header and list, every row's offset. */
function layOut(body: HTMLElement): void {
  const heights = measure(body);
  const canvas = document.createElement("div");
  canvas.className = "cm-canvas";
  picker.sections = [];
  picker.slots = [];
  picker.drawn.clear();
  let y = 0;
  for (const [key, nameKey] of SECTIONS) {
    const list = chapters.filter((ch) => sectionOf(ch) === key);
    if (!list.length) continue;
    const { header, refresh } = sectionHeader(key, nameKey, list);
    header.style.top = `${y}px`;
    y += heights.header;
    const rows = document.createElement("div");
    rows.className = "cm-list";
    rows.setAttribute("role", "list");
    rows.setAttribute("aria-label", t(nameKey));
    rows.style.top = `${y}px`;
    const section: SectionView = { key, list, top: y, header, rows, refresh };
    let lastPart: string | null = null;
    list.forEach((ch, i) => {
      let part: string | null = null;
      if (key === "body" && ch.part && ch.part !== lastPart) {
        part = ch.part;
        lastPart = ch.part;
      }
      const height = (ch.preview ? heights.excerpt : heights.plain) + (part !== null ? heights.part : 0);
      picker.slots.push({ ch, section, pos: i + 1, top: y, height, part });
      y += height;
    });
    rows.style.height = `${y - section.top}px`;
    canvas.append(header, rows);
    picker.sections.push(section);
    refresh();
  }
  canvas.style.height = `${y}px`;
  picker.canvas = canvas;
  body.replaceChildren(canvas);
}

function drawSlot(index: number): HTMLElement {
  const slot = picker.slots[index];
  const item = document.createElement("div");
  item.className = "cm-item";
  item.setAttribute("role", "listitem");
  item.setAttribute("aria-posinset", String(slot.pos));
  item.setAttribute("aria-setsize", String(slot.section.list.length));
  item.dataset.slot = String(index);
  item.style.top = `${slot.top - slot.section.top}px`;
  item.style.height = `${slot.height}px`;
  if (slot.part !== null) item.append(partHeading(slot.part));
  item.append(row(slot.ch, slot.section.refresh));
  return item;
}

/** The first slot whose bottom lies below `y`. */
function slotAt(y: number): number {
  let lo = 0;
  let hi = picker.slots.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const s = picker.slots[mid];
    if (s.top + s.height <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Draws the rows in view (and OVERSCAN on either side) and drops the others, the focused one aside. */
function drawWindow(): void {
  const body = el("chapter-modal-body");
  const canvas = picker.canvas;
  if (!body || !canvas || !canvas.isConnected || picker.slots.length === 0) return;
  const offset = canvas.offsetTop;
  const first = Math.max(0, slotAt(body.scrollTop - offset) - OVERSCAN);
  const last = Math.min(picker.slots.length - 1, slotAt(body.scrollTop - offset + body.clientHeight) + OVERSCAN);
  const focused = document.activeElement;
  for (const [i, node] of picker.drawn)
    if ((i < first || i > last) && !(focused && node.contains(focused))) {
      node.remove();
      picker.drawn.delete(i);
    }
  for (let i = first; i <= last; i++) {
    if (picker.drawn.has(i)) continue;
    const node = drawSlot(i);
    // In index order within its section's list, so reading and Tab order follow the book.
    const list = picker.slots[i].section.rows;
    let before: HTMLElement | null = null;
    for (const child of list.children as HTMLCollectionOf<HTMLElement>)
      if (Number(child.dataset.slot) > i) {
        before = child;
        break;
      }
    list.insertBefore(node, before);
    picker.drawn.set(i, node);
  }
}

function scheduleWindow(): void {
  if (picker.pending) return;
  picker.pending = requestAnimationFrame(() => {
    picker.pending = 0;
    drawWindow();
  });
}

/** Draws every drawn row again from the choices (after a change that touches many rows). */
function redrawRows(): void {
  for (const node of picker.drawn.values()) node.remove();
  picker.drawn.clear();
  for (const s of picker.sections) s.refresh();
  drawWindow();
}

function buildBody(): void {
  const body = el("chapter-modal-body");
  if (!body) return;
  layOut(body);
  drawWindow();
}

/** Scrolls so that slot `index` is in view (`center`: in the middle) and draws it. */
function bringIntoView(index: number, center: boolean): void {
  const body = el("chapter-modal-body");
  const slot = picker.slots[index];
  if (!body || !slot || !picker.canvas) return;
  const top = picker.canvas.offsetTop + slot.top;
  if (center) body.scrollTop = top + slot.height / 2 - body.clientHeight / 2;
  else if (top < body.scrollTop) body.scrollTop = top;
  else if (top + slot.height > body.scrollTop + body.clientHeight) body.scrollTop = top + slot.height - body.clientHeight;
  drawWindow();
}

function focusSlot(index: number): void {
  const i = Math.max(0, Math.min(picker.slots.length - 1, index));
  bringIntoView(i, false);
  picker.drawn.get(i)?.querySelector<HTMLInputElement>(".cm-row > input[type=checkbox]")?.focus();
}

/** Arrow keys, Page Up/Down, Home and End on a row's tick move to another row. */
function onListKey(e: KeyboardEvent): void {
  const box = e.target as HTMLElement;
  if (!(box instanceof HTMLInputElement) || !box.parentElement?.classList.contains("cm-row")) return;
  const item = box.closest<HTMLElement>(".cm-item");
  const body = el("chapter-modal-body");
  if (!item || !body) return;
  const at = Number(item.dataset.slot);
  const page = Math.max(1, Math.floor(body.clientHeight / (picker.slots[at]?.height || 1)) - 1);
  const moves: Record<string, number> = {
    ArrowDown: at + 1,
    ArrowUp: at - 1,
    PageDown: at + page,
    PageUp: at - page,
    Home: 0,
    End: picker.slots.length - 1,
  };
  const to = moves[e.key];
  if (to === undefined || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
  e.preventDefault();
  focusSlot(to);
}

export function openPicker(order: number | null): void {
  const modal = el<HTMLDialogElement>("chapter-modal");
  if (!modal) return;
  // Open first, so the rows are measured as they are laid out.
  if (!modal.open) modal.showModal();
  const body = el("chapter-modal-body");
  if (body) body.scrollTop = 0;
  buildBody();
  drawSummary();
  if (order !== null) {
    const index = picker.slots.findIndex((s) => s.ch.order === order);
    if (index >= 0) bringIntoView(index, true);
  }
}

function wireModal(): void {
  if (modalWired) return;
  modalWired = true;
  const modal = el<HTMLDialogElement>("chapter-modal");
  el("chapter-summary-card")?.addEventListener("click", () => openPicker(null));
  el("chapter-modal-done")?.addEventListener("click", () => modal?.close());
  el("chapter-modal-close")?.addEventListener("click", () => modal?.close());
  el("chapter-modal-reset")?.addEventListener("click", () => {
    chapterChoices.overrides.clear();
    chapterChoices.retranslate.clear();
    buildBody();
    changed();
  });
  const body = el("chapter-modal-body");
  body?.addEventListener("scroll", scheduleWindow, { passive: true });
  body?.addEventListener("keydown", onListKey);
  // Tab reaches rows faster than frames come: the rows around the focused one are drawn at once,
  // so the next Tab finds its row there.
  body?.addEventListener("focusin", (e) => {
    const item = (e.target as HTMLElement).closest<HTMLElement>(".cm-item");
    if (item) bringIntoView(Number(item.dataset.slot), false);
  });
  if (body && typeof ResizeObserver !== "undefined") new ResizeObserver(scheduleWindow).observe(body);
  modal?.addEventListener("click", (e) => {
    if (e.target === modal) modal.close();
  });
}
