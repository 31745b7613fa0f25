// The chapter panel of the Translate screen (a strip of numbered tiles and a summary card) and the
// chapter picker dialog `chapter-modal`. The choices themselves are chapter-choices.ts.
import { t } from "../shell-api";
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
      title: t("chapterState.translatedPartial.title", { count: ch.unchanged_blocks, total: ch.total_blocks }),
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

function buildBody(): void {
  const body = el("chapter-modal-body");
  if (!body) return;
  const parts: HTMLElement[] = [];
  for (const [key, nameKey] of SECTIONS) {
    const list = chapters.filter((ch) => sectionOf(ch) === key);
    if (!list.length) continue;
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
    parts.push(header);
    const refresh = () => {
      all.disabled = list.every((ch) => isSelected(chapterChoices, ch));
      none.disabled = list.every((ch) => !isSelected(chapterChoices, ch));
    };
    const rows: HTMLElement[] = [];
    let lastPart: string | null = null;
    for (const ch of list) {
      if (key === "body" && ch.part && ch.part !== lastPart) {
        const h = document.createElement("div");
        h.className = "csp-part";
        h.textContent = ch.part;
        parts.push(h);
        lastPart = ch.part;
      }
      const r = row(ch, refresh);
      rows.push(r);
      parts.push(r);
    }
    const setAll = (on: boolean) => {
      for (const ch of list) setTick(chapterChoices, ch, on);
      buildBody();
      changed();
    };
    all.addEventListener("click", () => setAll(true));
    none.addEventListener("click", () => setAll(false));
    refresh();
  }
  body.replaceChildren(...parts);
}

export function openPicker(order: number | null): void {
  const modal = el<HTMLDialogElement>("chapter-modal");
  if (!modal) return;
  buildBody();
  drawSummary();
  if (!modal.open) modal.showModal();
  if (order !== null) {
    const target = el("chapter-modal-body")?.querySelector<HTMLElement>(`.cm-row[data-chapter-order="${order}"]`);
    target?.scrollIntoView({ block: "center" });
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
  modal?.addEventListener("click", (e) => {
    if (e.target === modal) modal.close();
  });
}
