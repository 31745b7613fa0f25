// What goes onto the Collect pile: files from the open dialog or dropped on the window (a picture
// becomes the cover), and the intake field's links and short texts.
import { callCommand, debugLog, errorText, t } from "../../shell-api";
import { backend } from "../../core/backend";
import { type ArticleReply, isLink, linkAddress, paragraphsHtml } from "../../model/collect-rules";
import { bumpCover, el, pileCall, pileState, setBusy, setCoverFrom, setMessage, toast, type PileOptions } from "./collect-pile";

// ---- adding files ----

const ADDABLE = /\.(epub|md|markdown|txt)$/i;
const PICTURE = /\.(png|jpe?g|webp)$/i;

async function addFiles(paths: string[]): Promise<void> {
  const kept = paths.filter((p) => ADDABLE.test(p));
  if (!kept.length) {
    setMessage(t("collect.onlyEpub"), true);
    return;
  }
  setBusy(true);
  try {
    for (const path of kept) {
      const name = path.split(/[/\\]/).pop() || path;
      setMessage(t("collect.adding", { name }));
      const reply = await pileCall(/\.epub$/i.test(path) ? "add" : "add-text", { args: [path] });
      if (reply?.added) {
        setMessage(t("collect.added", { title: reply.added.title ?? "", count: reply.added.words ?? 0 }));
        bumpCover();
      }
    }
  } finally {
    setBusy(false);
  }
}

export async function pickFiles(): Promise<void> {
  let paths: string[] | null = null;
  try {
    paths = await backend().openFiles({
      title: t("collect.pickTitle"),
      filters: [{ name: t("collect.pickFilter"), extensions: ["epub", "md", "markdown", "txt"] }],
      multiple: true,
    });
  } catch (e) {
    debugLog(`[pile] dialog failed: ${errorText(e)}`);
    return;
  }
  if (paths && paths.length) await addFiles(paths);
}

/** Files dropped on the window while the Collect tab is active (the paste dialog takes its own). */
export const collectDrop: { pasteOpen: () => boolean; toPaste: (paths: string[]) => void } = {
  pasteOpen: () => false,
  toPaste: () => {},
};

export async function onDrop(paths: string[]): Promise<void> {
  if (collectDrop.pasteOpen()) {
    collectDrop.toPaste(paths);
    return;
  }
  if (paths.some((p) => ADDABLE.test(p))) {
    await addFiles(paths);
    return;
  }
  const pic = paths.find((p) => PICTURE.test(p));
  if (pic) await setCoverFrom(pic);
  else toast(t("collect.dropUnknown"), true);
}

// ---- intake ----

/** Composes an article from HTML (the intake's text and link flows). */
export async function composeFromIntake(o: PileOptions): Promise<void> {
  setMessage(t("collect.intake.composing"));
  const reply = await pileCall("compose", o);
  if (!reply) return;
  setMessage("");
  toast(t("collect.added", { title: reply.added?.title ?? "", count: reply.added?.words ?? 0 }));
  bumpCover();
}


async function fetchLink(value: string): Promise<void> {
  const address = linkAddress(value);
  setBusy(true);
  try {
    setMessage(t("collect.intake.fetching"));
    let reply: ArticleReply;
    try {
      reply = await callCommand<ArticleReply>("fetch_article", { url: address });
    } catch (e) {
      setMessage("");
      toast(t("paste.fetchFailed", { error: errorText(e) }), true);
      return;
    }
    if (reply.ok !== true || !reply.html) {
      setMessage("");
      toast(reply.error ?? t("collect.intake.fetchFailed"), true);
      debugLog(`[intake] fetch refused: ${reply.error ?? "unknown"}`);
      return;
    }
    const source = reply.url || address;
    debugLog(`[intake] ${reply.words ?? 0} words, ${reply.pictures ?? 0} picture(s) from ${source}`);
    await composeFromIntake({
      html: reply.html,
      fetchPictures: true,
      title: reply.title ?? "",
      author: reply.author ?? "",
      language: reply.language ?? "",
      sourceUrl: source,
    });
  } finally {
    setBusy(false);
  }
}

export async function intakeAdd(): Promise<void> {
  if (pileState.busy) return;
  const input = el<HTMLInputElement>("collect-intake-input");
  if (!input) return;
  const value = input.value.trim();
  if (!value) {
    toast(t("collect.intake.empty"), true);
    return;
  }
  input.value = "";
  if (isLink(value)) {
    await fetchLink(value);
    return;
  }
  setBusy(true);
  try {
    await composeFromIntake({ html: paragraphsHtml(value), fetchPictures: true });
  } finally {
    setBusy(false);
  }
}

/** The paste dialog takes pastes that are article-sized or carry HTML (set by that dialog). */
export const intakePaste: { handle: (ev: ClipboardEvent) => boolean } = { handle: () => false };

