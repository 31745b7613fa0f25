// Find and replace over a book's blocks: the expression the options make, and the search and
// replacement that run in the find worker (a user's pattern never runs on the page's thread).

export interface FindOptions {
  query: string;
  matchCase: boolean;
  wholeWords: boolean;
  pattern: boolean;
}

export type Compiled = { ok: true; re: RegExp } | { ok: false; reason: "badPattern" | "emptyMatch" };

const SPECIAL = /[.*+?^${}()|[\]\\/]/g;

/** The expression of the options; a pattern that matches the empty text is refused. */
export function compile(o: FindOptions): Compiled {
  let source = o.pattern ? o.query : o.query.replace(SPECIAL, "\\$&");
  if (o.wholeWords && !o.pattern) source = `(^|[^\\p{L}\\p{N}])${source}(?![\\p{L}\\p{N}])`;
  const flags = "g" + (o.matchCase ? "" : "i") + (o.pattern ? "" : "u");
  let re: RegExp;
  try {
    re = new RegExp(source, flags);
  } catch {
    return { ok: false, reason: "badPattern" };
  }
  if (o.pattern && new RegExp(source, flags.replace("g", "")).test("")) return { ok: false, reason: "emptyMatch" };
  return { ok: true, re };
}

/** One match as Replace all makes it: within one text node of its block. */
export interface NodeMatch {
  node: number;
  /** Where the replaced text begins and ends in the node (with Whole words, after the boundary character). */
  start: number;
  end: number;
  /** What takes its place. */
  text: string;
}

function replacementFor(m: RegExpExecArray, o: FindOptions, replacement: string): string {
  if (!o.pattern) return replacement;
  return replacement.replace(/\$(\d{1,2}|\$|&)/g, (all, g: string) => {
    if (g === "$") return "$";
    if (g === "&") return m[0];
    const v = m[Number(g)];
    return Number(g) === 0 || Number(g) >= m.length || v === undefined ? all : v;
  });
}

/**
 * The matches in one block, given as its text nodes in order. The expression runs over the
 * block's whole text, so anchors, boundaries and look-arounds see the neighbouring nodes; a match
 * that crosses a node's edge (an inline element's edge) is not one, because Replace all could not
 * make it. Search and Replace all both count these, so their counts agree.
 */
export function blockMatches(re: RegExp, o: FindOptions, nodes: readonly string[], replacement = ""): NodeMatch[] {
  const text = nodes.join("");
  const ends: number[] = [];
  let at = 0;
  for (const n of nodes) ends.push((at += n.length));
  const out: NodeMatch[] = [];
  re.lastIndex = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m[0].length === 0) {
      re.lastIndex++;
      continue;
    }
    const start = m.index + (o.wholeWords && !o.pattern ? (m[1] ?? "").length : 0);
    const end = m.index + m[0].length;
    const node = ends.findIndex((e) => start < e);
    if (node < 0 || end > ends[node]) continue;
    const base = node === 0 ? 0 : ends[node - 1];
    out.push({ node, start: start - base, end: end - base, text: replacementFor(m, o, replacement) });
  }
  return out;
}

/** The block's text nodes with the matches replaced. */
export function replaceInBlock(nodes: readonly string[], matches: readonly NodeMatch[]): string[] {
  const out = [...nodes];
  for (let i = matches.length - 1; i >= 0; i--) {
    const m = matches[i];
    out[m.node] = out[m.node].slice(0, m.start) + m.text + out[m.node].slice(m.end);
  }
  return out;
}

// ---- messages between the page and the worker ----

// Both requests carry every block as its text nodes. A search answers one entry per match (the
// block's index, repeated for a block with several); a replacement answers the new text nodes and
// the number of matches replaced: the same matches, so the same count.
export type FindRequest =
  | { kind: "search"; id: number; options: FindOptions; nodes: string[][] }
  | { kind: "replace"; id: number; options: FindOptions; replacement: string; nodes: string[][] };

export type FindReply =
  | { id: number; ok: true; hits?: number[]; nodes?: string[][]; count?: number }
  | { id: number; ok: false; reason: "badPattern" | "emptyMatch" };

export function answer(req: FindRequest): FindReply {
  const c = compile(req.options);
  if (!c.ok) return { id: req.id, ok: false, reason: c.reason };
  if (req.kind === "search") {
    const hits: number[] = [];
    req.nodes.forEach((block, i) => hits.push(...blockMatches(c.re, req.options, block).map(() => i)));
    return { id: req.id, ok: true, hits, count: hits.length };
  }
  let count = 0;
  const nodes = req.nodes.map((block) => {
    const matches = blockMatches(c.re, req.options, block, req.replacement);
    count += matches.length;
    return replaceInBlock(block, matches);
  });
  return { id: req.id, ok: true, nodes, count };
}
