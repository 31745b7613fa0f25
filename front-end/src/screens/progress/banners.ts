// The banners shown at start in `batch-banners`: one per provider batch that finished and was not
// seen yet (× marks it seen), and one per run the engine left interrupted (Resume, Hide, Delete
// book…).
import {
  callCommand,
  confirmDialog,
  debugLog,
  errorText,
  registerShellHooks,
  revealLabelKey,
  revealPath,
  t,
} from "../../shell-api";
import { durationText, providerName } from "./batch-progress-model";
import { resumeInterrupted, type InterruptedJob } from "./resume";

export type { InterruptedJob };

export interface FinalizedBatch {
  epub_id: string;
  job_id: string | null;
  output_path: string | null;
  finalized_at: number | null;
  provider: string | null;
}

const host = () => document.getElementById("batch-banners");

/**
 * Takes a banner away without dropping the focus on the page's body when it was inside: it goes
 * to the next banner (else the one before), else to the shown view's first heading, else to the
 * tab of the current view.
 */
export function removeBanner(div: HTMLElement): void {
  const hadFocus = div.contains(document.activeElement);
  const next = (div.nextElementSibling ?? div.previousElementSibling) as HTMLElement | null;
  div.remove();
  if (!hadFocus) return;
  const inBanner = next?.querySelector<HTMLElement>("button, a[href]");
  if (inBanner) return inBanner.focus();
  const heading = Array.from(document.querySelectorAll<HTMLElement>(".view:not([hidden]) :is(h1, h2, h3)")).find(
    (h) => h.getClientRects().length > 0,
  );
  if (heading) {
    if (!heading.hasAttribute("tabindex")) heading.tabIndex = -1;
    return heading.focus();
  }
  document.querySelector<HTMLElement>('.view-tabs [role="tab"][aria-selected="true"]')?.focus();
}

function button(classes: string, text: string, onClick: () => void): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = classes;
  b.textContent = text;
  b.addEventListener("click", onClick);
  return b;
}

/**
 * "Batch completed via <strong>Mistral</strong> · 2h 5m ago · ": the catalogue text keeps its own
 * <strong>; the provider and the age go in as text, never as markup.
 */
export function completedVia(provider: string, ago: string): DocumentFragment {
  const P = "\u0001";
  const A = "\u0002";
  const fill = (s: string) => s.replaceAll(P, provider).replaceAll(A, ago);
  const frag = document.createDocumentFragment();
  for (const piece of t("batch.completedViaReveal", { provider: P, ago: A }).split(/(<strong>.*?<\/strong>)/)) {
    const strong = /^<strong>(.*)<\/strong>$/.exec(piece);
    if (strong) {
      const el = document.createElement("strong");
      el.textContent = fill(strong[1]);
      frag.append(el);
    } else if (piece) {
      frag.append(document.createTextNode(fill(piece)));
    }
  }
  return frag;
}

/** How often the finished-batch banners' ages are written again: they move a minute at a time. */
export const AGE_REFRESH_MS = 30_000;
const shownBatches = new WeakMap<HTMLElement, FinalizedBatch>();
let ageTimer: ReturnType<typeof setInterval> | null = null;

/** The banner's text: provider, age (from now) and the reveal link, or the unknown-location text. */
function fillBatchBody(body: HTMLElement, b: FinalizedBatch): void {
  const age = typeof b.finalized_at === "number" ? `${durationText(Date.now() - b.finalized_at * 1000)} ago` : "";
  const provider = providerName(b.provider);
  if (b.output_path) {
    const link = document.createElement("a");
    link.className = "batch-banner-reveal";
    link.href = "#";
    link.textContent = t(revealLabelKey());
    const path = b.output_path;
    link.addEventListener("click", (ev) => {
      ev.preventDefault();
      void revealPath(path);
    });
    body.replaceChildren(completedVia(provider, age ? ` · ${age}` : ""), link);
  } else {
    body.textContent = t("batch.completedUnknownLocation", { provider, ago: age ? ` · ${age}` : "" });
  }
}

/** Writes the ages again while a banner with one is shown; stops when none is. */
function refreshAges(): void {
  const dated = Array.from(host()?.querySelectorAll<HTMLElement>(".batch-banner:not(.interrupted-banner)") ?? []).filter(
    (div) => typeof shownBatches.get(div)?.finalized_at === "number",
  );
  for (const div of dated) {
    const body = div.querySelector<HTMLElement>(".batch-banner-body");
    // A focused reveal link keeps its place: that banner is written at the next turn.
    if (body && !body.contains(document.activeElement)) fillBatchBody(body, shownBatches.get(div)!);
  }
  if (dated.length === 0 && ageTimer) {
    clearInterval(ageTimer);
    ageTimer = null;
  }
}

export async function loadBatchBanners(): Promise<void> {
  let list: FinalizedBatch[];
  try {
    list = (await callCommand<FinalizedBatch[]>("get_finalized_batches")) ?? [];
  } catch (e) {
    debugLog(`[banners] get_finalized_batches error: ${errorText(e)}`);
    return;
  }
  const box = host();
  if (!box) return;
  for (const old of box.querySelectorAll(".batch-banner:not(.interrupted-banner)")) old.remove();
  for (const b of list) {
    const div = document.createElement("div");
    div.className = "batch-banner";
    div.dataset.epubId = b.epub_id;
    const body = document.createElement("span");
    body.className = "batch-banner-body";
    fillBatchBody(body, b);
    shownBatches.set(div, b);
    const dismiss = button("batch-banner-dismiss btn-gear", "×", async () => {
      try {
        await callCommand("mark_batch_seen", { epubId: b.epub_id });
        removeBanner(div);
      } catch (e) {
        debugLog(`[banners] mark_batch_seen error: ${errorText(e)}`);
      }
    });
    dismiss.setAttribute("aria-label", t("common.dismiss"));
    div.append(body, dismiss);
    box.append(div);
  }
  if (!ageTimer && list.some((b) => typeof b.finalized_at === "number")) ageTimer = setInterval(refreshAges, AGE_REFRESH_MS);
}

export async function loadInterruptedBanners(): Promise<void> {
  let list: InterruptedJob[];
  try {
    list = (await callCommand<InterruptedJob[]>("get_interrupted_jobs")) ?? [];
  } catch (e) {
    debugLog(`[banners] get_interrupted_jobs error: ${errorText(e)}`);
    return;
  }
  const box = host();
  if (!box) return;
  for (const job of list) box.append(interruptedBanner(job));
}

export function interruptedBanner(job: InterruptedJob): HTMLDivElement {
  const kind = t(job.job_kind === "polish" ? "interruptedJob.kindPolish" : "interruptedJob.kindTranslation");
  const book = job.title ?? job.epub_id ?? t("interruptedJob.aBook");
  const progress =
    job.current_chapter !== null && job.total_chapters !== null && job.total_chapters > 0
      ? t("interruptedJob.atChapter", { current: job.current_chapter, total: job.total_chapters })
      : "";
  const div = document.createElement("div");
  div.className = "batch-banner interrupted-banner";
  div.dataset.jobId = job.job_id;
  const body = document.createElement("span");
  body.className = "batch-banner-body";
  body.textContent = t("interruptedJob.wasInterrupted", { kind, book, progress });
  if (job.error) {
    const reason = document.createElement("span");
    reason.className = "interrupted-banner-reason";
    reason.textContent = job.error;
    body.append(document.createElement("br"), reason);
  }
  div.append(body);
  if (job.epub_id) div.append(button("batch-banner-resume btn btn-primary", t("common.resume"), () => void resumeInterrupted(job, div)));
  div.append(
    button("batch-banner-dismiss btn-gear", t("common.hide"), async () => {
      try {
        await callCommand("dismiss_interrupted_job", { jobId: job.job_id });
        removeBanner(div);
      } catch (e) {
        debugLog(`[banners] dismiss_interrupted_job error: ${errorText(e)}`);
      }
    }),
    button("batch-banner-discard btn btn-danger", t("interruptedJob.deleteBookEllipsis"), () => void deleteInterrupted(job, book, div)),
  );
  return div;
}

async function deleteInterrupted(job: InterruptedJob, book: string, div: HTMLElement): Promise<void> {
  // A polish run's book holds its translation too: the text says that the whole book goes.
  const body = t(job.job_kind === "polish" ? "interruptedJob.confirmDeleteBodyPolish" : "interruptedJob.confirmDeleteBody", { book });
  const ok = await confirmDialog(body, { title: t("interruptedJob.confirmDeleteTitle"), kind: "warning" });
  if (!ok) return;
  try {
    if (job.epub_id && job.job_kind !== "polish_preview") await callCommand("delete_book", { epubId: job.epub_id });
    await callCommand("dismiss_interrupted_job", { jobId: job.job_id });
    removeBanner(div);
  } catch (e) {
    debugLog(`[banners] delete_book error: ${errorText(e)}`);
  }
}

registerShellHooks({ loadBatchBanners, loadInterruptedBanners });
