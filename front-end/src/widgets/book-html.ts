// Book HTML in the page: every view that shows a chapter (previews, the live view, Compare & Edit)
// takes it through here and nowhere else. A chapter is outside input: it may carry scripts, event
// handlers, forms, frames, remote pictures or links that would navigate the page away. What comes
// out is text and pictures only:
//   - elements from a fixed list of text, list, table and picture elements (no script, style,
//     form, frame, object, SVG animation or foreign object);
//   - attributes from a fixed list (no handlers, no style: a style can fetch a remote picture);
//   - a link keeps its href only when it points inside the document (#…);
//   - a picture keeps its source only when it is a data: image or lives under our own scheme;
//   - ids and names are prefixed ("user-content-") so a chapter cannot shadow the page's own.
// The page's CSP (script-src 'self', object-src 'none', no remote connect-src or img-src) is the
// second wall behind this one.
import DOMPurify from "dompurify";
import { currentLanguage, interfaceIsRtl } from "../i18n/i18n";
import { tagOfLanguage } from "../model/languages";

const ALLOWED_TAGS = [
  // text and blocks
  "p", "div", "span", "br", "hr", "wbr", "h1", "h2", "h3", "h4", "h5", "h6",
  "section", "article", "aside", "header", "footer", "nav", "main", "address",
  "blockquote", "q", "cite", "pre", "code", "kbd", "samp", "var", "dfn", "abbr", "time",
  "em", "strong", "i", "b", "u", "s", "small", "big", "sub", "sup", "mark", "del", "ins",
  "ruby", "rt", "rp", "rb", "bdi", "bdo", "a",
  // lists and tables
  "ol", "ul", "li", "dl", "dt", "dd",
  "table", "caption", "colgroup", "col", "thead", "tbody", "tfoot", "tr", "td", "th",
  // pictures: plain images, and the SVG wrapper many books put round a full-page picture
  "figure", "figcaption", "img", "svg", "g", "image", "title", "desc",
];

const ALLOWED_ATTR = [
  "class", "id", "title", "lang", "xml:lang", "dir", "href", "src", "alt", "width", "height",
  "colspan", "rowspan", "scope", "start", "reversed", "type", "value", "datetime", "cite",
  "viewbox", "preserveaspectratio", "x", "y", "xlink:href",
  // markers the engine writes and the views read
  "data-orvik-run", "data-vurn-untranslated",
];

/** A picture source we show: an inline image, or one served under our own scheme. */
export function isAllowedPictureUrl(value: string): boolean {
  const v = value.replace(/\s+/g, "").toLowerCase();
  return v.startsWith("data:image/") || v.startsWith("orvik://");
}

let hooked = false;
function purifier(): typeof DOMPurify {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      const elem = node as Element;
      if (typeof elem.getAttribute !== "function") return;
      const tag = elem.localName?.toLowerCase() ?? "";
      const picture = tag === "img" || tag === "image";
      for (const name of ["href", "xlink:href", "src"]) {
        const value = elem.getAttribute(name);
        if (value === null) continue;
        const keep = picture ? isAllowedPictureUrl(value) : name === "href" && value.trim().startsWith("#");
        if (!keep) elem.removeAttribute(name);
      }
    });
  }
  return DOMPurify;
}

function purifyOnce(html: string): string {
  return purifier().sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    ALLOW_UNKNOWN_PROTOCOLS: false,
    SANITIZE_DOM: true,
    SANITIZE_NAMED_PROPS: true,
    KEEP_CONTENT: true,
    WHOLE_DOCUMENT: false,
    RETURN_TRUSTED_TYPE: false,
  }) as string;
}

const SETTLE_ROUNDS = 3;

/**
 * The sanitised fragment. Sanitising is repeated on its own output until it stops changing (at
 * most three more rounds); markup that keeps changing is shown as its plain text.
 */
export function sanitizeFragment(html: string): string {
  let out = purifyOnce(html);
  for (let round = 0; round < SETTLE_ROUNDS; round++) {
    const again = purifyOnce(out);
    if (again === out) return out;
    out = again;
  }
  console.warn(`[sanitize] fragment did not settle in ${SETTLE_ROUNDS} rounds — rendering it as text`);
  const doc = new DOMParser().parseFromString(out, "text/html");
  return escapeText(doc.body?.textContent ?? "");
}

function escapeText(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

/** The sanitised body of a chapter document (XHTML, or HTML that is not well-formed). */
export function chapterBodyHtml(text: string): string {
  let body: string | null = null;
  try {
    const doc = new DOMParser().parseFromString(text, "application/xhtml+xml");
    const b = doc.getElementsByTagName("parsererror").length === 0 ? doc.getElementsByTagName("body")[0] : undefined;
    if (b) body = b.innerHTML;
  } catch {
    body = null;
  }
  if (body === null) {
    body = text
      .replace(/<\?xml[\s\S]*?\?>/g, "")
      .replace(/<\/?html\b[^>]*>/gi, "")
      .replace(/<head>[\s\S]*?<\/head>/gi, "")
      .replace(/<\/?body\b[^>]*>/gi, "")
      .trim();
  }
  return sanitizeFragment(body);
}

/** Writing direction for a language value of the language pickers: "rtl" or "auto". */
export function textDirectionFor(language: string | null | undefined): "rtl" | "auto" {
  const v = (language ?? "").trim();
  if (!v) return "auto";
  const head = v.split(/[-_]/)[0].toLowerCase();
  if (["ar", "he", "iw", "fa", "ur"].includes(head)) return "rtl";
  if (["arabic", "hebrew", "persian", "urdu"].includes(v.toLowerCase())) return "rtl";
  return "auto";
}

/**
 * Marks an element that shows book text with the book's language and direction, whatever the
 * interface reads: right to left for Arabic, Hebrew, Persian and Urdu, else automatic.
 */
export function markBookText(el: HTMLElement, language: string | null | undefined): void {
  el.dir = textDirectionFor(language);
  const tag = language ? tagOfLanguage(language) : null;
  if (tag) el.lang = tag;
  else el.removeAttribute("lang");
}

/**
 * Marks interface text inside book text (a column's heading) with the interface's language and
 * direction, so it reads as the interface does and an automatic direction around it looks past it.
 */
export function markInterfaceText(el: HTMLElement): void {
  el.lang = currentLanguage();
  el.dir = interfaceIsRtl() ? "rtl" : "ltr";
}

/** Puts sanitised book HTML into an element: the one place chapter markup enters the page. */
export function setBookHtml(target: Element, chapterText: string, asChapterDocument = true): void {
  target.innerHTML = asChapterDocument ? chapterBodyHtml(chapterText) : sanitizeFragment(chapterText);
}

/**
 * A block of a chapter shown as a row of its own, outside the list it came from (a list item, a
 * term or a definition): it keeps its look but reads as plain text, since a list item without its
 * list means nothing to assistive technology.
 */
export function standAloneBlock<T extends Element>(block: T): T {
  if (/^(li|dt|dd)$/i.test(block.localName) && !block.parentElement?.matches("ul, ol, menu, dl")) block.setAttribute("role", "none");
  return block;
}
