// One-time notices: shown once per person, remembered across restarts.
import { openModalQuietly } from "../shell-ui/modal";
import { onLibraryOpened } from "../shell-ui/tabs";
import { flagGet, flagSet, localGet, localSet } from "./flags";

export const WHATS_NEW_VERSION = 1;
export const WHATS_NEW_FLAG = `whatsNewV${WHATS_NEW_VERSION}Seen`;
export const LIBRARY_INTRO_FLAG = "libraryIntroSeen";
export const FREE_TIER_FLAG = "geminiFreeTierNoticeSeen";

let geminiTier: string | null = null;
export function setGeminiTier(tier: string | null): void {
  geminiTier = tier;
}
export function currentGeminiTier(): string | null {
  return geminiTier;
}

/**
 * The seen-once rule for a notice with flag F: a local mirror stops it; else
 * the back-end flag is asked (a failure counts as not seen); a set flag is
 * mirrored and stops it; otherwise the notice is marked seen in both places
 * first and then shown when `shouldShow` allows. Resolves true when shown.
 */
export async function seenOnce(
  flag: string,
  open: () => boolean,
  shouldShow: () => boolean = () => true,
): Promise<boolean> {
  const localKey = `orvik.${flag}`;
  if (localGet(localKey)) return false;
  if (await flagGet(flag)) {
    localSet(localKey, "1");
    return false;
  }
  const show = shouldShow();
  localSet(localKey, "1");
  await flagSet(flag);
  if (!show) return false;
  try {
    return open();
  } catch {
    return false;
  }
}

function openDialog(id: string, plain = false): () => boolean {
  return () => {
    const dialog = document.getElementById(id) as HTMLDialogElement | null;
    if (!plain) return openModalQuietly(dialog);
    if (!dialog || dialog.open) return false;
    dialog.showModal();
    return true;
  };
}

export function maybeShowWhatsNew(): Promise<boolean> {
  return seenOnce(WHATS_NEW_FLAG, openDialog("whats-new-modal"), () => localGet("orvik.onboardingCompleted") === "1");
}

export function maybeShowLibraryIntro(): Promise<boolean> {
  return seenOnce(LIBRARY_INTRO_FLAG, openDialog("library-intro-modal", true));
}
onLibraryOpened(() => void maybeShowLibraryIntro());

export async function maybeShowFreeTierNotice(): Promise<boolean> {
  if (geminiTier !== "free") return false;
  return seenOnce(FREE_TIER_FLAG, openDialog("gemini-free-tier-modal"));
}

/** Close and "Got it" of the three notices (start-up, area "notices"). */
export function wireNotices(): void {
  for (const [dialogId, closeId, gotItId] of [
    ["library-intro-modal", "library-intro-close", "library-intro-gotit"],
    ["whats-new-modal", "whats-new-close", "whats-new-gotit"],
    ["gemini-free-tier-modal", "gemini-free-tier-close", "gemini-free-tier-gotit"],
  ]) {
    const dialog = document.getElementById(dialogId) as HTMLDialogElement | null;
    if (!dialog) continue;
    for (const id of [closeId, gotItId]) document.getElementById(id)?.addEventListener("click", () => dialog.close());
  }
}
