// The paste dialog of the Collect view: pasted HTML cleaned (scripts, styles and classes gone,
// remote pictures turned into markers), Markdown rendered by the engine, plain text cut into
// paragraphs, a web page fetched into the dialog by its address, and the article composed into the
// pile. Pasted and fetched HTML is parsed inert (a template's content) and never run.
import type { Screen } from "../../core/navigation";
import markup from "./collect-paste.html";
import { callCommand, configureDialog, debugLog, errorText, openModal, registerBootArea, t } from "../../shell-api";
import { type ArticleReply, articleSized, looksLikeMarkdown } from "../../model/collect-rules";
import { inertDocument } from "../../model/calibre-rules";
import { ports } from "../../core/ports";

export const collectPasteScreen: Screen = { name: "collect-paste", slot: "dialogs", markup };

const el = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;

const state = { sourceUrl: "", author: "" };

/** Cleans pasted HTML into nodes for the body. Exported for the page tests. */
export function cleanPastedHtml(html: string, doc: Document = document): DocumentFragment {
  // A document without a window: no script runs, no picture loads.
  const parsed = inertDocument(html);
  for (const n of [...parsed.body.querySelectorAll("script, style, noscript, link, meta, iframe, object, embed, template, base, frame, frameset")]) n.remove();
  for (const n of [...parsed.body.querySelectorAll("*")]) {
    n.removeAttribute("style");
    n.removeAttribute("class");
    for (const a of [...n.attributes]) {
      const v = a.value.replace(/\s+/g, "").toLowerCase();
      if (a.name.startsWith("on") || (["href", "src", "xlink:href", "data", "formaction"].includes(a.name) && (v.startsWith("javascript:") || v.startsWith("vbscript:"))))
        n.removeAttribute(a.name);
    }
  }
  for (const img of [...parsed.body.querySelectorAll("img")]) {
    const src = (img.getAttribute("src") ?? "").trim();
    if (/^data:/i.test(src)) continue;
    if (!/^https?:/i.test(src)) {
      img.remove();
      continue;
    }
    const alt = (img.getAttribute("alt") ?? "").trim();
    const marker = parsed.createElement("span");
    marker.className = "paste-pic";
    marker.setAttribute("data-orvik-remote", src);
    if (alt) marker.setAttribute("data-orvik-alt", alt);
    marker.textContent = alt || t("paste.picture");
    img.replaceWith(marker);
  }
  const frag = doc.createDocumentFragment();
  for (const c of [...parsed.body.childNodes]) frag.append(doc.importNode(c, true));
  return frag;
}

/** The body back as HTML: markers become pictures again. */
export function bodyHtml(body: HTMLElement): string {
  const copy = body.cloneNode(true) as HTMLElement;
  for (const m of [...copy.querySelectorAll<HTMLElement>("span.paste-pic")]) {
    const img = document.createElement("img");
    img.setAttribute("src", m.getAttribute("data-orvik-remote") ?? "");
    const alt = m.getAttribute("data-orvik-alt");
    if (alt !== null) img.setAttribute("alt", alt);
    m.replaceWith(img);
  }
  return copy.innerHTML.trim();
}

function message(text: string, error = false): void {
  const m = el("paste-msg");
  if (!m) return;
  m.textContent = text;
  m.classList.toggle("is-error", error);
  m.hidden = text === "";
}

function updateCounts(): void {
  const body = el("paste-body");
  const count = el("paste-count");
  const confirm = el<HTMLButtonElement>("paste-confirm");
  if (!body || !count) return;
  const text = body.textContent ?? "";
  const words = text.split(/\s+/).filter((w) => w !== "").length;
  const pictures = body.querySelectorAll("span.paste-pic, img").length;
  if (words === 0 && pictures === 0) {
    count.hidden = true;
    if (confirm) confirm.disabled = true;
    return;
  }
  count.hidden = false;
  count.textContent = pictures ? t("paste.count", { count: words, pictures: t("paste.count.pictures", { count: pictures }) })
    : t("paste.countNoPictures", { count: words });
  if (confirm) confirm.disabled = false;
}

function appendParagraphs(body: HTMLElement, text: string): void {
  for (const piece of text.split(/\n\s*\n/)) {
    const p = piece.trim().replace(/\s*\n\s*/g, " ");
    if (!p) continue;
    const el2 = document.createElement("p");
    el2.textContent = p;
    body.append(el2);
  }
}

async function appendMarkdown(body: HTMLElement, text: string): Promise<void> {
  message(t("paste.formattingMarkdown"));
  const reply = await ports.pileCall("render", { html: text });
  if (reply && typeof reply.html === "string" && reply.html.trim() !== "") body.append(cleanPastedHtml(reply.html));
  else appendParagraphs(body, text);
  message("");
  updateCounts();
}

async function appendText(body: HTMLElement, text: string): Promise<void> {
  if (looksLikeMarkdown(text)) await appendMarkdown(body, text);
  else appendParagraphs(body, text);
  updateCounts();
}

function isOpen(): boolean {
  return el<HTMLDialogElement>("paste-dialog")?.open === true;
}

export function openPasteDialog(): void {
  const dlg = el<HTMLDialogElement>("paste-dialog");
  if (!dlg) return;
  const url = el<HTMLInputElement>("paste-url");
  const title = el<HTMLInputElement>("paste-title");
  const body = el("paste-body");
  if (url) url.value = "";
  if (title) title.value = "";
  body?.replaceChildren();
  state.sourceUrl = "";
  state.author = "";
  message("");
  const count = el("paste-count");
  if (count) count.hidden = true;
  const confirm = el<HTMLButtonElement>("paste-confirm");
  if (confirm) {
    confirm.disabled = true;
    confirm.textContent = t("paste.confirm");
  }
  if (!dlg.open) openModal(dlg);
  body?.focus();
}


/** The page fetch under way: closing the dialog stops it. */
let fetchRunId: string | null = null;
let fetchRuns = 0;
function stopFetch(): void {
  if (fetchRunId) void callCommand("cancel_oneshot_run", { runId: fetchRunId }).catch(() => undefined);
  fetchRunId = null;
}

async function fetchIntoDialog(): Promise<void> {
  const url = (el<HTMLInputElement>("paste-url")?.value ?? "").trim();
  if (!url) return;
  const btn = el<HTMLButtonElement>("paste-fetch-btn");
  if (btn) btn.disabled = true;
  message(t("paste.fetchingPage"));
  const runId = `paste-fetch-${++fetchRuns}`;
  fetchRunId = runId;
  try {
    const reply = await callCommand<ArticleReply>("fetch_article", { url, runId });
    // The dialog was closed meanwhile: what the fetch brought is not wanted.
    if (fetchRunId !== runId) return;
    if (reply.ok !== true || !reply.html) {
      message(reply.error ?? t("paste.fetchFailed", { error: "unknown" }), true);
      debugLog(`[fetch] refused: ${reply.error ?? "unknown"}`);
      return;
    }
    const body = el("paste-body");
    body?.replaceChildren(cleanPastedHtml(reply.html));
    state.sourceUrl = reply.url || url;
    state.author = reply.author ?? "";
    const title = el<HTMLInputElement>("paste-title");
    if (title && title.value.trim() === "" && reply.title) title.value = reply.title;
    message("");
    updateCounts();
    debugLog(`[fetch] ${reply.words ?? 0} words, ${reply.pictures ?? 0} picture(s) from ${state.sourceUrl}`);
  } catch (e) {
    if (fetchRunId === runId) message(t("paste.fetchFailed", { error: errorText(e) }), true);
  } finally {
    if (fetchRunId === runId) fetchRunId = null;
    if (btn) btn.disabled = false;
  }
}

async function confirmPaste(): Promise<void> {
  if (ports.pileState.busy) return;
  const body = el("paste-body");
  if (!body) return;
  const html = bodyHtml(body);
  if (html === "" || (body.textContent ?? "").trim() === "") {
    message(t("paste.empty"), true);
    return;
  }
  const markers = body.querySelectorAll("span.paste-pic").length;
  const fetch = el<HTMLInputElement>("paste-fetch")?.checked ?? true;
  const confirm = el<HTMLButtonElement>("paste-confirm");
  ports.setBusy(true);
  if (confirm) confirm.disabled = true;
  message(fetch && markers ? t("paste.fetching") : t("paste.working"));
  try {
    const reply = await ports.pileCall("compose", {
      title: (el<HTMLInputElement>("paste-title")?.value ?? "").trim(),
      html,
      fetchPictures: fetch,
      author: state.author,
      sourceUrl: state.sourceUrl,
    });
    if (!reply) {
      message("");
      return;
    }
    el<HTMLDialogElement>("paste-dialog")?.close();
    ports.bumpCover();
    const title = reply.added?.title ?? "";
    const words = reply.added?.words ?? 0;
    debugLog(`[pile] composed “${title}” — ${words} words`);
    const warned = (reply.added?.warnings ?? []).length > 0;
    // The engine reports how many pictures it could not fetch; the paste's markers stand in
    // for an engine that does not.
    const missing = (reply.added as { missing_pictures?: number } | undefined)?.missing_pictures ?? markers;
    ports.setMessage(warned ? t("paste.addedMissing", { title, count: words, missing: t("paste.addedMissing.missing", { count: missing }) })
      : t("paste.added", { title, count: words }));
  } catch (e) {
    message(t("paste.failed", { error: errorText(e) }), true);
  } finally {
    ports.setBusy(false);
    if (confirm) confirm.disabled = false;
  }
}

const PICTURE_FILES = /\.(png|jpe?g|gif|webp|bmp|tiff?|svg|avif)$/i;

async function dropIntoDialog(paths: string[]): Promise<void> {
  const body = el("paste-body");
  if (!body) return;
  const pics = paths.filter((p) => PICTURE_FILES.test(p));
  if (!pics.length) {
    message(t("paste.onlyPictures"), true);
    return;
  }
  for (const path of pics) {
    try {
      const r = await callCommand<{ data_url: string }>("read_picture_data_url", { path });
      const fig = document.createElement("figure");
      const img = document.createElement("img");
      img.src = r.data_url;
      fig.append(img);
      body.append(fig);
    } catch (e) {
      message(t("paste.dropFailed", { error: errorText(e) }), true);
    }
  }
  updateCounts();
}

function onBodyPaste(ev: ClipboardEvent): void {
  ev.preventDefault();
  const body = el("paste-body");
  const data = ev.clipboardData;
  if (!body || !data) return;
  const files = [...data.files].filter((f) => f.type.startsWith("image/"));
  if (files.length) {
    void Promise.all(
      files.map(
        (f) =>
          new Promise<void>((resolve) => {
            const r = new FileReader();
            r.onload = () => {
              if (typeof r.result === "string") {
                const fig = document.createElement("figure");
                const img = document.createElement("img");
                img.src = r.result;
                fig.append(img);
                body.append(fig);
              }
              resolve();
            };
            r.onerror = () => resolve();
            r.readAsDataURL(f);
          }),
      ),
    ).then(updateCounts);
    return;
  }
  const html = data.getData("text/html");
  if (html.trim() !== "") {
    body.append(cleanPastedHtml(html));
    updateCounts();
    return;
  }
  void appendText(body, data.getData("text/plain"));
}

/** A paste into the intake field that the dialog takes over. */
function intakeTakeOver(ev: ClipboardEvent): boolean {
  const data = ev.clipboardData;
  if (!data) return false;
  const html = data.getData("text/html");
  const text = data.getData("text/plain");
  if (html.trim() !== "") {
    openPasteDialog();
    el("paste-body")?.append(cleanPastedHtml(html));
    updateCounts();
    return true;
  }
  if (articleSized(text)) {
    openPasteDialog();
    const body = el("paste-body");
    if (body) void appendText(body, text);
    return true;
  }
  return false;
}

function wire(): void {
  const dlg = el<HTMLDialogElement>("paste-dialog");
  if (!dlg) return;
  configureDialog(dlg, { escape: "close", focusBack: true });
  dlg.addEventListener("close", stopFetch);
  el("collect-paste-btn")?.addEventListener("click", openPasteDialog);
  el("paste-cancel")?.addEventListener("click", () => dlg.close());
  el("paste-close")?.addEventListener("click", () => dlg.close());
  el("paste-confirm")?.addEventListener("click", () => void confirmPaste());
  el("paste-fetch-btn")?.addEventListener("click", () => void fetchIntoDialog());
  el("paste-url")?.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      void fetchIntoDialog();
    }
  });
  const body = el("paste-body");
  body?.addEventListener("paste", onBodyPaste);
  body?.addEventListener("input", updateCounts);
  ports.intakePaste.handle = intakeTakeOver;
  ports.collectDrop.pasteOpen = isOpen;
  ports.collectDrop.toPaste = (paths) => void dropIntoDialog(paths);
}

registerBootArea("collect-paste", wire);
