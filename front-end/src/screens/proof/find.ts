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

/** Indices of the texts the expression matches. */
export function searchTexts(re: RegExp, texts: readonly string[]): number[] {
  const hits: number[] = [];
  texts.forEach((text, i) => {
    re.lastIndex = 0;
    if (re.test(text)) hits.push(i);
  });
  return hits;
}

/** Every match in each text replaced; without Pattern a "$" stands for itself; with Whole words
 * the boundary character the expression took is put back in front. Also the number of matches. */
export function replaceTexts(re: RegExp, o: FindOptions, texts: readonly string[], replacement: string): { out: string[]; count: number } {
  let count = 0;
  const out = texts.map((text) => {
    re.lastIndex = 0;
    return text.replace(re, (...m: unknown[]) => {
      count++;
      if (o.pattern) {
        const groups = m.slice(1, -2) as (string | undefined)[];
        return replacement.replace(/\$(\d{1,2}|\$|&)/g, (all, g: string) => {
          if (g === "$") return "$";
          if (g === "&") return String(m[0]);
          const v = groups[Number(g) - 1];
          return v === undefined ? all : v;
        });
      }
      const boundary = o.wholeWords ? String(m[1] ?? "") : "";
      return boundary + replacement;
    });
  });
  return { out, count };
}

// ---- messages between the page and the worker ----

export type FindRequest =
  | { kind: "search"; id: number; options: FindOptions; texts: string[] }
  | { kind: "replace"; id: number; options: FindOptions; replacement: string; nodes: string[][] };

export type FindReply =
  | { id: number; ok: true; hits?: number[]; nodes?: string[][]; count?: number }
  | { id: number; ok: false; reason: "badPattern" | "emptyMatch" };

export function answer(req: FindRequest): FindReply {
  const c = compile(req.options);
  if (!c.ok) return { id: req.id, ok: false, reason: c.reason };
  if (req.kind === "search") return { id: req.id, ok: true, hits: searchTexts(c.re, req.texts) };
  let count = 0;
  const nodes = req.nodes.map((block) => {
    const r = replaceTexts(c.re, req.options, block, req.replacement);
    count += r.count;
    return r.out;
  });
  return { id: req.id, ok: true, nodes, count };
}
