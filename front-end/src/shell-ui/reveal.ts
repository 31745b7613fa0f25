// The one function that shows a file in the system's file manager.
import { callCommand, errorText, messageDialog } from "../core/commands";
import { debugLog } from "../core/debug-log";
import { t } from "../i18n/i18n";

/** Catalogue key of the label of "show this file" links and buttons. */
export function revealLabelKey(userAgent: string = navigator.userAgent): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes("windows")) return "reveal.explorer";
  if (ua.includes("mac os") || ua.includes("macintosh")) return "reveal.finder";
  return "reveal.folder";
}

export async function revealPath(path: string | null | undefined): Promise<void> {
  if (!path) return;
  try {
    await callCommand("reveal_in_finder", { path });
  } catch (e) {
    const text = errorText(e);
    if (text.includes("reveal:missing")) {
      debugLog(`[reveal] missing ${path}`);
      await messageDialog(t("reveal.missing.body", { path }), { title: t("reveal.missing.title"), kind: "warning" });
    } else {
      debugLog(`[reveal] failed ${path}`);
      await messageDialog(t("reveal.failed.body", { path, error: text }), { title: t("reveal.failed.title"), kind: "warning" });
    }
  }
}
