// Book HTML for Compare & Edit goes through the page's one book-HTML cleaner.
import { chapterBodyHtml, sanitizeFragment } from "../../widgets/book-html";

/** A fragment of book HTML cleaned, as HTML text. */
export function cleanBookHtml(html: string): string {
  return sanitizeFragment(html);
}

// Cleaning a chapter (reading it as XHTML, then sanitising until it settles) costs several parses
// of it; the last few chapters' cleaned bodies are kept, keyed by the chapter's own text, so that
// stepping back and forth, or a chapter cleaned ahead while the user reads, costs one parse.
const KEEP = 12;
const cleaned = new Map<string, string>();

function cleanChapter(xhtml: string): string {
  let body = cleaned.get(xhtml);
  if (body === undefined) body = chapterBodyHtml(xhtml);
  else cleaned.delete(xhtml);
  cleaned.set(xhtml, body);
  if (cleaned.size > KEEP) cleaned.delete(cleaned.keys().next().value as string);
  return body;
}

/** A chapter's content as an inert, cleaned body element. */
export function readChapter(xhtml: string): HTMLElement {
  const doc = new DOMParser().parseFromString(`<!DOCTYPE html><html><body></body></html>`, "text/html");
  doc.body.innerHTML = cleanChapter(xhtml);
  return doc.body;
}

type Idle = (f: () => void, o: { timeout: number }) => number;
let ahead: Array<() => string | null> = [];
let aheadQueued = false;

/**
 * Cleans chapters the user is likely to open next, one per idle moment, so that the step to them
 * does not pay for it. Each source is asked for its text only when its turn comes (it may have
 * been read by then); a newer call replaces the waiting ones.
 */
export function cleanAhead(sources: Array<() => string | null>): void {
  ahead = sources.slice();
  if (aheadQueued) return;
  const idle = (window as unknown as { requestIdleCallback?: Idle }).requestIdleCallback;
  if (!idle) return;
  aheadQueued = true;
  const next = () => {
    aheadQueued = false;
    const source = ahead.shift();
    if (!source) return;
    const text = source();
    if (text && !cleaned.has(text)) cleanChapter(text);
    if (ahead.length) {
      aheadQueued = true;
      idle(next, { timeout: 2000 });
    }
  };
  idle(next, { timeout: 2000 });
}
