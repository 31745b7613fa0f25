// The send address as a QR code: an inline SVG of the code's modules, built with DOM calls.
import qrcode from "qrcode-generator";

const SVG_NS = "http://www.w3.org/2000/svg";
/** Light modules around the code, as the readers expect. */
const QUIET_ZONE = 4;

/** The dark modules of `text` as one path, row by row; `size` is the module count. */
export function qrModules(text: string): { size: number; path: string } {
  const qr = qrcode(0, "M");
  qr.addData(text, "Byte");
  qr.make();
  const size = qr.getModuleCount();
  const parts: string[] = [];
  for (let row = 0; row < size; row++) {
    for (let col = 0; col < size; col++) {
      if (qr.isDark(row, col)) parts.push(`M${col + QUIET_ZONE} ${row + QUIET_ZONE}h1v1h-1z`);
    }
  }
  return { size, path: parts.join("") };
}

/** An SVG element drawing the QR code of `text`, dark on white in either theme. */
export function qrSvg(doc: Document, text: string): SVGSVGElement {
  const { size, path } = qrModules(text);
  const full = size + 2 * QUIET_ZONE;
  const svg = doc.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", `0 0 ${full} ${full}`);
  svg.setAttribute("shape-rendering", "crispEdges");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  const bg = doc.createElementNS(SVG_NS, "rect");
  bg.setAttribute("width", String(full));
  bg.setAttribute("height", String(full));
  bg.setAttribute("fill", "#ffffff");
  const dark = doc.createElementNS(SVG_NS, "path");
  dark.setAttribute("d", path);
  dark.setAttribute("fill", "#000000");
  svg.append(bg, dark);
  return svg;
}
