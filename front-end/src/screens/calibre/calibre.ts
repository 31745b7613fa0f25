// The Calibre dialog: the engine searches, filters by the shelf of tags and flags, and sorts the
// library, and answers with the first books that match and the counts beside them, so a library of
// any size costs the page one small reply; the dialog draws them as a list or a grid; covers are
// fetched one per card and only near the visible part; choosing a book opens its file the way a
// dropped book is opened.
import type { Screen } from "../../core/navigation";
import markup from "./calibre.html";
import { callCommand, configureDialog, debugLog, errorText, openModal, registerBootArea, t } from "../../shell-api";
import {
  deriveShelf,
  descriptionNodes,
  pageColumn,
  sizeText,
  yearOf,
  type CalibreBook,
  type CustomColumn,
  type Filter,
  type Shelf,
} from "../../model/calibre-rules";
import { ports } from "../../core/ports";

export const calibreScreen: Screen = { name: "calibre", slot: "dialogs", markup };

interface CalibreReply {
  ok?: boolean;
  reason?: string;
  error?: string;
  books?: CalibreBook[];
  custom_columns?: CustomColumn[];
  library?: string;
  libraries?: { path: string; exists: boolean }[];
  total?: number;
  matched?: number;
  shelf?: Shelf;
  tag_counts?: Record<string, { as_top: number; as_tag: number }>;
  flag_counts?: Record<string, number>;
  max_pages?: number | null;
}

const MAX_DRAWN = 400;
const el = <T extends HTMLElement = HTMLElement>(id: string): T | null => document.getElementById(id) as T | null;

const st = {
  books: [] as CalibreBook[],
  columns: [] as CustomColumn[],
  library: null as string | null,
  libraries: [] as { path: string; exists: boolean }[],
  total: 0,
  matched: 0,
  tagCounts: {} as Record<string, { as_top: number; as_tag: number }>,
  flagCounts: {} as Record<string, number>,
  maxPages: 0,
  query: 0,
  shelf: { top: [], others: [], flat: true } as Shelf,
  covers: new Map<string, string | null>(),
  coverFailureLogged: false,
  filter: { search: "", topTag: null, tag: null, flag: null, series: null } as Filter,
  sort: "calibre",
  selected: null as unknown,
  view: "list" as "list" | "grid",
};

function message(text: string, error = false): void {
  const m = el("calibre-msg");
  if (!m) return;
  m.textContent = text;
  m.classList.toggle("is-error", error);
  m.hidden = text === "";
}

function takeIn(r: CalibreReply): void {
  st.books = Array.isArray(r.books) ? r.books : [];
  st.columns = Array.isArray(r.custom_columns) ? r.custom_columns : [];
  st.library = r.library ?? st.library;
  st.libraries = Array.isArray(r.libraries) ? r.libraries : [];
  st.coverFailureLogged = false;
  st.total = typeof r.total === "number" ? r.total : st.books.length;
  st.matched = typeof r.matched === "number" ? r.matched : st.books.length;
  st.tagCounts = r.tag_counts ?? {};
  st.flagCounts = r.flag_counts ?? {};
  st.maxPages = typeof r.max_pages === "number" ? r.max_pages : 0;
  st.shelf = r.shelf ?? deriveShelf(st.books);
  buildSorts();
  const sel = el<HTMLSelectElement>("calibre-library-select");
  if (sel) {
    const existing = st.libraries.filter((l) => l.exists);
    sel.replaceChildren(
      ...existing.map((l) => {
        const o = document.createElement("option");
        o.value = l.path;
        o.textContent = l.path.split("/").filter((x) => x !== "").pop() || l.path;
        o.selected = l.path === st.library;
        return o;
      }),
    );
    sel.hidden = existing.length < 2;
  }
}

function buildSorts(): void {
  const sel = el<HTMLSelectElement>("calibre-sort");
  if (!sel) return;
  const pages = pageColumn(st.columns);
  const opts: [string, string][] = [
    ["calibre", t("calibre.sort.author")],
    ["added", t("calibre.sort.added")],
    ["pub", t("calibre.sort.published")],
  ];
  if (pages) {
    const name = pages.name || pages.label;
    opts.push(["short", t("calibre.sort.shortest", { column: name })], ["long", t("calibre.sort.longest", { column: name })]);
  }
  if (!opts.some(([v]) => v === st.sort)) st.sort = "calibre";
  sel.replaceChildren(
    ...opts.map(([v, label]) => {
      const o = document.createElement("option");
      o.value = v;
      o.textContent = label;
      o.selected = v === st.sort;
      return o;
    }),
  );
}

function filterSet(): boolean {
  const f = st.filter;
  return f.search.trim() !== "" || !!f.topTag || !!f.tag || !!f.flag || !!f.series;
}

function chip(label: string, count: number | null, pressed: boolean, onClick: () => void, cls = ""): HTMLElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = `calibre-chip ${cls}`.trim();
  b.setAttribute("aria-pressed", String(pressed));
  b.append(label);
  if (count !== null) {
    const c = document.createElement("span");
    c.className = "calibre-chip-count";
    c.textContent = String(count);
    b.append(c);
  }
  b.addEventListener("click", onClick);
  return b;
}

function drawShelf(): void {
  const shelf = el("calibre-shelf");
  const top = el("calibre-shelf-top");
  const second = el("calibre-shelf-tags");
  if (!shelf || !top || !second) return;
  const flags = st.columns.filter((c) => c.datatype === "bool" && (st.flagCounts[c.label] ?? 0) > 0);
  const hasTags = st.shelf.top.length + st.shelf.others.length > 0;
  shelf.hidden = !hasTags && flags.length === 0;
  const f = st.filter;
  // Counts over the books that pass the other filters, as the engine counted them.
  const countWith = (tag: string, without: "topTag" | "tag") => {
    const c = st.tagCounts[tag];
    return c ? (without === "topTag" ? c.as_top : c.as_tag) : 0;
  };
  const tops: HTMLElement[] = [];
  if (!st.shelf.flat) {
    tops.push(chip(t("calibre.allBooks"), null, !f.topTag && !f.tag, () => ((f.topTag = null), (f.tag = null), draw())));
    for (const tag of st.shelf.top)
      tops.push(chip(tag, countWith(tag, "topTag"), f.topTag === tag, () => ((f.topTag = f.topTag === tag ? null : tag), (f.tag = null), draw())));
    const others = st.shelf.others.map((tag) => [tag, countWith(tag, "tag")] as const).filter(([, n]) => n > 0);
    others.sort((a, b) => b[1] - a[1]);
    second.replaceChildren(...others.map(([tag, n]) => chip(tag, n, f.tag === tag, () => ((f.tag = f.tag === tag ? null : tag), draw()))));
    second.hidden = others.length === 0;
  } else {
    second.hidden = true;
    if (hasTags) {
      tops.push(chip(t("calibre.allBooks"), null, !f.tag, () => ((f.tag = null), draw())));
      const all = st.shelf.others.map((tag) => [tag, countWith(tag, "tag")] as const).filter(([, n]) => n > 0);
      all.sort((a, b) => b[1] - a[1]);
      for (const [tag, n] of all) tops.push(chip(tag, n, f.tag === tag, () => ((f.tag = f.tag === tag ? null : tag), draw())));
    }
  }
  for (const c of flags) {
    const n = st.flagCounts[c.label] ?? 0;
    tops.push(chip(c.name || c.label, n, f.flag === c.label, () => ((f.flag = f.flag === c.label ? null : c.label), draw()), "is-flag"));
  }
  top.replaceChildren(...tops);
}

function coverSlot(b: CalibreBook): HTMLElement {
  const cached = b.cover_path ? st.covers.get(b.cover_path) : null;
  if (cached) {
    const img = document.createElement("img");
    img.className = "calibre-cover";
    img.src = cached;
    img.alt = b.title;
    return img;
  }
  const ph = document.createElement("span");
  ph.className = "calibre-cover";
  if (b.cover_path && cached !== null) {
    ph.dataset.cover = b.cover_path;
    ph.dataset.title = b.title;
  }
  return ph;
}

function firstAuthor(a: string): string {
  return (a ?? "").split(" & ")[0];
}

function pagesOf(b: CalibreBook): number | null {
  const c = pageColumn(st.columns);
  const v = c ? b.custom?.[c.label] : undefined;
  return typeof v === "number" ? v : null;
}

function drawBook(b: CalibreBook): HTMLElement {
  const grid = st.view === "grid";
  const card = document.createElement("button");
  card.type = "button";
  card.className = grid ? "calibre-card" : "calibre-row";
  if (!b.file_path) card.classList.add("is-unavailable");
  if (st.selected !== null && b.id === st.selected) card.classList.add("is-selected");
  const text = document.createElement("span");
  const title = document.createElement("span");
  title.className = "calibre-book-title";
  title.textContent = b.title || t("calibre.untitled");
  const sub = document.createElement("span");
  sub.className = "calibre-book-sub";
  const pages = pagesOf(b);
  if (grid) {
    sub.textContent = firstAuthor(b.authors) + (pages !== null ? ` · ${t("calibre.pages", { count: pages })}` : "");
  } else {
    sub.textContent = b.authors + (b.series ? ` · ${b.series}` + (b.series_index ? ` #${b.series_index}` : "") : "");
  }
  text.append(title, document.createElement("br"), sub);
  if (!grid) {
    const meta = document.createElement("span");
    meta.className = "calibre-book-meta";
    if (b.file_path) {
      const parts = [b.chosen_format];
      if (pages !== null) parts.push(t("calibre.pages", { count: pages }));
      const y = yearOf(b.pubdate);
      if (y !== null) parts.push(String(y));
      for (const c of st.columns) if (c.datatype === "bool" && b.custom?.[c.label] === true) parts.push(`✓ ${c.name || c.label}`);
      meta.textContent = parts.filter((p) => p).join(" · ");
    } else {
      meta.textContent = t("calibre.cannotOpen", { formats: (b.formats ?? []).join(", ") || "—" });
    }
    text.append(document.createElement("br"), meta);
  }
  const badge = document.createElement("span");
  if (b.translations_count > 0) {
    badge.className = "calibre-badge";
    badge.textContent = t("calibre.alreadyTranslated");
  }
  if (grid) card.append(coverSlot(b), badge, text);
  else card.append(coverSlot(b), text, badge);
  card.addEventListener("click", () => {
    st.selected = st.selected !== null && st.selected === b.id ? null : b.id;
    render();
  });
  return card;
}

function drawDetail(b: CalibreBook | undefined): void {
  const pane = el("calibre-detail");
  const body = el("calibre-body");
  if (!pane || !body) return;
  pane.hidden = !b;
  body.classList.toggle("has-detail", !!b);
  if (!b) {
    pane.replaceChildren();
    return;
  }
  const back = document.createElement("button");
  back.type = "button";
  back.className = "link-btn";
  back.textContent = t("calibre.backToList");
  back.addEventListener("click", () => ((st.selected = null), render()));
  const cover = coverSlot(b);
  const h = document.createElement("h3");
  h.textContent = b.title || t("calibre.untitled");
  const by = document.createElement("p");
  by.className = "calibre-book-sub";
  by.textContent = b.authors;
  const items: Node[] = [back, cover, h, by];
  if (b.series) {
    const chipBtn = document.createElement("button");
    chipBtn.type = "button";
    chipBtn.className = "calibre-chip";
    const n = b.series_count ?? st.books.filter((x) => x.series === b.series).length;
    chipBtn.textContent = t("calibre.seriesChip", { series: b.series, volume: b.series_index || 1, count: n });
    chipBtn.addEventListener("click", () => {
      st.filter.series = b.series;
      st.filter.search = "";
      const s = el<HTMLInputElement>("calibre-search");
      if (s) s.value = "";
      draw();
    });
    items.push(chipBtn);
  }
  const facts = document.createElement("dl");
  facts.className = "calibre-facts";
  const fact = (k: string, v: string) => {
    const dt = document.createElement("dt");
    dt.textContent = k;
    const dd = document.createElement("dd");
    dd.textContent = v;
    facts.append(dt, dd);
  };
  const pages = pagesOf(b);
  const pc = pageColumn(st.columns);
  if (pc) fact(pc.name || pc.label, pages !== null ? new Intl.NumberFormat().format(pages) : "—");
  const y = yearOf(b.pubdate);
  fact(t("calibre.fact.published"), y !== null ? String(y) : "—");
  fact(t("calibre.fact.format"), b.chosen_format || (b.formats ?? []).join(", ") || "—");
  fact(t("calibre.fact.size"), sizeText(b.size));
  items.push(facts);
  if (pages !== null) {
    const max = Math.max(st.maxPages, ...st.books.map((x) => pagesOf(x) ?? 0), 1);
    const bar = document.createElement("div");
    bar.className = "calibre-length-bar";
    bar.style.width = `${Math.max(3, Math.round((pages / max) * 100))}%`;
    const words = document.createElement("p");
    words.className = "calibre-book-meta";
    const scale = pages < 80 ? "tiny" : pages < 250 ? "short" : pages < 600 ? "middle" : pages < 1500 ? "long" : "huge";
    words.textContent = `${t("calibre.fact.roughLength")}: ${t(`calibre.scale.${scale}`)} ${t("calibre.scale.estimate")}`;
    items.push(bar, words);
  }
  if (b.comments) {
    const desc = document.createElement("div");
    desc.className = "calibre-desc is-folded";
    desc.append(descriptionNodes(b.comments));
    const more = document.createElement("button");
    more.type = "button";
    more.className = "link-btn";
    more.textContent = t("calibre.readMore");
    more.addEventListener("click", () => {
      const folded = desc.classList.toggle("is-folded");
      more.textContent = folded ? t("calibre.readMore") : t("calibre.showLess");
    });
    items.push(desc, more);
  }
  if (b.translations_count > 0) {
    const p = document.createElement("p");
    p.textContent = t("calibre.translatedNote");
    items.push(p);
  }
  if (!b.file_path) {
    const p = document.createElement("p");
    p.textContent = t("calibre.unavailableNote");
    items.push(p);
  }
  const choose = document.createElement("button");
  choose.type = "button";
  choose.id = "calibre-choose";
  choose.className = "btn btn-action";
  choose.textContent = t("calibre.choose");
  choose.disabled = !b.file_path;
  choose.addEventListener("click", () => {
    el<HTMLDialogElement>("calibre-dialog")?.close();
    if (st.library && typeof b.id === "number") void ports.openCalibreBook({ library: st.library, id: b.id });
    else void ports.openBook(b.file_path);
  });
  items.push(choose);
  pane.replaceChildren(...items);
  serveCovers();
}

/** Asks the engine again for the current filter and sort, then draws the answer. */
function draw(): void {
  render();
  void load(st.library);
}

/** Draws what is held: the engine's first matching books, already filtered and sorted. */
function render(): void {
  const list = el("calibre-list");
  const count = el("calibre-count");
  if (!list || !count) return;
  drawShelf();
  const shown = st.books;
  if (st.selected !== null && !shown.some((b) => b.id === st.selected)) st.selected = null;
  count.replaceChildren(filterSet() ? t("calibre.countFiltered", { shown: st.matched, count: st.total }) : t("calibre.count", { count: st.total }));
  if (st.filter.series) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "calibre-chip";
    b.textContent = t("calibre.seriesFilter", { series: st.filter.series });
    b.addEventListener("click", () => ((st.filter.series = null), draw()));
    count.append(" ", b);
  }
  list.classList.toggle("is-grid", st.view === "grid");
  if (!shown.length) {
    const p = document.createElement("p");
    if (!st.total) p.textContent = t("calibre.emptyLibrary");
    else {
      p.textContent = t("calibre.noMatches") + " ";
      const clear = document.createElement("button");
      clear.type = "button";
      clear.className = "link-btn";
      clear.textContent = t("calibre.clearFilters");
      clear.addEventListener("click", () => {
        clearFilters();
        draw();
      });
      p.append(clear);
    }
    list.replaceChildren(p);
  } else {
    const nodes: Node[] = shown.slice(0, MAX_DRAWN).map(drawBook);
    if (st.matched > Math.min(shown.length, MAX_DRAWN)) {
      const p = document.createElement("p");
      p.className = "calibre-count";
      p.textContent = t("calibre.tooMany", { hidden: st.matched - Math.min(shown.length, MAX_DRAWN) });
      nodes.push(p);
    }
    list.replaceChildren(...nodes);
  }
  drawDetail(st.selected !== null ? st.books.find((b) => b.id === st.selected) : undefined);
  serveCovers();
}

function clearFilters(): void {
  st.filter = { search: "", topTag: null, tag: null, flag: null, series: null };
  const s = el<HTMLInputElement>("calibre-search");
  if (s) s.value = "";
}

/** Fetches the covers of placeholders within 400 px of the visible list. */
function serveCovers(): void {
  const list = el("calibre-list");
  const dialog = el("calibre-dialog");
  if (!list || !dialog) return;
  const view = list.getBoundingClientRect();
  for (const ph of [...dialog.querySelectorAll<HTMLElement>("span.calibre-cover[data-cover]")]) {
    const r = ph.getBoundingClientRect();
    const inDetail = ph.closest("#calibre-detail") !== null;
    if (!inDetail && (r.bottom < view.top - 400 || r.top > view.bottom + 400)) continue;
    const path = ph.dataset.cover ?? "";
    const title = ph.dataset.title ?? "";
    delete ph.dataset.cover;
    const put = (url: string | null) => {
      if (!url || !ph.isConnected) return;
      const img = document.createElement("img");
      img.className = "calibre-cover";
      img.src = url;
      img.alt = title;
      ph.replaceWith(img);
    };
    if (st.covers.has(path)) {
      put(st.covers.get(path) ?? null);
      continue;
    }
    const library = st.library ?? "";
    callCommand<string | null>("calibre_cover", { library, coverPath: path })
      .then((url) => {
        st.covers.set(path, url);
        put(url);
      })
      .catch((e) => {
        if (!st.coverFailureLogged) {
          st.coverFailureLogged = true;
          debugLog(`[calibre] cover failed: ${errorText(e)} (library=${library || "<empty>"})`);
        }
      });
  }
}

/** The engine's arguments for the current filter and sort: the first page of matching books. */
function queryArgs(library: string | null): Record<string, unknown> {
  const f = st.filter;
  return {
    library,
    offset: 0,
    limit: MAX_DRAWN,
    search: f.search.trim(),
    topTag: f.topTag,
    tag: f.tag,
    flag: f.flag,
    series: f.series,
    sort: st.sort,
  };
}

async function load(library: string | null): Promise<void> {
  message("");
  const list = el("calibre-list");
  if (!st.books.length && !st.total && list) {
    const p = document.createElement("p");
    p.textContent = t("calibre.loading");
    list.replaceChildren(p);
  }
  const mine = ++st.query;
  let r: CalibreReply;
  try {
    r = await callCommand<CalibreReply>("calibre_books", queryArgs(library));
  } catch (e) {
    if (mine !== st.query) return;
    list?.replaceChildren();
    message(errorText(e), true);
    return;
  }
  if (mine !== st.query) return; // a newer question is on its way
  if (r.ok !== true) {
    takeIn(r);
    list?.replaceChildren();
    const shelf = el("calibre-shelf");
    if (shelf) shelf.hidden = true;
    const known: Record<string, string> = {
      no_calibre: "calibre.error.noCalibre",
      no_library: "calibre.error.noLibrary",
      not_a_database: "calibre.error.notADatabase",
      schema_too_new: "calibre.error.schemaTooNew",
    };
    message(r.reason && known[r.reason] ? t(known[r.reason]) : (r.error ?? t("calibre.error.unreadable")), true);
    return;
  }
  takeIn(r);
  render();
}

export function openCalibreDialog(): void {
  const dlg = el<HTMLDialogElement>("calibre-dialog");
  if (!dlg) return;
  clearFilters();
  message("");
  if (!dlg.open) openModal(dlg);
  render();
  void load(st.library);
  el("calibre-search")?.focus();
}

/** Start-up probe: the entries show only when Calibre answers. */
async function probe(): Promise<void> {
  try {
    const r = await callCommand<CalibreReply>("calibre_books", queryArgs(null));
    if (r.ok === true || (r.libraries ?? []).some((l) => l.exists)) {
      for (const id of ["calibre-entry", "simple-calibre-btn"]) {
        const e = el(id);
        if (e) e.hidden = false;
      }
      if (r.ok === true) takeIn(r);
    }
  } catch {
    /* ignored */
  }
}

function wire(): void {
  const dlg = el<HTMLDialogElement>("calibre-dialog");
  if (!dlg) return;
  configureDialog(dlg, {
    escape: () => {
      if (st.selected !== null) {
        st.selected = null;
        render();
      } else dlg.close();
    },
    focusBack: true,
  });
  el("calibre-cancel")?.addEventListener("click", () => dlg.close());
  for (const id of ["calibre-open-btn", "simple-calibre-btn"]) el(id)?.addEventListener("click", openCalibreDialog);
  // Typing asks the engine once the keys pause a moment; the held books stay drawn meanwhile.
  let typing: ReturnType<typeof setTimeout> | null = null;
  el<HTMLInputElement>("calibre-search")?.addEventListener("input", (ev) => {
    st.filter.search = (ev.target as HTMLInputElement).value;
    if (typing) clearTimeout(typing);
    typing = setTimeout(() => {
      typing = null;
      draw();
    }, 120);
  });
  el<HTMLSelectElement>("calibre-sort")?.addEventListener("change", (ev) => {
    st.sort = (ev.target as HTMLSelectElement).value;
    draw();
  });
  el<HTMLSelectElement>("calibre-library-select")?.addEventListener("change", (ev) => {
    st.books = [];
    st.total = 0;
    st.selected = null;
    void load((ev.target as HTMLSelectElement).value);
  });
  const setView = (v: "list" | "grid") => {
    st.view = v;
    el("calibre-view-list")?.setAttribute("aria-pressed", String(v === "list"));
    el("calibre-view-grid")?.setAttribute("aria-pressed", String(v === "grid"));
    render();
  };
  el("calibre-view-list")?.addEventListener("click", () => setView("list"));
  el("calibre-view-grid")?.addEventListener("click", () => setView("grid"));
  let last = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  el("calibre-list")?.addEventListener("scroll", () => {
    const now = Date.now();
    if (now - last >= 60) {
      last = now;
      serveCovers();
    } else if (!timer) {
      timer = setTimeout(() => {
        timer = null;
        last = Date.now();
        serveCovers();
      }, 60);
    }
  });
  void probe();
}

registerBootArea("calibre", wire);
