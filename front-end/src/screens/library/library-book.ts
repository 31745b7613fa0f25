// A Library book as the list, the shelf and the detail pane draw it: its status chip and badges,
// the progress of its run, and its cover, fetched once it has stayed in view for a moment.
import { callCommand, t } from "../../shell-api";
import { coverHue, moneyText, statusChip, titleShown, type LibraryEntry } from "../../model/library-model";
import { el, state } from "./library-state";

const coverCache = new Map<string, string | null>();
const coverRequests = new Map<string, Promise<string | null>>();

export function chipSpan(e: LibraryEntry): HTMLElement {
  const c = statusChip(e, state.runs.get(e.epub_id));
  const s = el("span", `lib-chip ${c.cls}`, c.text);
  if (c.title) s.title = c.title;
  return s;
}

export function badges(e: LibraryEntry, withStatus: boolean): HTMLElement[] {
  const out: HTMLElement[] = [];
  if (withStatus) out.push(chipSpan(e));
  if (e.status === "preview" || e.status === "cancelled") {
    let g: HTMLElement;
    if (e.has_glossary) {
      const key = e.glossary_terms && e.glossary_voice_style ? "library.gchip.glossary_voice_style"
        : e.glossary_terms ? "library.gchip.glossary" : "library.gchip.voice_style";
      g = el("span", "lib-chip lib-chip-glossary", t(key));
      g.title = t("library.gchip.reused.title");
    } else {
      g = el("span", "lib-chip lib-chip-draft", t("library.gchip.none"));
      g.title = t("library.gchip.none.title");
    }
    out.push(g);
  }
  if (e.polished) {
    const many = e.polish_count > 1;
    const p = el("span", "lib-chip lib-chip-polished",
      many ? t("library.pchip.polished_count", { count: e.polish_count }) : t("library.pchip.polished"));
    p.title = many ? t("library.pchip.polished_count.title", { count: e.polish_count }) : t("library.pchip.polished.title");
    out.push(p);
  }
  if (e.rating === "bad" || e.rating === "good" || e.rating === "very_good")
    out.push(el("span", `rating-badge rating-${e.rating}`, t("library.rated_badge", { rating: t(`library.rating.${e.rating}`) })));
  return out;
}

function elapsedText(startedAt: number): string {
  const mins = Math.max(0, Math.floor((Date.now() / 1000 - startedAt) / 60));
  const h = Math.floor(mins / 60);
  return h > 0 ? `${h}h ${mins % 60}m` : `${mins}m`;
}

export function progressBlock(e: LibraryEntry): HTMLElement | null {
  const run = state.runs.get(e.epub_id);
  if (e.status !== "in_progress" || !run) return null;
  const box = el("div", "library-progress");
  const track = el("div", "library-progress-track");
  const bar = el("div", "library-progress-bar");
  if (typeof run.percent === "number") bar.style.width = `${Math.round(run.percent)}%`;
  else bar.classList.add("indeterminate");
  track.append(bar);
  const parts: string[] = [];
  if (typeof run.percent === "number") parts.push(t("library.progress.percent", { percent: Math.round(run.percent) }));
  else if (run.phase_label_key || run.phase_label) parts.push(run.phase_label_key ? t(run.phase_label_key, { defaultValue: run.phase_label ?? run.phase_label_key }) : run.phase_label ?? "");
  if (run.started_at && run.started_at > 0) parts.push(t("library.progress.elapsed", { elapsed: elapsedText(run.started_at) }));
  if (run.cost_usd && run.cost_usd > 0) parts.push(t("library.progress.spent", { cost: moneyText({ amount: run.cost_usd, currency: "usd" }) }));
  box.append(track, el("div", "library-progress-text", parts.join(" · ")));
  return box;
}

export function cover(e: LibraryEntry, size: "row" | "shelf" | "pane"): HTMLElement {
  const title = titleShown(e);
  const c = el("span", `lib-cover lib-cover-${size}`);
  c.style.setProperty("--lib-hue", String(coverHue(title)));
  c.append(el("span", "lib-cover-text", title));
  if (e.polished) {
    const star = el("span", "lib-cover-star", "✦");
    star.setAttribute("aria-hidden", "true");
    c.append(star);
  }
  c.dataset.epubId = e.epub_id;
  if (coverCache.has(e.epub_id)) paintCover(c, coverCache.get(e.epub_id) ?? null);
  else if (size === "pane") void fetchCover(e.epub_id).then((url) => paintCover(c, url));
  return c;
}

function paintCover(c: HTMLElement, url: string | null): void {
  if (!url || c.querySelector(".lib-cover-img")) return;
  const img = el("img", "lib-cover-img");
  img.alt = "";
  // A picture the browser cannot draw leaves the plain jacket, not a broken-image frame.
  img.addEventListener("error", () => {
    img.remove();
    c.classList.remove("has-jacket");
  }, { once: true });
  img.src = url;
  c.append(img);
  c.classList.add("has-jacket");
}

/** One request per book per page lifetime; a failure is remembered as no cover. */
function fetchCover(id: string): Promise<string | null> {
  const known = coverRequests.get(id);
  if (known) return known;
  const p = callCommand<string | null>("get_book_cover", { epubId: id })
    .then((url) => (typeof url === "string" && url.startsWith("data:image/") ? url : null))
    .catch(() => null)
    .then((url) => {
      coverCache.set(id, url);
      return url;
    });
  coverRequests.set(id, p);
  return p;
}

// A row's or a shelf book's cover is fetched once it has stayed near the visible area for a moment,
// so that scrolling past or typing a search fetches nothing for rows only glimpsed.
const COVER_MARGIN_PX = 300;
const COVER_DWELL_MS = 200;
let coverObserver: IntersectionObserver | null = null;
const coverTimers = new Map<Element, ReturnType<typeof setTimeout>>();

function fetchCoversIn(item: HTMLElement): void {
  for (const c of item.querySelectorAll<HTMLElement>(".lib-cover")) {
    if (!c.dataset.epubId || c.querySelector(".lib-cover-img")) continue;
    void fetchCover(c.dataset.epubId).then((url) => paintCover(c, url));
  }
}

export function watchCovers(item: HTMLElement): void {
  const id = item.dataset.epubId;
  if (!id || coverCache.has(id)) return;
  if (typeof IntersectionObserver === "undefined") {
    fetchCoversIn(item);
    return;
  }
  coverObserver ??= new IntersectionObserver(
    (seen) => {
      for (const s of seen) {
        const target = s.target as HTMLElement;
        const timer = coverTimers.get(target);
        if (!s.isIntersecting) {
          if (timer) clearTimeout(timer);
          coverTimers.delete(target);
        } else if (!timer) {
          coverTimers.set(target, setTimeout(() => {
            coverTimers.delete(target);
            coverObserver?.unobserve(target);
            if (target.isConnected) fetchCoversIn(target);
          }, COVER_DWELL_MS));
        }
      }
    },
    { rootMargin: `${COVER_MARGIN_PX}px 0px` },
  );
  coverObserver.observe(item);
}

/** Rows taken off the page are watched no more. */
export function unwatchCovers(items: Iterable<Element>): void {
  for (const item of items) {
    coverObserver?.unobserve(item);
    const timer = coverTimers.get(item);
    if (timer) clearTimeout(timer);
    coverTimers.delete(item);
  }
}
