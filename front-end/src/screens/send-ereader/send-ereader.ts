// Sending one finished book to an e-reader on the local network: the feature switch's state, the
// send dialog (start, status poll, stop) and the hook through which the Library pane offers it.
import { type Screen, registerRoute } from "../../core/navigation";
import { callCommand, configureDialog, debugLog, errorText, flagGet, openChannel, openModal, t } from "../../shell-api";
import markup from "./send-ereader.html";
import {
  applyStatus,
  sendableFile,
  sendView,
  startErrorText,
  type CurrentSend,
  type SendableEntry,
  type SendInfo,
  type SendStatus,
} from "../../model/send-ereader-model";
import { qrSvg } from "./send-ereader-qr";
import { providePorts } from "../../core/ports";

export { sendableFile, type SendableEntry } from "../../model/send-ereader-model";

export const sendEreaderScreen: Screen = { name: "send-ereader", slot: "dialogs", markup };

export const SEND_POLL_MS = 1000;

/** What the Library lends the dialog. Until a Library registers, the dialog works on its own. */
export interface SendHost {
  /** The library list the page holds. */
  entries(): readonly SendableEntry[];
  /** The library's cover element for an entry, pane variant (class lib-cover-pane). */
  coverElement(entry: SendableEntry): HTMLElement | null;
  /** The feature was switched: the detail pane re-renders with or without the action. */
  enabledChanged(on: boolean): void;
}

let host: SendHost | null = null;
let flagsRead = false;
/** The list registers when it loads, which may be after the flags were read: it learns the switch at once. */
export function registerSendHost(h: SendHost): void {
  host = h;
  if (flagsRead) h.enabledChanged(enabled);
}

let enabled = false;
let kepub = false;
let currentSend: CurrentSend | null = null;
/** The entry the dialog shows, for a restart when no Library list is registered. */
let currentEntry: SendableEntry | null = null;
/** Counts starts, so an answer for a start that a newer one replaced is never taken as current. */
let attempt = 0;
let poll: ReturnType<typeof setInterval> | null = null;
/** The channel the running send is tied to: when this page goes (reload, close), the back end
 * sees it dropped and ends the send, even if nothing here got to say so. */
let pageChannel: unknown = null;

function closePageChannel(): void {
  const channel = pageChannel as { close?: () => void } | null;
  pageChannel = null;
  if (typeof channel?.close === "function") channel.close();
}

export const sendToEreaderEnabled = (): boolean => enabled;
export const currentSendState = (): Readonly<CurrentSend> | null => currentSend;

const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T | null;

function flagSet(name: string, value: boolean): void {
  callCommand("ui_flag_set", { name, value }).catch(() => {});
}

function stopCall(info: SendInfo | null): void {
  const args = info?.token ? { token: info.token } : {};
  callCommand("stop_ereader_send", args).catch(() => {});
}

function stopPoll(): void {
  if (poll !== null) clearInterval(poll);
  poll = null;
}

/** The dialog shows the book of `epubId` and the start numbered `n` is still the latest. */
const stillWanted = (epubId: string, n: number) => currentSend !== null && currentSend.epubId === epubId && attempt === n;

/** Reads both flags and wires the settings switch. Called once while the page wires its controls. */
export async function initSendToEreader(): Promise<void> {
  enabled = await flagGet("sendToEreaderEnabled");
  kepub = await flagGet("sendToEreaderKepub");
  flagsRead = true;
  const check = byId<HTMLInputElement>("send-ereader-check");
  if (check) {
    check.checked = enabled;
    check.addEventListener("change", () => {
      enabled = check.checked;
      flagSet("sendToEreaderEnabled", enabled);
      const dlg = byId<HTMLDialogElement>("send-ereader-modal");
      if (!enabled && dlg?.open) dlg.close();
      host?.enabledChanged(enabled);
    });
  }
  host?.enabledChanged(enabled);
  wireDialog();
}

let wired = false;
function wireDialog(): void {
  const dlg = byId<HTMLDialogElement>("send-ereader-modal");
  if (!dlg || wired) return;
  wired = true;
  // Escape closes; a click on the backdrop does not; the send stops, then focus goes back.
  dlg.addEventListener("close", stopSend);
  // Leaving the page ends the send as closing the dialog does.
  window.addEventListener("pagehide", () => {
    if (currentSend) stopSend();
  });
  configureDialog(dlg, { escape: "close", backdropCloses: false, focusBack: true });
  byId("send-ereader-close")?.addEventListener("click", () => dlg.close());
  byId("send-ereader-stop")?.addEventListener("click", () => dlg.close());
  const kcheck = byId<HTMLInputElement>("send-ereader-kepub-check");
  kcheck?.addEventListener("change", () => {
    kepub = kcheck.checked;
    flagSet("sendToEreaderKepub", kepub);
    const send = currentSend;
    if (!send || send.phase === "converting") return;
    // The Library's entry when it lists the book, else the one the dialog was opened with.
    const entry = host?.entries().find((e) => e.epub_id === send.epubId) ?? (currentEntry?.epub_id === send.epubId ? currentEntry : null);
    if (entry) void startSend(entry);
  });
}

/** The Library action: shows the book in the dialog, opens it and starts the send. */
export function openSendDialog(entry: SendableEntry): void {
  const dlg = byId<HTMLDialogElement>("send-ereader-modal");
  // Nothing listens on the network unless the user has switched sending on.
  if (!dlg || !enabled) return;
  const slot = byId("send-ereader-cover-slot");
  const cover = host?.coverElement(entry) ?? null;
  slot?.replaceChildren(...(cover ? [cover] : []));
  const title = byId("send-ereader-book-title");
  if (title) title.textContent = entry.title || t("library.untitled");
  const author = byId("send-ereader-book-author");
  if (author) {
    author.textContent = entry.author ?? "";
    author.hidden = !entry.author;
  }
  const kcheck = byId<HTMLInputElement>("send-ereader-kepub-check");
  if (kcheck) kcheck.checked = kepub;
  if (!dlg.open) openModal(dlg);
  void startSend(entry);
}

/** Starts (or restarts) the send of `entry`. */
export async function startSend(entry: SendableEntry): Promise<void> {
  const file = sendableFile(entry);
  if (!file) return;
  stopPoll();
  const n = ++attempt;
  const epubId = entry.epub_id;
  currentEntry = entry;
  currentSend = { epubId, phase: kepub ? "converting" : "serving", info: null, fetchCount: 0, error: null };
  renderSendDialog();
  let path = file;
  let info: SendInfo;
  try {
    if (kepub) {
      path = await callCommand<string>("kepub_convert", { epubPath: file });
      if (!stillWanted(epubId, n)) return;
    }
    closePageChannel();
    const channel = openChannel(() => {});
    pageChannel = channel;
    info = await callCommand<SendInfo>("start_ereader_send", {
      pageChannel: channel,
      path,
      title: entry.title || t("library.untitled"),
      author: entry.author,
      epubId,
      page: {
        heading: t("library.send.heading"),
        download: t("library.send.page.download"),
        hint: t("library.send.page.hint"),
      },
    });
  } catch (e) {
    if (!stillWanted(epubId, n) || !currentSend) return;
    const message = errorText(e);
    currentSend.phase = "error";
    currentSend.error = startErrorText(message, t);
    debugLog(`[send] start failed: ${message}`);
    renderSendDialog();
    return;
  }
  if (!stillWanted(epubId, n) || !currentSend) {
    // The dialog closed or moved on: no server may stay open behind it.
    stopCall(info);
    return;
  }
  currentSend.phase = "serving";
  currentSend.info = info;
  stopPoll();
  poll = setInterval(() => void pollSendStatus(), SEND_POLL_MS);
  renderSendDialog();
}

/** One tick of the status poll. */
export async function pollSendStatus(): Promise<void> {
  const send = currentSend;
  if (!send) {
    stopPoll();
    return;
  }
  const n = attempt;
  let status: SendStatus;
  try {
    const token = send.info?.token;
    status = await callCommand<SendStatus>("ereader_send_status", token ? { token } : {});
  } catch {
    return; // the next tick tries again
  }
  if (currentSend !== send || attempt !== n) return;
  const before = { phase: send.phase, fetchCount: send.fetchCount };
  const next = applyStatus(send, status);
  send.phase = next.phase;
  send.fetchCount = next.fetchCount;
  if (next.stopPoll) stopPoll();
  if (before.phase !== send.phase || before.fetchCount !== send.fetchCount) renderSendDialog();
}

/** The dialog closed, whatever closed it: the send ends. */
export function stopSend(): void {
  stopPoll();
  const info = currentSend?.info ?? null;
  currentSend = null;
  currentEntry = null;
  stopCall(info);
  closePageChannel();
  renderSendDialog();
}

let drawnQr: string | null = null;

/** Brings the dialog in line with currentSend. */
export function renderSendDialog(): void {
  const v = sendView(currentSend, t);
  const url = byId("send-ereader-url");
  if (url) {
    url.textContent = v.url;
    url.hidden = !v.showing;
  }
  const qr = byId("send-ereader-qr");
  if (qr) {
    if (v.url !== drawnQr) {
      qr.replaceChildren(...(v.url ? [qrSvg(document, v.url)] : []));
      drawnQr = v.url;
    }
    qr.hidden = !v.showing || !v.url;
  }
  const instr = byId("send-ereader-instructions");
  if (instr) instr.hidden = !v.showing;
  const status = byId("send-ereader-status");
  if (status) {
    status.classList.remove("is-sent", "is-error");
    if (v.statusClass) status.classList.add(v.statusClass);
  }
  const text = byId("send-ereader-status-text");
  if (text) text.textContent = v.statusText;
  const kcheck = byId<HTMLInputElement>("send-ereader-kepub-check");
  if (kcheck) kcheck.disabled = v.kepubDisabled;
  const stop = byId("send-ereader-stop");
  if (stop) stop.textContent = t(v.stopKey);
}

declare module "../../core/ports" {
  interface Ports {
    registerSendHost: typeof registerSendHost;
    initSendToEreader: typeof initSendToEreader;
  }
}
providePorts({ registerSendHost, initSendToEreader });

declare module "../../core/navigation" {
  interface Routes {
    /** Sending a library book to an e-reader. */
    "send-ereader": { entry: SendableEntry };
  }
}
registerRoute("send-ereader", { kind: "dialog", open: ({ entry }) => openSendDialog(entry) });
