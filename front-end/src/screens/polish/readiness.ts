// What the polish panel learns before a start: how large an answer the book's densest passage
// needs and how many characters a polish reads (the assessment), and whether the book carries hand
// edits that a polish would not keep (the edit count). Failures are never shown: the panel goes on
// without the figures.
import { callCommand, confirmDialog, t } from "../../shell-api";
import { maxOutputTokens } from "../../model/estimate";

export interface Readiness {
  requiredOutputTokens: number;
  translatableChars: number;
}

export interface AssessReply {
  ok?: boolean;
  required_output_tokens?: unknown;
  translatable_chars?: unknown;
}

/** The figures a reply gives, or null when it gives none (not ok, no numeric token need). */
export function readinessOf(reply: AssessReply | null | undefined): Readiness | null {
  if (!reply || reply.ok !== true || typeof reply.required_output_tokens !== "number") return null;
  const chars = typeof reply.translatable_chars === "number" && reply.translatable_chars > 0 ? reply.translatable_chars : 0;
  return { requiredOutputTokens: reply.required_output_tokens, translatableChars: chars };
}

const held: Readiness & { request: number } = { request: 0, requiredOutputTokens: 0, translatableChars: 0 };

export const readiness = (): Readiness => ({ requiredOutputTokens: held.requiredOutputTokens, translatableChars: held.translatableChars });

/** Forgets the figures and any assessment in flight (a new book, or the panel left by Back). */
export function resetReadiness(): number {
  held.requiredOutputTokens = 0;
  held.translatableChars = 0;
  return ++held.request;
}

/**
 * Assesses the book opened on the panel; `onReady` runs only when the answer is still for the
 * latest request and carries figures. Never rejects.
 */
export async function assessForPanel(epubId: string, onReady: () => void): Promise<void> {
  const request = resetReadiness();
  let reply: AssessReply | null;
  try {
    reply = await callCommand<AssessReply | null>("assess_polishable_book", { epubId });
  } catch {
    return;
  }
  const r = readinessOf(reply);
  if (request !== held.request || !r) return;
  held.requiredOutputTokens = r.requiredOutputTokens;
  held.translatableChars = r.translatableChars;
  onReady();
}

/** The characters the estimate uses: the assessed ones, else the size of the chapter files. */
export const charsForEstimate = (totalChapterChars: number): number => (held.translatableChars > 0 ? held.translatableChars : totalChapterChars);

/** Whether a polish model's card carries "⚠ may truncate": batch mode only, with a known need. */
export function mayTruncate(model: string, batch: boolean, need: number = held.requiredOutputTokens): boolean {
  return batch && need > 0 && maxOutputTokens(model) < need;
}

interface PassCount {
  blocks?: unknown;
  chapters?: unknown;
}
export interface EditCountReply {
  ok?: boolean;
  translate?: PassCount;
  polish?: PassCount;
}

const num = (v: unknown): number => (typeof v === "number" ? v : 0);

/** The warning before a polish of a hand-edited book, or null when there is nothing to warn of. */
export function handEditsMessage(reply: EditCountReply | null | undefined): string | null {
  if (!reply || reply.ok !== true) return null;
  const draft = num(reply.translate?.blocks);
  const polished = num(reply.polish?.blocks);
  if (draft === 0 && polished === 0) return null;
  const parts: string[] = [];
  if (draft !== 0) parts.push(t("polish.edits.draftWarning", { count: draft,
    chapters: t("polish.edits.chapters", { count: num(reply.translate?.chapters) }) }));
  if (polished !== 0) parts.push(t("polish.edits.polishedWarning", { count: polished,
    chapters: t("polish.edits.chapters", { count: num(reply.polish?.chapters) }) }));
  parts.push(t("polish.edits.buildHint"));
  return parts.join("\n\n");
}

/** One of the start's checks: true lets the start go on; a failed count goes on without a word. */
export async function handEditsAllowPolish(epubId: string): Promise<boolean> {
  let reply: EditCountReply | null = null;
  try {
    reply = await callCommand<EditCountReply | null>("count_book_edits", { epubId });
  } catch {
    return true;
  }
  const message = handEditsMessage(reply);
  if (message === null) return true;
  return confirmDialog(message, { title: t("polish.edits.title"), kind: "warning" });
}
