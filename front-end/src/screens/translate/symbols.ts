// Symbols typed in interface texts (arrows, the warning sign, the reasoning mark, the clock,
// stars) drawn from the page's SVG sprite, so that no system font is needed for them. An arrow is
// drawn the way it is typed: right-to-left catalogues write "←" where English writes "→", so a
// drawn arrow is never mirrored again.
const SYMBOLS: Readonly<Record<string, { id: string; cls?: string }>> = {
  "\u2192": { id: "i-arrow" },
  "\u2190": { id: "i-arrow", cls: "icon-back" },
  "\u26a0": { id: "i-warning" },
  "\u2726": { id: "i-sparkle" },
  "\u23f1": { id: "i-clock" },
  "\u2605": { id: "i-star" },
  "\u2606": { id: "i-star-empty" },
};
const PATTERN = /[\u2192\u2190\u26a0\u2726\u23f1\u2605\u2606]\ufe0f?/;

function icon(ch: string): SVGSVGElement {
  const s = SYMBOLS[ch];
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("class", `icon icon-symbol${s.cls ? ` ${s.cls}` : ""}`);
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  svg.dataset.symbol = ch;
  const use = document.createElementNS("http://www.w3.org/2000/svg", "use");
  use.setAttribute("href", `#${s.id}`);
  svg.append(use);
  return svg;
}

/** Replaces the typed symbols in the text under `root` by drawn ones. */
export function drawSymbols(root: Node): void {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const found: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const parent = n.parentNode as Element | null;
    if (parent && (parent.nodeName === "OPTION" || parent.nodeName === "TEXTAREA" || parent.nodeName === "TITLE")) continue;
    if (PATTERN.test(n.nodeValue ?? "")) found.push(n as Text);
  }
  for (const node of found) {
    const parts = (node.nodeValue ?? "").split(/([\u2192\u2190\u26a0\u2726\u23f1\u2605\u2606])\ufe0f?/);
    const frag = document.createDocumentFragment();
    for (const p of parts) {
      if (p === "") continue;
      frag.append(SYMBOLS[p] ? icon(p) : document.createTextNode(p));
    }
    node.replaceWith(frag);
  }
}
