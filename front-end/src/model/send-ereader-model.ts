// What the send dialog decides, as plain functions: which file a library entry offers, how a
// status answer moves the send on, and what the dialog shows for a send. The dialog module
// (send-ereader.ts) does the calls and the DOM; this file can be tested without a page.

/** The fields of a library entry that sending looks at. */
export interface SendableEntry {
  epub_id: string;
  title: string | null;
  author: string | null;
  status: string;
  output_path: string | null;
  polished: boolean;
  polish_output_path: string | null;
}

export type SendPhase = "converting" | "serving" | "sent" | "closed" | "error";

/** The reply of start_ereader_send. */
export interface SendInfo {
  url: string;
  port: number;
  filename: string;
  size_bytes: number;
  token?: string | null;
}

/** The reply of ereader_send_status. */
export interface SendStatus {
  active: boolean;
  fetched: boolean;
  fetch_count: number;
  url: string | null;
  filename: string | null;
}

/** The send shown in the dialog; null while the dialog is closed. */
export interface CurrentSend {
  epubId: string;
  phase: SendPhase;
  info: SendInfo | null;
  fetchCount: number;
  error: string | null;
}

/** The polished file when there is one, else the finished translation, else none. */
export function sendableFile(entry: SendableEntry): string | null {
  if (entry.polished && entry.polish_output_path) return entry.polish_output_path;
  if (entry.status === "completed" && entry.output_path) return entry.output_path;
  return null;
}

/** How one status answer moves the send: the new phase and count, and whether polling ends. */
export function applyStatus(
  send: Pick<CurrentSend, "phase" | "fetchCount">,
  status: Pick<SendStatus, "active" | "fetched" | "fetch_count">,
): { phase: SendPhase; fetchCount: number; stopPoll: boolean } {
  if (status.active) {
    if (status.fetched) return { phase: "sent", fetchCount: status.fetch_count, stopPoll: false };
    return { phase: send.phase, fetchCount: send.fetchCount, stopPoll: false };
  }
  return { phase: status.fetched ? "sent" : "closed", fetchCount: status.fetch_count, stopPoll: true };
}

/** The page text of a failed start: the no-network text, or the generic one with the failure. */
export function startErrorText(message: string, text: (key: string, vars?: Record<string, string>) => string): string {
  if (message.includes("no-network")) return text("library.send.error.no_network");
  return text("library.send.error.generic", { error: message });
}

export interface SendView {
  /** The address, its QR code and the instructions are shown. */
  showing: boolean;
  url: string;
  statusClass: "" | "is-sent" | "is-error";
  statusText: string;
  kepubDisabled: boolean;
  stopKey: "library.send.done" | "library.send.cancel";
}

/** What the dialog shows for a send (or for none). */
export function sendView(
  send: CurrentSend | null,
  text: (key: string, vars?: Record<string, string | number>) => string,
): SendView {
  const phase = send?.phase ?? null;
  const showing = phase === "serving" || phase === "sent";
  let statusText = "";
  switch (phase) {
    case "converting":
      statusText = text("library.send.converting");
      break;
    case "serving":
      statusText = text("library.send.waiting");
      break;
    case "sent":
      statusText =
        (send?.fetchCount ?? 0) > 1
          ? text("library.send.sent_times", { count: send?.fetchCount ?? 0 })
          : text("library.send.sent");
      break;
    case "closed":
      statusText = text("library.send.closed");
      break;
    case "error":
      statusText = send?.error ?? "";
      break;
  }
  return {
    showing,
    url: showing ? (send?.info?.url ?? "") : "",
    statusClass: phase === "sent" ? "is-sent" : phase === "closed" || phase === "error" ? "is-error" : "",
    statusText,
    kepubDisabled: phase === "converting",
    stopKey: phase === "sent" || phase === "closed" || phase === "error" ? "library.send.done" : "library.send.cancel",
  };
}
