// The Collect view's pile: its shapes and state, the message line, toasts and busy mark, the one
// pile function every action goes through (pileCall, which relays the engine's reply and has the
// view drawn again), the book's cover and its title.
import { callCommand, debugLog, errorText, t, formatNumber } from "../../shell-api";

export interface PileItem {
  id: string;
  title: string;
  source_url: string | null;
  origin: string;
  /** For a file added to the pile: "markdown" or "text". */
  file_kind?: string;
  language: string;
  words: number;
  chars: number;
  chapters: number;
  added_at: string;
  bound_at: string | null;
  keep_original: boolean;
  dropped: unknown[];
  warnings: string[];
  root: string;
}

export interface PileReply {
  ok?: boolean;
  error?: string;
  pile?: PileItem[];
  cover?: string | null;
  added?: { title?: string; words?: number; warnings?: string[] };
  html?: string;
  epub_path?: string;
  title?: string;
  chapters?: number;
  words?: number;
  preview_root?: string | null;
}

export interface PileOptions {
  args?: string[];
  title?: string;
  language?: string;
  html?: string;
  author?: string;
  sourceUrl?: string;
  coverDataUrl?: string;
  fetchPictures?: boolean;
}

export const DEFAULT_MODEL = "claude-sonnet-4-6";
export const el = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;

export const pileState = {
  list: [] as PileItem[],
  selected: new Set<string>(),
  anchor: null as string | null,
  busy: false,
  coverPath: null as string | null,
  coverUrl: null as string | null,
};

/** Draws the view after the pile changed (collect.ts puts its render here when it loads). */
let drawPile: () => void = () => {};
export function setPileDrawing(fn: () => void): void {
  drawPile = fn;
}

// ---- message line, toasts ----

export function setMessage(text: string, error = false): HTMLElement | null {
  const m = el("collect-msg");
  if (!m) return null;
  m.replaceChildren();
  m.textContent = text;
  m.classList.toggle("is-error", error);
  m.hidden = text === "";
  return m;
}

export function toast(text: string, problem = false): void {
  const box = el("collect-toasts");
  if (!box) return;
  const n = document.createElement("div");
  n.className = problem ? "collect-toast is-problem" : "collect-toast";
  n.setAttribute("role", problem ? "alert" : "status");
  n.textContent = text;
  n.addEventListener("click", () => n.remove());
  box.append(n);
  if (!problem) setTimeout(() => n.remove(), 4000);
}

export function setBusy(on: boolean): void {
  pileState.busy = on;
  drawPile();
}

// ---- the one pile function ----

export async function pileCall(action: string, o: PileOptions = {}): Promise<PileReply | null> {
  let reply: PileReply;
  try {
    reply = await callCommand<PileReply>("pile", {
      action,
      args: o.args ?? [],
      title: o.title ?? "",
      language: o.language ?? "",
      html: o.html ?? "",
      author: o.author ?? "",
      sourceUrl: o.sourceUrl ?? "",
      coverDataUrl: o.coverDataUrl ?? "",
      fetchPictures: o.fetchPictures ?? true,
    });
  } catch (e) {
    const msg = errorText(e);
    setMessage(msg, true);
    debugLog(`[pile] ${action} failed: ${msg}`);
    return null;
  }
  if (!reply || reply.ok !== true) {
    setMessage(reply?.error ?? t("common.unknownError"), true);
    debugLog(`[pile] ${action} refused: ${reply?.error ?? "unknown"}`);
    return null;
  }
  if ("cover" in reply) void showCover(reply.cover ?? null);
  if (Array.isArray(reply.pile)) {
    pileState.list = reply.pile;
    drawPile();
  }
  return reply;
}

export async function listPile(): Promise<void> {
  await pileCall("list");
}

// ---- cover ----

async function showCover(path: string | null): Promise<void> {
  if (path === pileState.coverPath) return;
  pileState.coverPath = path;
  if (path === null) {
    pileState.coverUrl = null;
    drawCover();
    return;
  }
  try {
    const r = await callCommand<{ data_url: string }>("read_picture_data_url", { path });
    if (pileState.coverPath === path) pileState.coverUrl = r.data_url;
  } catch (e) {
    debugLog(`[pile] cover unreadable: ${errorText(e)}`);
    pileState.coverUrl = null;
  }
  drawCover();
}

function drawCover(): void {
  const c = el("collect-cover");
  if (!c) return;
  const url = pileState.coverUrl;
  if (url && url.startsWith("data:image/")) {
    c.style.backgroundImage = `url("${url.replace(/"/g, "%22")}")`;
    c.classList.add("has-image");
  } else {
    c.style.backgroundImage = "";
    c.classList.remove("has-image");
  }
  const rm = el("collect-cover-remove");
  if (rm) rm.hidden = !c.classList.contains("has-image");
}

export function bumpCover(): void {
  const c = el("collect-cover");
  if (!c) return;
  if (window.matchMedia?.("(prefers-reduced-motion: reduce)").matches) return;
  c.classList.remove("is-bump");
  void c.offsetWidth;
  c.classList.add("is-bump");
}

/** The cover picture cut to 150:210, at most 1,600 px on its longer side, drawn on white, as JPEG. */
function prepareCover(dataUrl: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => {
      try {
        const ratio = 150 / 210;
        let sw = img.naturalWidth;
        let sh = img.naturalHeight;
        if (sw / sh > ratio) sw = sh * ratio;
        else sh = sw / ratio;
        const sx = (img.naturalWidth - sw) / 2;
        const sy = (img.naturalHeight - sh) / 2;
        const scale = Math.min(1, 1600 / Math.max(sw, sh));
        const canvas = document.createElement("canvas");
        canvas.width = Math.max(1, Math.round(sw * scale));
        canvas.height = Math.max(1, Math.round(sh * scale));
        const ctx = canvas.getContext("2d");
        if (!ctx) throw new Error("no canvas");
        ctx.fillStyle = "#fff";
        ctx.fillRect(0, 0, canvas.width, canvas.height);
        ctx.drawImage(img, sx, sy, sw, sh, 0, 0, canvas.width, canvas.height);
        resolve(canvas.toDataURL("image/jpeg", 0.85));
      } catch (e) {
        reject(e);
      }
    };
    img.onerror = () => reject(new Error("unreadable"));
    img.src = dataUrl;
  });
}

export async function setCoverFrom(path: string): Promise<void> {
  setBusy(true);
  try {
    const r = await callCommand<{ data_url: string }>("read_picture_data_url", { path });
    let jpeg: string;
    try {
      jpeg = await prepareCover(r.data_url);
    } catch {
      toast(t("collect.cover.unreadable"), true);
      return;
    }
    const reply = await pileCall("cover", { coverDataUrl: jpeg });
    if (reply) {
      pileState.coverUrl = jpeg;
      drawCover();
      bumpCover();
      toast(t("collect.cover.set"));
    }
  } catch (e) {
    toast(t("collect.cover.failed", { error: errorText(e) }), true);
  } finally {
    setBusy(false);
  }
}

// ---- book title ----

function titlePlaceholder(): string {
  return t("collect.bookTitle.placeholder");
}

function storedTitle(): string {
  try {
    return (localStorage.getItem("orvik.collectBookTitle") ?? "").trim();
  } catch {
    return "";
  }
}

export function restoreBookTitle(): void {
  const line = el("collect-cover-title");
  if (line) line.textContent = storedTitle() || titlePlaceholder();
}

export function commitBookTitle(): void {
  const line = el("collect-cover-title");
  if (!line) return;
  const text = (line.textContent ?? "").replace(/\s+/g, " ").trim();
  const value = text === "" ? titlePlaceholder() : text;
  line.textContent = value;
  try {
    if (value === titlePlaceholder()) localStorage.removeItem("orvik.collectBookTitle");
    else localStorage.setItem("orvik.collectBookTitle", value);
  } catch {
    /* ignored */
  }
}

export function bookTitle(): string {
  const v = (el("collect-cover-title")?.textContent ?? "").trim();
  return v === "" ? titlePlaceholder() : v;
}

// ---- shared by the drawing and the binding ----

export const numberFmt = () => ({ format: (n: number) => formatNumber(n) });


export function goingIn(): PileItem[] {
  const picked = pileState.list.filter((i) => pileState.selected.has(i.id));
  return picked.length ? picked : pileState.list;
}
