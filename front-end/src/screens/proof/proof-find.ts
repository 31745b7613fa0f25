// Proof & Fix's find and replace over the whole book; the pattern runs in the find worker.
import { confirmDialog, t } from "../../shell-api";
import { chapterBlocks, inertDocument } from "./blocks";
import type { FindOptions, FindReply, FindRequest } from "./find";
import { S, el, proofHooks, toast, type Op } from "./proof-state";
import { applyFocus, moveTo, savePending, send, showChapter } from "./proof-chapter";

// ---- find and replace (the pattern runs in the find worker) ----

const FIND_BUDGET_MS = 2000;
let findSeq = 0;
let findTimer: ReturnType<typeof setTimeout> | 0 = 0;

/** Drops a search under way and its pending run (a new opening). */
export function forgetSearch(): void {
  findSeq++;
  if (findTimer) clearTimeout(findTimer);
}

function findOptions(): FindOptions {
  return {
    query: el<HTMLInputElement>("proof-find-query")!.value,
    matchCase: el<HTMLInputElement>("proof-find-case")!.checked,
    wholeWords: el<HTMLInputElement>("proof-find-word")!.checked && !el<HTMLInputElement>("proof-find-re")!.checked,
    pattern: el<HTMLInputElement>("proof-find-re")!.checked,
  };
}

/** One request to a fresh worker, ended when it answers or when its time budget runs out. */
function askWorker(req: FindRequest): Promise<FindReply | "slow"> {
  return new Promise((resolve) => {
    let w: Worker;
    try {
      w = new Worker(typeof __ORVIK_FIND_WORKER__ === "string" ? __ORVIK_FIND_WORKER__ : "/assets/find-worker.js");
    } catch {
      resolve("slow");
      return;
    }
    const timer = setTimeout(() => {
      w.terminate();
      resolve("slow");
    }, FIND_BUDGET_MS);
    w.onmessage = (ev: MessageEvent<FindReply>) => {
      clearTimeout(timer);
      w.terminate();
      resolve(ev.data);
    };
    w.onerror = () => {
      clearTimeout(timer);
      w.terminate();
      resolve("slow");
    };
    w.postMessage(req);
  });
}

interface FindBlock {
  chapter: number;
  block: number;
  text: string;
  html: string;
  /** The block's HTML parsed in a windowless document; its text nodes are what is searched and replaced. */
  host: HTMLElement;
}

function allBlocks(): FindBlock[] {
  const out: FindBlock[] = [];
  const doc = inertDocument();
  S.chapters.forEach((c, ci) =>
    chapterBlocks(c.source_html).forEach((b, bi) => {
      const host = doc.createElement("div");
      host.innerHTML = b.html;
      out.push({ chapter: ci, block: bi, text: b.text, html: b.html, host });
    }),
  );
  return out;
}

const nodesOf = (blocks: FindBlock[]): string[][] => blocks.map((b) => textNodesOf(b.host).map((n) => n.data));

export async function runSearch(): Promise<void> {
  const o = findOptions();
  const count = el("proof-find-count")!;
  const seq = ++findSeq;
  S.hits = [];
  S.hit = -1;
  el("proof-find-nav")!.textContent = "";
  el<HTMLButtonElement>("proof-find-replace")!.disabled = true;
  if (!o.query) {
    count.textContent = "";
    return;
  }
  const blocks = allBlocks();
  const reply = await askWorker({ kind: "search", id: seq, options: o, nodes: nodesOf(blocks) });
  if (seq !== findSeq) return;
  if (reply === "slow") {
    count.textContent = t("proof.find.tooSlow");
    return;
  }
  if (!reply.ok) {
    count.textContent = t(reply.reason === "badPattern" ? "proof.find.badPattern" : "proof.find.emptyMatch");
    return;
  }
  // One hit per match, as Replace all will make them (a block with two matches is stepped to twice).
  S.hits = (reply.hits ?? []).map((i) => ({ chapter: blocks[i].chapter, block: blocks[i].block }));
  const chapters = new Set(S.hits.map((h) => h.chapter)).size;
  count.textContent = !S.hits.length ? t("proof.find.none") : S.hits.length === 1 ? t("proof.find.one") : t("proof.find.many", { count: S.hits.length,
    chapters: t("proof.find.many.chapters", { count: chapters }) });
  el<HTMLButtonElement>("proof-find-replace")!.disabled = !S.hits.length;
}

export async function stepHit(d: 1 | -1): Promise<void> {
  if (!S.hits.length) return;
  S.hit = (S.hit + d + S.hits.length) % S.hits.length;
  const h = S.hits[S.hit];
  el("proof-find-nav")!.textContent = `${S.hit + 1}/${S.hits.length}`;
  if (h.chapter !== S.current) await moveTo(h.chapter, h.block);
  // The query keeps the focus (Enter steps on); the hit becomes the caret block all the same.
  showBlock(h.block, false);
}

/** Centres block `i` of the chapter on screen, highlights it for 1,200 ms and makes it the caret
 * block, giving it the focus too when `focus`. */
export function showBlock(i: number, focus: boolean): boolean {
  const b = S.snaps[i]?.el;
  if (!b) return false;
  b.scrollIntoView({ block: "center" });
  b.classList.add("proof-flash");
  setTimeout(() => b.classList.remove("proof-flash"), 1200);
  if (focus) b.focus({ preventScroll: true });
  S.caret = i;
  applyFocus();
  return true;
}

function textNodesOf(root: Node): Text[] {
  const out: Text[] = [];
  const w = (root.ownerDocument ?? document).createTreeWalker(root, NodeFilter.SHOW_TEXT);
  while (w.nextNode()) out.push(w.currentNode as Text);
  return out;
}

function preview(a: string, b: string): string {
  let s = 0;
  while (s < a.length && s < b.length && a[s] === b[s]) s++;
  let e = 0;
  while (e < a.length - s && e < b.length - s && a[a.length - 1 - e] === b[b.length - 1 - e]) e++;
  const cut = (x: string) => {
    const from = Math.max(0, s - 34);
    const to = Math.min(x.length, x.length - e + 34);
    return (from > 0 ? "…" : "") + x.slice(from, to) + (to < x.length ? "…" : "");
  };
  return `${cut(a)}\n→ ${cut(b)}`;
}

export async function replaceAll(): Promise<void> {
  const o = findOptions();
  const replacement = el<HTMLInputElement>("proof-find-replacement")!.value;
  if (!o.query || !S.hits.length) return;
  if (!(await savePending())) return;
  const blocks = allBlocks();
  const hosts = blocks.map((b) => b.host);
  const reply = await askWorker({ kind: "replace", id: ++findSeq, options: o, replacement, nodes: nodesOf(blocks) });
  if (reply === "slow" || !reply.ok || !reply.nodes) {
    el("proof-find-count")!.textContent = t(reply === "slow" ? "proof.find.tooSlow" : "proof.find.badPattern");
    return;
  }
  const changed: { b: (typeof blocks)[number]; html: string; oldText: string; newText: string }[] = [];
  hosts.forEach((h, i) => {
    // A block is rewritten when one of its texts changed, not when its HTML merely reads back
    // differently from how the book spells it.
    const texts = textNodesOf(h);
    let touched = false;
    texts.forEach((n, k) => {
      const v = reply.nodes![i][k];
      if (v === undefined || v === n.data) return;
      n.data = v;
      touched = true;
    });
    if (touched) changed.push({ b: blocks[i], html: h.innerHTML, oldText: blocks[i].text, newText: (h.textContent ?? "").trim() });
  });
  if (!changed.length) return;
  // The confirmation counts the matches, not the blocks they stand in.
  let message = t("proof.find.replaceConfirm", { count: reply.count ?? 0, query: o.query, replacement,
    blocks: t("proof.find.replaceConfirm.blocks", { count: changed.length }) });
  message += `\n\n${t("proof.find.forExample")}\n\n${changed.slice(0, 3).map((c) => preview(c.oldText, c.newText)).join("\n\n")}`;
  if (changed.length > 3) message += `\n${t("proof.find.previewMore", { count: changed.length - 3 })}`;
  if (!(await confirmDialog(message, { title: t("proof.find.replaceTitle"), kind: "warning" }))) return;
  const ok = await send(() => {
    const ops: Op[] = [];
    const inverse: Op[] = [];
    for (const c of changed) {
      const id = S.chapters[c.b.chapter].chapter_id;
      const list = chapterBlocks(S.chapters[c.b.chapter].source_html);
      const occurrence = list.slice(0, c.b.block).filter((x) => x.text === c.oldText).length;
      ops.push({ op: "set_block", chapter_id: id, was: c.oldText, occurrence, html: c.html });
      inverse.push({ op: "set_block", chapter_id: id, was: c.newText, occurrence, html: c.b.html });
    }
    return { ops, inverse };
  }, t("proof.find.replaceAll"), { silent: true });
  if (ok) {
    toast(t("proof.find.replaced", { count: changed.length }), false, true);
    showChapter();
    void runSearch();
  }
}

/** Whole words is off while Pattern is on; the pattern example shows then. */
export function patternShown(): void {
  const re = el<HTMLInputElement>("proof-find-re")!.checked;
  el<HTMLInputElement>("proof-find-word")!.disabled = re;
  el("proof-find-word-label")!.title = re ? t("proof.find.wordOffWithPattern") : "";
  el("proof-find-note")!.hidden = !re;
}

export function scheduleSearch(): void {
  if (findTimer) clearTimeout(findTimer);
  patternShown();
  findTimer = setTimeout(() => void runSearch(), 200);
}

Object.assign(proofHooks, { runSearch });
