import { backend } from "./backend";
import type { DialogKind } from "./backend";

/** Calls a back-end command by name; rejects with the back end's message as an Error. */
export async function callCommand<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await backend().invoke(command, args)) as T;
  } catch (e) {
    throw e instanceof Error ? e : new Error(String(e));
  }
}

/** A progress channel for a command's arguments (see Backend.openChannel). */
export function openChannel(onmessage: (message: unknown) => void): unknown {
  return backend().openChannel(onmessage);
}

/** Text of a failure as the page shows it. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

type DialogOptions = { title?: string; kind?: DialogKind };

/** Accepts both call forms screens use: (message, {title, kind}) and (message, title, kind). */
function dialogOptions(titleOrOptions?: string | DialogOptions, kind?: DialogKind): DialogOptions {
  if (typeof titleOrOptions === "string") return { title: titleOrOptions, kind: kind ?? "info" };
  return { kind: "info", ...(titleOrOptions ?? {}) };
}

/** Native OK/Cancel dialog; a failing dialog counts as Cancel. */
export async function confirmDialog(
  message: string,
  titleOrOptions?: string | DialogOptions,
  kind?: DialogKind,
): Promise<boolean> {
  try {
    return await backend().confirm(message, dialogOptions(titleOrOptions, kind));
  } catch {
    return false;
  }
}

/** Native message dialog; failures are swallowed (nothing else could show them). */
export async function messageDialog(
  message: string,
  titleOrOptions?: string | DialogOptions,
  kind?: DialogKind,
): Promise<void> {
  try {
    await backend().message(message, dialogOptions(titleOrOptions, kind));
  } catch {
    /* nothing to fall back to */
  }
}

/** Opens an address in the user's browser; the promise rejects on refusal. */
export function openExternalUrl(url: string): Promise<void> {
  return backend().openUrl(url);
}
