// Pure helpers of Compare & Edit: blocks, the find pattern, case-keeping replacement, the word
// diff (markup kept), file names and money.

export const BLOCK_SELECTOR = "p,h1,h2,h3,h4,h5,h6,li,blockquote,figcaption,dt,dd,td,th,pre,div,span[data-orvik-run]";

/** The blocks of a chapter body: matching elements that hold no other matching element. */
export function blocksOf(root: Element): Element[] {
  return Array.from(root.querySelectorAll(BLOCK_SELECTOR)).filter((el) => !el.querySelector(BLOCK_SELECTOR));
}

/** Occurrence of each text: how many earlier entries carry the same text. */
export function occurrences(texts: string[]): number[] {
  const seen = new Map<string, number>();
  return texts.map((tx) => {
    const n = seen.get(tx) ?? 0;
    seen.set(tx, n + 1);
    return n;
  });
}

export const hasLetters = (s: string): boolean => /[\p{L}]/u.test(s);

/** The search pattern: literal, global, Unicode; whole words bounded by no letter/digit/_. */
export function findPattern(query: string, matchCase: boolean, wholeWord: boolean): RegExp | null {
  const q = query.trim();
  if (!q) return null;
  const lit = q.replace(/[.*+?^${}()|[\]\\\/-]/g, "\\$&");
  const flags = matchCase ? "gu" : "giu";
  try {
    return new RegExp(wholeWord ? `(?<![\\p{L}\\p{N}_])${lit}(?![\\p{L}\\p{N}_])` : lit, flags);
  } catch {
    try {
      return new RegExp(wholeWord ? `\\b${lit}\\b` : lit, flags);
    } catch {
      return null;
    }
  }
}

export function countMatches(text: string, re: RegExp): number {
  re.lastIndex = 0;
  let n = 0;
  while (re.exec(text)) {
    n++;
    if (re.lastIndex === 0) break;
  }
  return n;
}

/** The replacement in the case pattern of the match (capitals, capitalised, else as typed). */
export function adaptCase(match: string, replacement: string, matchCase: boolean): string {
  if (matchCase || match.toLowerCase() === match.toUpperCase()) return replacement;
  if (match === match.toUpperCase()) return replacement.toUpperCase();
  const first = match.charAt(0);
  if (first === first.toUpperCase() && match.slice(1) === match.slice(1).toLowerCase())
    return replacement.charAt(0).toUpperCase() + replacement.slice(1);
  return replacement;
}

/** Replaces every match in every text node of `root` on its own (markup is never touched). */
export function replaceInTextNodes(root: Element, re: RegExp, replacement: string, matchCase: boolean): number {
  let n = 0;
  const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes: Text[] = [];
  while (walker.nextNode()) nodes.push(walker.currentNode as Text);
  for (const node of nodes) {
    const before = node.data;
    const after = before.replace(re, (m) => {
      n++;
      return adaptCase(m, replacement, matchCase);
    });
    if (after !== before) node.data = after;
  }
  return n;
}

/** A piece of a block's content with the elements between the block and it (outermost first). */
interface Piece { text?: string; br?: true; atomic?: Element; chain: Element[] }
/** A word: its leading white space and line breaks, its pieces and its comparison key. */
interface Token { lead: Piece[]; pieces: Piece[]; key: string }

const ATOMIC = new Set(["img", "hr", "svg", "video", "audio"]);

/** A block's words in document order. Runs of non-space text form one word even across element
 *  borders; white space and line breaks lead the next word; images and the like are words of
 *  their own, named by their markup. What follows the last word is the tail. */
export function blockTokens(block: Element): { tokens: Token[]; tail: Piece[] } {
  const tokens: Token[] = [];
  let lead: Piece[] = [];
  let cur: Token | null = null;
  const walk = (node: Node, chain: Element[]) => {
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === 3) {
        for (const part of (child as Text).data.match(/\s+|\S+/g) ?? []) {
          if (/^\s/.test(part)) {
            cur = null;
            lead.push({ text: part, chain });
          } else {
            if (!cur) { cur = { lead, pieces: [], key: "" }; tokens.push(cur); lead = []; }
            cur.pieces.push({ text: part, chain });
            cur.key += part;
          }
        }
      } else if (child.nodeType === 1) {
        const el = child as Element;
        const tag = el.localName.toLowerCase();
        if (tag === "br") {
          cur = null;
          lead.push({ br: true, chain });
        } else if (ATOMIC.has(tag)) {
          cur = null;
          tokens.push({ lead, pieces: [{ atomic: el, chain }], key: `\u0000${el.outerHTML}` });
          lead = [];
        } else walk(el, [...chain, el]);
      }
    }
  };
  walk(block, []);
  return { tokens, tail: lead };
}

/** Longest common subsequence over keys: the walk from the start as kept, deleted (left only) and
 *  inserted (right only) entries; on a tie the left entry is deleted first. */
function lcsOrder(a: string[], b: string[]): ("same" | "del" | "ins")[] {
  const n = a.length, m = b.length;
  const L: number[][] = Array.from({ length: n + 1 }, () => new Array<number>(m + 1).fill(0));
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--) L[i][j] = a[i] === b[j] ? L[i + 1][j + 1] + 1 : Math.max(L[i + 1][j], L[i][j + 1]);
  const order: ("same" | "del" | "ins")[] = [];
  let i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) { order.push("same"); i++; j++; }
    else if (L[i + 1][j] >= L[i][j + 1]) { order.push("del"); i++; }
    else { order.push("ins"); j++; }
  }
  while (i < n) { order.push("del"); i++; }
  while (j < m) { order.push("ins"); j++; }
  return order;
}

/** Writes pieces back into a block, copying their elements shallowly and sharing the copies with
 *  the previous piece as far as their chains agree; marked pieces go into del/ins elements. */
class PieceWriter {
  private stack: { orig: Element; copy: Element }[] = [];
  constructor(private root: Element) {}
  write(p: Piece, mark: "del" | "ins" | null): void {
    let k = 0;
    while (k < this.stack.length && k < p.chain.length && this.stack[k].orig === p.chain[k]) k++;
    this.stack.length = k;
    let parent = k ? this.stack[k - 1].copy : this.root;
    for (let i = k; i < p.chain.length; i++) {
      const copy = p.chain[i].cloneNode(false) as Element;
      parent.append(copy);
      this.stack.push({ orig: p.chain[i], copy });
      parent = copy;
    }
    const doc = this.root.ownerDocument;
    const node = p.atomic ? p.atomic.cloneNode(true) : p.br ? doc.createElement("br") : doc.createTextNode(p.text ?? "");
    if (!mark) { parent.append(node); return; }
    const cls = mark === "del" ? "cmp-del" : "cmp-ins";
    const last = parent.lastChild;
    let wrap: Element;
    if (last && last.nodeType === 1 && (last as Element).localName === mark && (last as Element).classList.contains(cls)) wrap = last as Element;
    else {
      wrap = doc.createElement(mark);
      wrap.className = cls;
      parent.append(wrap);
    }
    wrap.append(node);
  }
}

/** Marks the word differences of two blocks in place: removed words of `left` in del.cmp-del,
 *  added words of `right` in ins.cmp-ins; inline markup is kept around every word. */
export function diffBlocks(left: Element, right: Element): void {
  const a = blockTokens(left), b = blockTokens(right);
  const order = lcsOrder(a.tokens.map((t) => t.key), b.tokens.map((t) => t.key));
  const wl = new PieceWriter(left), wr = new PieceWriter(right);
  left.replaceChildren();
  right.replaceChildren();
  let i = 0, j = 0;
  const put = (w: PieceWriter, t: Token, mark: "del" | "ins" | null) => {
    for (const p of t.lead) w.write(p, null);
    for (const p of t.pieces) w.write(p, mark);
  };
  for (const op of order) {
    if (op === "same") { put(wl, a.tokens[i++], null); put(wr, b.tokens[j++], null); }
    else if (op === "del") put(wl, a.tokens[i++], "del");
    else put(wr, b.tokens[j++], "ins");
  }
  for (const p of a.tail) wl.write(p, null);
  for (const p of b.tail) wr.write(p, null);
}

/** The default name of an exported or built file, from the book's title. */
export function safeTitle(title: string | null | undefined, untitled: string): string {
  const base = (title ?? "").trim() || untitled;
  return base.replace(/[\/\\:*?"<>|]/g, "-").slice(0, 90).trim();
}

/** "<$0.01" below a cent, else "$" and two decimals. */
export function paidMoney(usd: number): string {
  return usd < 0.01 ? "<$0.01" : `$${usd.toFixed(2)}`;
}

/** Word count as the run facts show it: as is below 1,000, else rounded to three significant digits. */
export function approxWords(n: number): number {
  if (n < 1000) return n;
  const digits = Math.floor(Math.log10(n)) + 1;
  return Math.round(n / 10 ** (digits - 3)) * 10 ** (digits - 3);
}

/** Rail width as stored: rounded and kept within 170-520 px. */
export const RAIL_WIDTH_MIN = 170;
export const RAIL_WIDTH_MAX = 520;
export const clampRailWidth = (w: number): number => Math.min(RAIL_WIDTH_MAX, Math.max(RAIL_WIDTH_MIN, Math.round(w)));

/** How much longer or shorter a text came out: n = round(100 × |new − base| ÷ base), the chip's value
 *  ("0%", "−n%", "+n%") and which of the three texts says it; null when the base is 0. */
export function lengthChange(base: number, now: number): { pct: number; value: string; kind: "same" | "shorter" | "longer" } | null {
  if (base <= 0) return null;
  const pct = Math.round((100 * Math.abs(now - base)) / base);
  if (pct === 0) return { pct, value: "0%", kind: "same" };
  return now < base ? { pct, value: `\u2212${pct}%`, kind: "shorter" } : { pct, value: `+${pct}%`, kind: "longer" };
}

/** How far a polish rewrote its translation, as the engine measured it row by row: the words it
 *  kept, the words measured on each side and the words of the rows too long to measure. */
export interface RewriteMeasure {
  kept: number; measured_base: number; measured_polished: number;
  unmeasured_base: number; unmeasured_polished: number;
}

export const emptyMeasure = (): RewriteMeasure =>
  ({ kept: 0, measured_base: 0, measured_polished: 0, unmeasured_base: 0, unmeasured_polished: 0 });

export function addMeasure(into: RewriteMeasure, m: RewriteMeasure): void {
  into.kept += m.kept;
  into.measured_base += m.measured_base;
  into.measured_polished += m.measured_polished;
  into.unmeasured_base += m.unmeasured_base;
  into.unmeasured_polished += m.unmeasured_polished;
}

/** One minus the Dice similarity of the two word sequences, in per cent (0 with no words). */
export function rewrittenPct(m: RewriteMeasure): number {
  const both = m.measured_base + m.measured_polished;
  return both ? (100 * (both - 2 * m.kept)) / both : 0;
}

/** Whether the rows too long to measure leave the measure meaningful (under 10% of the words). */
export function measurable(m: RewriteMeasure): boolean {
  const far = m.unmeasured_base + m.unmeasured_polished;
  if (!far) return true;
  return far < 0.1 * (m.measured_base + m.measured_polished + far);
}

/** The rewritten share as shown: "" when it cannot be told, "<1%" below half a per cent, else the
 *  rounded per cent. */
export function rewrittenText(m: RewriteMeasure): string {
  if (!measurable(m) || m.measured_base + m.measured_polished === 0) return "";
  const pct = rewrittenPct(m);
  if (pct > 0 && pct < 0.5) return "<1%";
  return `${Math.round(pct)}%`;
}

/** Where the other column goes when one scrolls to `y`: find the last row whose top is at or above
 *  it, take the fraction of the way to the next row's top (or the content's end), and go the same
 *  fraction between the other column's two tops. Tops are ascending; both lists pair row by row. */
export function alignedScroll(y: number, from: number[], to: number[], fromEnd: number, toEnd: number): number {
  let lo = 0, hi = from.length - 1, k = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (from[mid] <= y) { k = mid; lo = mid + 1; } else hi = mid - 1;
  }
  const a0 = k < 0 ? 0 : from[k], a1 = k + 1 < from.length ? from[k + 1] : fromEnd;
  const b0 = k < 0 ? 0 : to[k], b1 = k + 1 < to.length ? to[k + 1] : toEnd;
  const frac = a1 > a0 ? Math.min(1, (y - a0) / (a1 - a0)) : 0;
  return b0 + frac * (b1 - b0);
}
