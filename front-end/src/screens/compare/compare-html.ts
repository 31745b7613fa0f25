// Book HTML for Compare & Edit: a chapter's XHTML read into an inert container and cleaned. The
// page's shared book-HTML cleaner replaces `cleanBookHtml` when it lands; until then this one
// keeps to the same rule: no scripts, frames, styles or forms, no handler attributes, no
// script-bearing or remote addresses.
const DROPPED = ["script", "iframe", "object", "embed", "link", "meta", "base", "frame", "frameset", "style", "noscript",
  "template", "xmp", "plaintext", "listing", "form", "input", "button", "textarea", "select"];
const URL_ATTRS = ["href", "src", "xlink:href", "data", "formaction", "srcset", "poster", "action"];

function cleanTree(root: Element): void {
  for (const el of Array.from(root.querySelectorAll(DROPPED.join(",")))) el.remove();
  const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_COMMENT);
  const comments: Node[] = [];
  while (walker.nextNode()) comments.push(walker.currentNode);
  for (const c of comments) c.parentNode?.removeChild(c);
  for (const el of Array.from(root.querySelectorAll("*"))) {
    for (const a of Array.from(el.attributes)) {
      const name = a.name.toLowerCase();
      const v = a.value.replace(/\s+/g, "").toLowerCase();
      if (name.startsWith("on") || name === "style") el.removeAttribute(a.name);
      else if (URL_ATTRS.includes(name)) {
        const picture = name === "src" || name === "xlink:href";
        const ok = picture ? v.startsWith("data:image/") || v.startsWith("orvik://") : name === "href" && v.startsWith("#");
        if (!ok) el.removeAttribute(a.name);
      } else if (name === "id" || name === "name") {
        el.setAttribute(a.name, `user-content-${a.value}`);
      }
    }
  }
}

/** A fragment of book HTML cleaned, as HTML text. */
export function cleanBookHtml(html: string): string {
  const doc = new DOMParser().parseFromString(`<!DOCTYPE html><html><body>${html}</body></html>`, "text/html");
  cleanTree(doc.body);
  return doc.body.innerHTML;
}

/** A chapter's content as an inert, cleaned body element: the XHTML body when it parses as XHTML,
 *  else the text without its declaration, html, head and body tags. */
export function readChapter(xhtml: string): HTMLElement {
  let inner: string;
  const xml = new DOMParser().parseFromString(xhtml, "application/xhtml+xml");
  const body = xml.getElementsByTagName("body")[0];
  if (!xml.getElementsByTagName("parsererror").length && body) {
    inner = new XMLSerializer().serializeToString(body).replace(/^<body[^>]*>/, "").replace(/<\/body>\s*$/, "");
  } else {
    inner = xhtml.replace(/<\?xml[^>]*\?>/gi, "").replace(/<head[\s\S]*?<\/head>/gi, "")
      .replace(/<\/?(html|body)\b[^>]*>/gi, "").trim();
  }
  const doc = new DOMParser().parseFromString(`<!DOCTYPE html><html><body></body></html>`, "text/html");
  doc.body.innerHTML = cleanBookHtml(inner);
  return doc.body;
}
