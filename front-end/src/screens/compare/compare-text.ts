// Pure helpers of Compare & Edit: blocks, the find pattern, case-keeping replacement, the word
// diff, file names and money.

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

export type DiffOp = { kind: "same" | "del" | "ins"; text: string };

/** Word diff by longest common subsequence over white-space-led tokens. */
export function wordDiff(a: string, b: string): { left: DiffOp[]; right: DiffOp[] } {
  const tok = (s: string) => s.match(/\s*\S+/g) ?? [];
  const ta = tok(a), tb = tok(b);
  const key = (x: string) => x.trim();
  const n = ta.length, m = tb.length;
  const L: number[][] = Array.from({ length: n + 1 }, () => new Array<number>(m + 1).fill(0));
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--) L[i][j] = key(ta[i]) === key(tb[j]) ? L[i + 1][j + 1] + 1 : Math.max(L[i + 1][j], L[i][j + 1]);
  const left: DiffOp[] = [], right: DiffOp[] = [];
  let i = 0, j = 0;
  while (i < n && j < m) {
    if (key(ta[i]) === key(tb[j])) {
      left.push({ kind: "same", text: ta[i++] });
      right.push({ kind: "same", text: tb[j++] });
    } else if (L[i + 1][j] >= L[i][j + 1]) left.push({ kind: "del", text: ta[i++] });
    else right.push({ kind: "ins", text: tb[j++] });
  }
  while (i < n) left.push({ kind: "del", text: ta[i++] });
  while (j < m) right.push({ kind: "ins", text: tb[j++] });
  return { left, right };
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

/** Word count as the run facts show it: as is below 1,000, else three significant digits in groups. */
export function approxWords(n: number): string {
  if (n < 1000) return String(n);
  const digits = Math.floor(Math.log10(n)) + 1;
  const r = Math.round(n / 10 ** (digits - 3)) * 10 ** (digits - 3);
  return String(r).replace(/\B(?=(\d{3})+(?!\d))/g, " ");
}

/** Rail width as stored: rounded and kept within 170-520 px. */
export const clampRailWidth = (w: number): number => Math.min(520, Math.max(170, Math.round(w)));
