// Proof & Fix's side panels and dialogs: the review and structure panels with their seams,
// Save as EPUB, the tidy dialog (the structure pass), and the view settings (focus, keys, rail).
import { callCommand, errorText, openModal, t } from "../../shell-api";
import { Channel } from "../../bridge";
import { firstNumber } from "./blocks";
import { CONVERSION_COUNTS } from "../../model/conversion-receipt";
import { clampRailWidth, RAIL_WIDTH_MAX, RAIL_WIDTH_MIN, safeTitle } from "../../model/compare-text";
import { showGripWidth, wireResizeGrip } from "../../shell-ui/resize-grip";
import { S, el, keepChapters, pair, proofHooks, toast, type Reply, type Seam } from "./proof-state";
import { applyFocus, blockOp, collapse, drawRail, drawUndo, findSeams, hideBar, joinChapter, markSeams, moveTo, savePending, startRename } from "./proof-chapter";
import { showBlock } from "./proof-find";

// ---- review and structure panels ----

function card(title: string): HTMLElement {
  const c = document.createElement("section");
  c.className = "proof-card";
  const h = document.createElement("h3");
  h.textContent = title;
  c.append(h);
  return c;
}

function para(text: string, cls = ""): HTMLElement {
  const p = document.createElement("p");
  if (cls) p.className = cls;
  p.textContent = text;
  return p;
}

function button(text: string, onClick: () => void, cls = "btn"): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = cls;
  b.textContent = text;
  b.addEventListener("click", (e) => {
    e.stopPropagation();
    onClick();
  });
  return b;
}

const RECEIPT_COUNTS = ["blocks_discarded", ...CONVERSION_COUNTS];

export function drawPanel(): void {
  const panel = el("proof-panel-body")!;
  panel.hidden = S.mode === "proofread";
  if (S.mode === "proofread") return;
  const cards: HTMLElement[] = [];
  if (S.mode === "review") {
    const receipt = card(t("proof.receipt.lead"));
    const chips: string[] = [];
    for (const n of (S.receipt?.notes as string[] | undefined) ?? []) if (n) chips.push(n);
    for (const k of RECEIPT_COUNTS) {
      const v = Number(S.receipt?.[k] ?? 0);
      if (v > 0) chips.push(t(`proof.receipt.${k}`, { count: v }));
    }
    if (chips.length) {
      for (const c of chips) {
        // The chip's first number in bold.
        const chip = para("", "proof-chip");
        const [before, number, after] = firstNumber(c);
        if (number) {
          const b = document.createElement("strong");
          b.textContent = number;
          chip.append(before, b, after);
        } else chip.textContent = c;
        receipt.append(chip);
      }
      receipt.append(para(t("proof.receipt.kept"), "proof-small"));
    } else receipt.append(para(t("proof.panel.receiptEmpty"), "proof-small"));
    cards.push(receipt);
    const queue = card(t("proof.queue.lead"));
    if (!S.seams.length && !S.joined.length) queue.append(para(t("proof.seams.none")));
    else {
      const done = S.seams.filter((s) => S.dismissed.has(s.key)).length + S.joined.length;
      const total = S.seams.length + S.joined.length;
      queue.append(para(t("proof.queue.progress", { done, total })));
      const bar = document.createElement("progress");
      bar.max = 100;
      bar.value = Math.round((done / total) * 100);
      queue.append(bar);
      for (const s of S.seams) queue.append(seamItem(s));
      for (const j of S.joined) {
        const item = document.createElement("div");
        item.className = "proof-item is-done";
        item.append(para(j.where, "proof-small"), para(j.lower), para(`✓ ${t("proof.queue.joined")}`, "proof-small"));
        queue.append(item);
      }
    }
    cards.push(queue);
  } else {
    const tidy = card(t("proof.tidy.lead"));
    tidy.append(para(t("proof.tidy.body"), "proof-small"));
    const open = button(t("proof.tidy.open"), () => openTidy(), "btn btn-paid");
    open.id = "proof-tidy-open";
    open.disabled = S.tidyRunning;
    tidy.append(open);
    const health = card(t("proof.structure.health"));
    const tiny = S.chapters.map((c, i) => ({ c, i })).filter(({ c }) => c.source_blocks === 1 || c.source_blocks === 2);
    if (!tiny.length) health.append(para(t("proof.structure.healthNone")));
    for (const { c, i } of tiny) {
      const line = document.createElement("div");
      line.className = "proof-item";
      line.addEventListener("click", () => void moveTo(i));
      if (i === 0) {
        line.append(para(t("proof.structure.firstLine", { name: c.name, count: c.source_blocks })));
        if (S.chapters.length === 1) line.append(para(t("proof.structure.firstAlone"), "proof-small"));
        else line.append(button(t("proof.structure.joinNext", { number: 2 }), () => void joinChapter(1)));
      } else {
        line.append(para(t("proof.structure.tinyLine", { name: c.name, count: c.source_blocks })));
        line.append(button(t("proof.structure.joinInto", { number: i }), () => void joinChapter(i)));
      }
      health.append(line);
    }
    cards.push(tidy, health, (() => {
      const how = card(t("proof.structure.splitHowTitle"));
      how.append(para(t("proof.structure.splitHow"), "proof-small"));
      return how;
    })());
  }
  panel.replaceChildren(...cards);
}

function seamItem(s: Seam): HTMLElement {
  const item = document.createElement("div");
  const name = S.chapters[s.chapter]?.name ?? "";
  if (S.dismissed.has(s.key)) {
    item.className = "proof-item is-done";
    item.append(
      para(t("proof.queue.where", { chapter: s.chapter + 1, name, paragraph: s.lower + 1 }), "proof-small"),
      para(s.lowerText),
      para(`✓ ${t("proof.queue.left")}`, "proof-small"),
    );
    return item;
  }
  item.className = "proof-item proof-seam-item";
  item.append(
    para(`${t("proof.queue.whereChapter", { chapter: s.chapter + 1, name })} · ¶ ${s.lower + 1}`, "proof-small"),
    para(s.lowerText),
    para(t("proof.queue.reason"), "proof-small"),
  );
  const join = button(`⤒ ${t("proof.queue.join")}`, () => void joinSeam(s));
  join.title = t("proof.queue.join.title");
  const fine = button(t("proof.queue.fine"), () => void looksFine(s));
  fine.title = t("proof.queue.fine.title");
  fine.classList.add("proof-fine");
  item.append(join, fine);
  item.addEventListener("click", () => void goToSeam(s, item));
  return item;
}

/** An open finding clicked: it alone is current, and its lower paragraph is shown with the caret. */
async function goToSeam(s: Seam, item?: HTMLElement): Promise<boolean> {
  for (const x of el("proof-panel-body")!.querySelectorAll(".proof-item.is-current")) x.classList.remove("is-current");
  item?.classList.add("is-current");
  if (s.chapter !== S.current) await moveTo(s.chapter, s.lower);
  return S.current === s.chapter && showBlock(s.lower, true);
}

async function joinSeam(s: Seam): Promise<void> {
  if (!(await goToSeam(s))) return;
  const where = t("proof.queue.where", { chapter: s.chapter + 1, name: S.chapters[s.chapter]?.name ?? "", paragraph: s.lower + 1 });
  const before = S.undo.length;
  await blockOp("merge", s.lower);
  if (S.undo.length > before) {
    S.joined.push({ key: s.key, where, lower: s.lowerText });
    const mended = S.snaps[s.lower - 1]?.el.textContent ?? "";
    if (S.current === s.chapter && mended.trim()) S.mended.add(collapse(mended));
    markSeams();
    drawPanel();
    drawRail();
  }
}

async function flags(member: "dismiss" | "restore", s: Seam): Promise<boolean> {
  try {
    const reply = await callCommand<Reply>("proof_dismiss_flags", {
      ...pair(),
      payloadJson: JSON.stringify({ [member]: [{ chapter_id: s.chapterId, upper: s.upper, lower: s.lowerText }] }),
    });
    if (!reply || reply.ok !== true) {
      toast(t("proof.queue.failed", { error: reply?.error ?? "unknown" }), true);
      return false;
    }
    S.dismissed = new Set(reply.dismissed ?? []);
  } catch (e) {
    toast(t("proof.queue.failed", { error: errorText(e) }), true);
    return false;
  }
  drawRail();
  drawPanel();
  markSeams();
  return true;
}

async function looksFine(s: Seam): Promise<void> {
  if (!(await flags("dismiss", s))) return;
  S.undo.push({ label: t("proof.undo.fine"), inverse: null, action: () => flags("restore", s) });
  drawUndo();
}

// ---- Save as EPUB ----

let exporting = false;
export async function exportSource(): Promise<void> {
  if (exporting || !S.root || !S.chapters.length) return;
  if (!(await savePending())) return;
  const name = safeTitle(S.title, t("compare.export.untitled"));
  let path: string | null = null;
  try {
    path = await callCommand<string | null>("choose_epub_destination", { fileName: `${name}.epub` });
  } catch {
    path = null;
  }
  if (!path) return;
  exporting = true;
  const b = el<HTMLButtonElement>("proof-export-source")!;
  b.disabled = true;
  toast(t("proof.export.saving"));
  try {
    const reply = await callCommand<Reply>("export_source", { root: S.root, outPath: path });
    if (reply?.ok === true) toast(t("proof.export.saved"));
    else toast(t("proof.export.failed", { error: reply?.error ?? "unknown" }), true);
  } catch (e) {
    toast(t("proof.export.failed", { error: errorText(e) }), true);
  } finally {
    exporting = false;
    b.disabled = false;
  }
}

// ---- the tidy dialog (the structure pass) ----

const MEASURED = "gemini/gemini-3.8-flash";

function openTidy(): void {
  const d = el<HTMLDialogElement>("tidy-dialog");
  if (!d || S.tidyRunning || !S.chapters.length) return;
  const sel = el<HTMLSelectElement>("tidy-model")!;
  sel.replaceChildren();
  const source = el<HTMLSelectElement>("model-select");
  for (const g of source ? [...source.querySelectorAll("optgroup")] : []) {
    const group = document.createElement("optgroup");
    group.label = g.label;
    for (const o of [...g.querySelectorAll("option")]) {
      if (!o.value || o.value.startsWith("__")) continue;
      const opt = document.createElement("option");
      opt.value = o.value;
      const label = o.textContent || o.value;
      opt.textContent = o.value === MEASURED ? t("proof.tidy.measured", { label }) : label;
      group.append(opt);
    }
    if (group.children.length) sel.append(group);
  }
  // A model outside the groups (the custom endpoint's, say) is offered as "Your own".
  const current = source?.value ?? "";
  if (current && ![...sel.options].some((o) => o.value === current)) {
    const group = document.createElement("optgroup");
    group.label = t("translate.model.customTab");
    const opt = document.createElement("option");
    opt.value = current;
    opt.textContent = current.replace(/^custom\//, "");
    group.append(opt);
    sel.append(group);
  }
  const stored = localStorage.getItem("orvik.tidyModel");
  const pick = [stored, MEASURED].find((v) => v && [...sel.options].some((o) => o.value === v && !o.disabled));
  if (pick) sel.value = pick;
  else {
    const first = [...sel.options].find((o) => !o.disabled);
    if (first) sel.value = first.value;
  }
  const list = el("tidy-chapter-list")!;
  list.replaceChildren(
    ...S.chapters
      .filter((c) => !(c.href || c.chapter_id).toLowerCase().includes("colophon"))
      .map((c) => {
        const li = document.createElement("li");
        const label = document.createElement("label");
        label.className = "check-row";
        const box = document.createElement("input");
        box.type = "checkbox";
        box.checked = true;
        box.value = c.chapter_id;
        box.addEventListener("change", tidyEstimate);
        const n = (c.source_html.match(/<(p|h[1-6])[\s>]/gi) ?? []).length;
        box.dataset.paragraphs = String(n);
        label.append(box, ` ${c.name} `, t("proof.tidy.paragraphs", { count: n }));
        li.append(label);
        return li;
      }),
  );
  el("tidy-question")!.hidden = false;
  el("tidy-working")!.hidden = true;
  el<HTMLButtonElement>("tidy-cancel")!.textContent = t("proof.tidy.cancel");
  tidyEstimate();
  openModal(d);
}

export function tidyBoxes(): HTMLInputElement[] {
  return [...el("tidy-chapter-list")!.querySelectorAll<HTMLInputElement>("input[type=checkbox]")];
}

export function tidyEstimate(): void {
  const boxes = tidyBoxes().filter((b) => b.checked);
  const count = boxes.reduce((s, b) => s + Number(b.dataset.paragraphs ?? 0), 0);
  const out = el("tidy-estimate")!;
  out.textContent = !boxes.length ? t("proof.tidy.noChapters") : t("proof.tidy.estimateUnknown", { count });
  el<HTMLButtonElement>("tidy-run")!.disabled = S.tidyRunning || !boxes.length || !el<HTMLSelectElement>("tidy-model")!.value;
}

export async function runTidy(): Promise<void> {
  const model = el<HTMLSelectElement>("tidy-model")!.value;
  const boxes = tidyBoxes();
  const ticked = boxes.filter((b) => b.checked).map((b) => b.value);
  if (!model || !ticked.length || S.tidyRunning) return;
  if (!(await savePending())) return;
  S.tidyRunning = true;
  S.tidyRunId = `tidy-${Date.now()}-${Math.random().toString(16).slice(2)}`;
  el("tidy-question")!.hidden = true;
  el("tidy-working")!.hidden = false;
  el<HTMLButtonElement>("tidy-run")!.disabled = true;
  // The run can be stopped from here: Cancel becomes Stop while it runs.
  el<HTMLButtonElement>("tidy-cancel")!.textContent = t("proof.tidy.stop");
  const phase = el("tidy-working-phase")!;
  const bar = el<HTMLProgressElement>("tidy-working-bar")!;
  phase.textContent = t("proof.tidy.starting");
  bar.max = 100;
  bar.removeAttribute("value");
  let live = true;
  const channel = new Channel<{ phase: string; done: number; total: number }>((m) => {
    if (!live || !m || !m.total) return;
    bar.max = m.total;
    bar.value = m.done;
    phase.textContent = t("proof.tidy.working", { done: m.done, count: m.total });
  });
  await channel.ready;
  try {
    const reply = await callCommand<Reply>("structure_pass", {
      ...pair(),
      model,
      chapterIds: ticked.length === boxes.length ? null : ticked,
      channel,
      runId: S.tidyRunId,
    });
    if (!reply || reply.ok !== true) toast(t("proof.tidy.failed", { error: reply?.error ?? "unknown" }), true);
    else if ((reply.structure?.changed ?? 0) > 0) {
      S.chapters = keepChapters(reply.chapters);
      if (reply.dismissed) S.dismissed = new Set(reply.dismissed);
      S.changed = true;
      S.undo.push({ label: t("proof.tidy.undoLabel"), inverse: [{ op: "undo_structure" }] });
      el("proof-revert-all")!.hidden = false;
      findSeams();
      proofHooks.redrawAll();
      drawUndo();
      const parts = ["joined", "demoted", "promoted", "verse", "listitem", "caption"]
        .filter((k) => (reply.structure?.[k] ?? 0) > 0)
        .map((k) => t(`proof.tidy.part.${k}`, { count: reply.structure?.[k] }));
      toast(parts.length ? t("proof.tidy.done", { parts: parts.join(", ") }) : t("proof.tidy.nothing"), false, true);
    } else toast(t("proof.tidy.nothing"));
    if (reply?.structure_warning) toast(t("proof.tidy.partial", { error: reply.structure_warning }), true);
  } catch (e) {
    toast(t("proof.tidy.failed", { error: errorText(e) }), true);
  } finally {
    live = false;
    S.tidyRunning = false;
    el<HTMLDialogElement>("tidy-dialog")!.close();
    drawPanel();
  }
}

// ---- the view: focus dimming, the keyboard strip, the rail's width, the mode ----

/** Focus: every block dimmed but the one holding the caret. Off at every opening, kept nowhere. */
export function setFocusMode(on: boolean): void {
  S.focus = on;
  const b = el("proof-focus");
  b?.setAttribute("aria-pressed", String(on));
  applyFocus();
}

export function showKeys(on: boolean): void {
  el("proof-keys")!.hidden = !on;
  el("proof-keys-toggle")?.setAttribute("aria-pressed", String(on));
}

export function setRailWidth(w: number): void {
  S.railWidth = clampRailWidth(w);
  el("proof-rail")!.style.inlineSize = `${S.railWidth}px`;
  showGripWidth(el("proof-rail-grip"), S.railWidth);
}

const storeRailWidth = () => void callCommand("ui_pref_set_num", { name: "proofRailWidth", value: S.railWidth }).catch(() => undefined);

export function wireRailGrip(): void {
  wireResizeGrip(el("proof-rail-grip")!, {
    get: () => S.railWidth, min: RAIL_WIDTH_MIN, max: RAIL_WIDTH_MAX, set: setRailWidth, store: storeRailWidth,
  });
}

export function setMode(m: "proofread" | "review" | "structure"): void {
  S.mode = m;
  hideBar();
  for (const x of ["proofread", "review", "structure"]) el(`proof-mode-${x}`)!.setAttribute("aria-selected", String(x === m));
  drawRail();
  drawPanel();
}

/** The rail: a double-click on a row renames its chapter; ↑ and ↓ go to the chapter before and after. */
export function wireRail(): void {
  const list = el("proof-rail-list")!;
  list.addEventListener("dblclick", (e) => {
    const row = (e.target as Element).closest<HTMLElement>("[data-index]");
    if (!row || (e.target as Element).closest("button:not(.proof-rail-name), input")) return;
    e.preventDefault();
    startRename(Number(row.dataset.index));
  });
  list.addEventListener("keydown", (e) => {
    if (e.key !== "ArrowUp" && e.key !== "ArrowDown") return;
    if (e.target instanceof HTMLInputElement || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    void moveTo(S.current + (e.key === "ArrowUp" ? -1 : 1)).then(() =>
      el("proof-rail-list")!.querySelector<HTMLElement>(".is-current .proof-rail-name")?.focus(),
    );
  });
}

Object.assign(proofHooks, { drawPanel });
