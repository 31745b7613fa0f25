// Book HTML for Compare & Edit goes through the page's one book-HTML cleaner.
import { chapterBodyHtml, sanitizeFragment } from "../../core/book-html";

/** A fragment of book HTML cleaned, as HTML text. */
export function cleanBookHtml(html: string): string {
  return sanitizeFragment(html);
}

/** A chapter's content as an inert, cleaned body element. */
export function readChapter(xhtml: string): HTMLElement {
  const doc = new DOMParser().parseFromString(`<!DOCTYPE html><html><body></body></html>`, "text/html");
  doc.body.innerHTML = chapterBodyHtml(xhtml);
  return doc.body;
}
