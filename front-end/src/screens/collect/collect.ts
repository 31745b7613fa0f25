// The Collect view (tab "collect"): the article pile. Articles are listed in pile order with
// selection, reordering, renaming, the keep-as-is mark and removal; the book card shows what a
// binding would make; the intake field takes links and short texts; files are added from the open
// dialog or dropped. Every pile action goes through pileCall, which relays the engine's reply. The
// pile with its messages, cover and title (collect-pile.ts) and the adding of files and texts
// (collect-intake.ts) have files of their own below this one.
import { type Screen, navigate } from "../../core/navigation";
import markup from "./collect.html";
import { backend } from "../../core/backend";
import {
  callCommand,
  confirmDialog,
  currentTab,
  debugLog,
  errorText,
  registerBootArea,
  registerShellHooks,
  revealLabelKey,
  revealPath,
  switchTab,
  t,
} from "../../shell-api";
import { articlePrefix, bookPages, readingMinutes, reorder, sharedLanguage, sourceHost, plainLanguageName } from "../../model/collect-rules";
import { chapterChoices, drawChapterPanel } from "../../widgets/chapter-panel";
import { setTick } from "../../model/chapter-choices";
import { estimateTranslationCost } from "../../model/estimate";
import { providePorts, ports } from "../../core/ports";

import {
  DEFAULT_MODEL,
  bookTitle,
  bumpCover,
  commitBookTitle,
  el,
  goingIn,
  listPile,
  numberFmt,
  pileCall,
  pileState,
  restoreBookTitle,
  setBusy,
  setMessage,
  setPileDrawing,
  toast,
  type PileItem,
} from "./collect-pile";
import { collectDrop, intakeAdd, intakePaste, onDrop, pickFiles } from "./collect-intake";

export const collectScreen: Screen = { name: "collect", slot: "card", markup };

setPileDrawing(render);

// ---- drawing ----

function targetName(): string | null {
  const s = document.getElementById("target-language-select") as HTMLSelectElement | null;
  if (!s) return null;
  // The option's value: its text is the language's name in the interface language.
  return plainLanguageName(s.value);
}

function languageName(tag: string): string | null {
  const base = tag.split("-")[0].toLowerCase();
  if (!base) return null;
  if (base === "en") return "English";
  try {
    return new Intl.DisplayNames(["en"], { type: "language" }).of(base) ?? null;
  } catch {
    return null;
  }
}

/** Where an article without a usable address came from; a file by its own kind. */
function originLabel(item: PileItem): string {
  if (item.origin === "epub") return t("collect.row.epub");
  if (item.origin === "text") return item.file_kind === "markdown" ? t("collect.row.markdown") : t("collect.row.text");
  return t("collect.row.pasted");
}

function metaLine(item: PileItem): HTMLElement {
  const meta = document.createElement("div");
  meta.className = "collect-row-meta";
  const parts: (string | HTMLElement)[] = [];
  const host = sourceHost(item.source_url);
  parts.push(host ?? originLabel(item));
  const words = item.words ?? 0;
  parts.push(
    item.chapters > 1
      ? t("collect.metaChapters", { count: words, chapters: t("collect.metaChapters.chapters", { count: item.chapters }) })
      : t("collect.metaRead", { count: words, minutes: readingMinutes(words) }),
  );
  const added = Date.parse(item.added_at);
  if (!Number.isNaN(added)) parts.push(t("collect.metaAdded", { date: new Date(added).toLocaleDateString() }));
  if (item.bound_at) {
    const s = document.createElement("span");
    s.className = "collect-meta-bound";
    s.textContent = t("collect.metaBound");
    const d = Date.parse(item.bound_at);
    s.title = t("collect.metaBound.title", { date: Number.isNaN(d) ? item.bound_at : new Date(d).toLocaleString() });
    parts.push(s);
  }
  if (item.keep_original) {
    const s = document.createElement("span");
    s.className = "collect-meta-kept";
    s.textContent = t("collect.metaKept");
    s.title = t("collect.metaKept.title");
    parts.push(s);
  } else {
    const target = targetName();
    const name = languageName(item.language ?? "");
    if (target && name && plainLanguageName(name) === target) {
      const b = document.createElement("button");
      b.type = "button";
      b.className = "link-btn collect-keep-suggest";
      b.textContent = t("collect.keepSuggest", { language: target });
      b.disabled = pileState.busy;
      b.addEventListener("click", () => void keep(true, [item.id]));
      parts.push(b);
    }
  }
  const notes: string[] = [];
  if (Array.isArray(item.dropped) && item.dropped.length) notes.push(t("collect.noteDropped"));
  for (const w of item.warnings ?? []) notes.push(w);
  if (notes.length) {
    const s = document.createElement("span");
    s.className = "collect-row-notes";
    s.textContent = notes.join(" · ");
    parts.push(s);
  }
  parts.forEach((p, i) => {
    if (i) meta.append(" · ");
    meta.append(p);
  });
  return meta;
}

function drawRow(item: PileItem, index: number): HTMLElement {
  const row = document.createElement("div");
  row.className = "collect-row";
  row.setAttribute("role", "listitem");
  row.tabIndex = 0;
  row.dataset.id = item.id;
  row.classList.toggle("is-picked", pileState.selected.has(item.id));
  row.classList.toggle("is-bound", !!item.bound_at);
  row.classList.toggle("is-kept", item.keep_original);

  const tick = document.createElement("input");
  tick.type = "checkbox";
  tick.className = "collect-tick";
  tick.checked = pileState.selected.has(item.id);
  tick.disabled = pileState.busy;
  tick.setAttribute("aria-label", item.title);
  tick.addEventListener("click", (ev) => pick(item.id, tick.checked, (ev as MouseEvent).shiftKey));

  const grip = document.createElement("span");
  grip.className = "collect-grip";
  grip.textContent = "⠿";
  grip.title = t("collect.reorder");
  grip.addEventListener("pointerdown", (ev) => startDrag(ev, row, index));

  const body = document.createElement("div");
  body.className = "collect-row-body";
  const name = document.createElement("input");
  name.type = "text";
  name.className = "collect-row-name";
  name.value = item.title;
  name.setAttribute("aria-label", t("collect.rename"));
  let escaped = false;
  name.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      name.blur();
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopPropagation();
      escaped = true;
      name.value = item.title;
      name.blur();
    }
  });
  name.addEventListener("blur", () => {
    const v = name.value.trim();
    if (escaped || v === "" || v === item.title) {
      escaped = false;
      name.value = item.title;
      return;
    }
    void pileCall("rename", { args: [item.id], title: v });
  });
  body.append(name, metaLine(item));

  const actions = document.createElement("div");
  actions.className = "collect-row-actions";
  const keepBtn = document.createElement("button");
  keepBtn.type = "button";
  keepBtn.className = "btn collect-keep";
  keepBtn.textContent = item.keep_original ? t("collect.keep.undo") : t("collect.keep");
  keepBtn.setAttribute("aria-pressed", String(item.keep_original));
  keepBtn.disabled = pileState.busy;
  keepBtn.addEventListener("click", () => void keep(!item.keep_original, [item.id]));
  const edit = document.createElement("button");
  edit.type = "button";
  edit.className = "btn collect-edit";
  edit.textContent = t("collect.edit");
  // Read & edit: Proof & Fix on the article's own folder (its `source.epub`).
  edit.disabled = pileState.busy || !item.root;
  edit.addEventListener("click", () => void navigate("proof", { root: item.root, title: item.title, receipt: null }));
  const rm = document.createElement("button");
  rm.type = "button";
  rm.className = "icon-btn collect-remove";
  rm.textContent = "✕";
  rm.title = t("collect.remove");
  rm.setAttribute("aria-label", t("collect.remove"));
  rm.disabled = pileState.busy;
  rm.addEventListener("click", () => void removeOne(item));
  actions.append(keepBtn, edit, rm);

  row.append(tick, grip, body, actions);
  row.addEventListener("keydown", (ev) => {
    if (!ev.altKey || pileState.busy || ev.target !== row) return;
    if (ev.key !== "ArrowUp" && ev.key !== "ArrowDown") return;
    ev.preventDefault();
    const ids = pileState.list.map((i) => i.id);
    const slot = ev.key === "ArrowUp" ? index - 1 : index + 2;
    const next = reorder(ids, index, slot);
    if (!next) return;
    void pileCall("order", { args: next }).then(() => {
      document.querySelector<HTMLElement>(`.collect-row[data-id="${CSS.escape(item.id)}"]`)?.focus();
    });
  });
  return row;
}

function drawSelection(): void {
  const bar = el("collect-selbar");
  const list = el("collect-list");
  const picked = pileState.list.filter((i) => pileState.selected.has(i.id));
  list?.classList.toggle("is-picking", picked.length > 0);
  if (!bar) return;
  bar.hidden = picked.length === 0;
  if (!picked.length) return;
  const count = el("collect-sel-count");
  if (count) count.textContent = t("collect.sel.count", { count: picked.length });
  const all = el("collect-selall");
  if (all) all.hidden = picked.length === pileState.list.length;
  const k = el<HTMLButtonElement>("collect-selkeep");
  if (k) {
    k.hidden = !picked.some((i) => !i.keep_original);
    k.disabled = pileState.busy;
  }
  const tr = el<HTMLButtonElement>("collect-seltranslate");
  if (tr) {
    tr.hidden = !picked.some((i) => i.keep_original);
    tr.disabled = pileState.busy;
  }
  const rm = el<HTMLButtonElement>("collect-selremove");
  if (rm) rm.disabled = pileState.busy || picked.length === 0;
}

function drawBook(): void {
  const items = goingIn();
  const toc = el("collect-toc");
  const tocEmpty = el("collect-toc-empty");
  const fmt = numberFmt();
  if (toc) {
    toc.replaceChildren(
      ...items.map((i) => {
        const li = document.createElement("li");
        const ttl = document.createElement("span");
        ttl.className = "collect-toc-title";
        ttl.textContent = i.title;
        const w = document.createElement("span");
        w.className = "collect-toc-words";
        w.textContent = fmt.format(i.words ?? 0);
        li.append(ttl, w);
        return li;
      }),
    );
  }
  if (tocEmpty) tocEmpty.hidden = items.length > 0;
  const words = items.reduce((s, i) => s + (i.words ?? 0), 0);
  const size = el("collect-book-size");
  if (size) {
    const n = items.length === 1 ? t("collect.book.oneArticle") : t("collect.book.articles", { count: items.length });
    size.textContent = `${n} · ${t("collect.book.words", { count: words })} · ${t("collect.book.pages", { count: bookPages(words) })}`;
  }
  let model = "";
  try {
    model = (localStorage.getItem("orvik.translateModel") ?? "").trim();
  } catch {
    model = "";
  }
  if (!model) model = (document.getElementById("model-select") as HTMLSelectElement | null)?.value ?? "";
  if (!model) model = DEFAULT_MODEL;
  const label = el("collect-cost-label");
  if (label) label.textContent = t("collect.book.costLabel", { model });
  const allKept = items.length > 0 && items.every((i) => i.keep_original);
  const cost = el("collect-cost");
  const sub = el("collect-cost-sub");
  if (cost && sub) {
    if (!items.length) {
      cost.textContent = "—";
      sub.textContent = t("collect.book.costSub");
    } else if (allKept) {
      cost.textContent = "—";
      sub.textContent = t("collect.book.costKept");
    } else {
      const chars = items.filter((i) => !i.keep_original).reduce((s, i) => s + (i.chars ?? 0), 0);
      const usd = collectCost.estimate ? collectCost.estimate(model, chars, targetName() ?? "") : null;
      if (usd === null) {
        cost.textContent = "—";
        sub.textContent = t("collect.book.costUnpriced");
      } else {
        cost.textContent = t("collect.book.cost", { cost: usd.toFixed(2) });
        sub.textContent = t("collect.book.costSub");
      }
    }
  }
  const bind = el<HTMLButtonElement>("collect-bind-btn");
  if (bind) {
    bind.disabled = items.length === 0 || pileState.busy;
    bind.textContent = allKept ? t("collect.bindKept") : t("collect.bind");
  }
  const bindSub = el("collect-bind-sub");
  if (bindSub) {
    bindSub.textContent = !items.length
      ? t("collect.book.bindEmpty")
      : allKept
        ? t("collect.book.bindSubKept")
        : pileState.selected.size
          ? t("collect.book.bindSubPicked")
          : t("collect.book.bindSub", { count: items.length });
  }
}

/** The bound book's translation cost by the Translate setup's estimator (no glossary passes): US
 *  dollars, or null for an unpriced model. */
export function pileCostUsd(model: string, chars: number, target: string): number | null {
  if (!model) return null;
  const e = estimateTranslationCost({ model, chars, target: target || null, basePass: false });
  return e.unpriced.length > 0 ? null : e.total;
}

/** The estimator the pile's cost figure uses (tests may put another in its place). */
export const collectCost: { estimate: ((model: string, chars: number, target: string) => number | null) | null } = { estimate: pileCostUsd };

export function render(): void {
  const ids = new Set(pileState.list.map((i) => i.id));
  for (const id of [...pileState.selected]) if (!ids.has(id)) pileState.selected.delete(id);
  if (pileState.anchor && !ids.has(pileState.anchor)) pileState.anchor = null;
  const list = el("collect-list");
  if (list) list.replaceChildren(...pileState.list.map((i, n) => drawRow(i, n)));
  const empty = el("collect-empty");
  if (empty) empty.hidden = pileState.list.length > 0;
  drawSelection();
  drawBook();
}

// ---- selection, keep, remove ----

function pick(id: string, on: boolean, shift: boolean): void {
  if (shift && pileState.anchor) {
    const ids = pileState.list.map((i) => i.id);
    const a = ids.indexOf(pileState.anchor);
    const b = ids.indexOf(id);
    if (a >= 0 && b >= 0) for (const x of ids.slice(Math.min(a, b), Math.max(a, b) + 1)) on ? pileState.selected.add(x) : pileState.selected.delete(x);
  }
  if (on) pileState.selected.add(id);
  else pileState.selected.delete(id);
  pileState.anchor = id;
  render();
}

async function keep(on: boolean, ids: string[]): Promise<void> {
  if (!ids.length || pileState.busy) return;
  setBusy(true);
  try {
    await pileCall("keep", { args: [on ? "on" : "off", ...ids] });
  } finally {
    setBusy(false);
  }
}

async function removeOne(item: PileItem): Promise<void> {
  const ok = await confirmDialog(t("collect.removeConfirm", { title: item.title }), { title: t("collect.removeConfirmTitle"), kind: "warning" });
  if (!ok) return;
  setMessage("");
  await pileCall("remove", { args: [item.id] });
}

async function removePicked(): Promise<void> {
  const ids = pileState.list.filter((i) => pileState.selected.has(i.id)).map((i) => i.id);
  if (!ids.length) return;
  const ok = await confirmDialog(t("collect.sel.removeConfirm", { count: ids.length }), { title: t("collect.removeConfirmTitle"), kind: "warning" });
  if (!ok) return;
  setMessage("");
  pileState.selected.clear();
  pileState.anchor = null;
  await pileCall("remove", { args: ids });
}

// ---- dragging ----

function startDrag(ev: PointerEvent, row: HTMLElement, from: number): void {
  if (ev.button !== 0 || pileState.busy || pileState.list.length < 2) return;
  ev.preventDefault();
  const grip = ev.currentTarget as HTMLElement;
  grip.setPointerCapture?.(ev.pointerId);
  const startY = ev.clientY;
  let dragging = false;
  let slot = from;
  const line = el("collect-drop-line");
  const rows = () => [...document.querySelectorAll<HTMLElement>("#collect-list .collect-row")];
  const move = (e: PointerEvent) => {
    const dy = e.clientY - startY;
    if (!dragging && Math.abs(dy) >= 4) {
      dragging = true;
      row.classList.add("is-dragging");
    }
    if (!dragging) return;
    row.style.transform = `translateY(${dy}px)`;
    const all = rows();
    slot = all.length;
    for (let i = 0; i < all.length; i++) {
      const r = all[i].getBoundingClientRect();
      if (r.top + r.height / 2 > e.clientY) {
        slot = i;
        break;
      }
    }
    if (line) {
      const host = line.offsetParent?.getBoundingClientRect() ?? { top: 0 };
      const ref = slot < all.length ? all[slot].getBoundingClientRect().top - 5 : all[all.length - 1].getBoundingClientRect().bottom + 2;
      line.style.top = `${ref - host.top}px`;
      line.hidden = false;
    }
  };
  const up = () => {
    grip.removeEventListener("pointermove", move);
    grip.removeEventListener("pointerup", up);
    grip.removeEventListener("pointercancel", up);
    row.classList.remove("is-dragging");
    row.style.transform = "";
    if (line) line.hidden = true;
    if (!dragging) return;
    const next = reorder(
      pileState.list.map((i) => i.id),
      from,
      slot,
    );
    if (next) void pileCall("order", { args: next });
  };
  grip.addEventListener("pointermove", move);
  grip.addEventListener("pointerup", up);
  grip.addEventListener("pointercancel", up);
}

// ---- binding ----

async function bind(): Promise<void> {
  const items = goingIn();
  if (!items.length || pileState.busy) return;
  const ids = items.map((i) => i.id);
  const allKept = items.every((i) => i.keep_original);
  setBusy(true);
  try {
    if (allKept) {
      setMessage(t("collect.making", { count: items.length }));
      const language = sharedLanguage(items.map((i) => i.language ?? ""));
      const reply = await pileCall("bind", { args: ids, title: bookTitle(), language });
      if (!reply) return;
      if (!reply.epub_path) {
        setMessage(t("collect.bindFailed", { error: "no file" }), true);
        return;
      }
      const path = reply.epub_path;
      debugLog(`[pile] made ${items.length} kept articles into ${path} — nothing translated`);
      const m = setMessage(t("collect.made", { count: items.length, title: reply.title ?? "" }) + " ");
      if (m) {
        m.append(revealLink(path), " · ", saveCopyLink(path));
      }
      return;
    }
    setMessage(t("collect.binding"));
    const reply = await pileCall("bind", { args: ids, title: bookTitle() });
    if (!reply) return;
    if (!reply.epub_path) {
      setMessage(t("collect.bindFailed", { error: "no file" }), true);
      return;
    }
    const path = reply.epub_path;
    debugLog(`[pile] bound ${reply.chapters ?? 0} articles (${reply.words ?? 0} words) → ${path}`);
    const m = setMessage(t("collect.bound", { count: reply.chapters ?? ids.length, title: reply.title ?? "" }) + " ");
    m?.append(revealLink(path));
    const keptPrefixes = items.map((it, k) => (it.keep_original ? articlePrefix(k + 1) : null)).filter((p): p is string => p !== null);
    await switchTab("translate");
    // From here the bound book goes the road of a converted PDF: under its own title, chapter
    // detection when it is one long document, then Proof & Fix on its folder.
    const root = reply.preview_root ?? null;
    const title = reply.title ?? bookTitle();
    boundConversion.root = root;
    boundConversion.title = title;
    await ports.filePicked(path, { name: title, conversionRoot: root });
    if (ports.book.path !== path) return;
    if (ports.book.report?.is_monolith === true && !ports.resplitBoundariesFor(path)) {
      await new Promise<void>((resolve) => void navigate("detect-chapters", { onClose: resolve }));
      if (ports.book.path !== path) return;
    }
    if (keptPrefixes.length) untickKept(keptPrefixes);
    if (root) {
      await navigate("proof", {
        root,
        title,
        receipt: null,
        onClose: (changed) => {
          if (changed && ports.book.path === path) void ports.filePicked(path, { name: title, conversionRoot: root });
        },
      });
    }
  } finally {
    setBusy(false);
  }
}

/** The bound book's folder and title, handled like a converted PDF's. */
export const boundConversion = { root: null as string | null, title: "" };

function untickKept(prefixes: string[]): void {
  const chapters = ports.book.report?.chapters ?? [];
  if (!chapters.length) return;
  let n = 0;
  for (const ch of chapters) {
    const ids = ch.ids ?? [];
    if (!ids.length) continue;
    if (prefixes.some((p) => ids.every((id) => id.startsWith(p)))) {
      setTick(chapterChoices, ch, false);
      n++;
    }
  }
  debugLog(`[pile] ${n} chapter(s) from kept articles unticked`);
  drawChapterPanel(chapters, ports.book.path !== "" ? ports.book.path : ports.book.epubId);
}

function revealLink(path: string): HTMLElement {
  const a = document.createElement("button");
  a.type = "button";
  a.className = "link-btn";
  a.textContent = t(revealLabelKey());
  a.addEventListener("click", () => void revealPath(path));
  return a;
}

function saveCopyLink(path: string): HTMLElement {
  const a = document.createElement("button");
  a.type = "button";
  a.className = "link-btn";
  a.textContent = t("collect.saveCopy");
  a.addEventListener("click", async () => {
    try {
      await callCommand("save_preview_copy", { src: path });
    } catch (e) {
      toast(errorText(e), true);
    }
  });
  return a;
}

// ---- wiring ----

function wire(): void {
  registerShellHooks({
    setCollectMessage: (text: string) => void setMessage(text),
    listPile,
  });
  restoreBookTitle();
  const line = el("collect-cover-title");
  line?.addEventListener("blur", commitBookTitle);
  line?.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      line.blur();
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopPropagation();
      restoreBookTitle();
      line.blur();
    }
  });
  line?.addEventListener("paste", (ev) => {
    ev.preventDefault();
    const text = (ev.clipboardData?.getData("text/plain") ?? "").replace(/\s+/g, " ");
    document.execCommand("insertText", false, text);
  });
  el("collect-cover-remove")?.addEventListener("click", async () => {
    setBusy(true);
    try {
      if (await pileCall("uncover")) toast(t("collect.cover.removed"));
    } finally {
      setBusy(false);
    }
  });
  el("collect-cover")?.addEventListener("animationend", () => el("collect-cover")?.classList.remove("is-bump"));
  el("collect-add-btn")?.addEventListener("click", () => void pickFiles());
  el("collect-bind-btn")?.addEventListener("click", () => void bind());
  el("collect-intake-add")?.addEventListener("click", () => void intakeAdd());
  const input = el<HTMLInputElement>("collect-intake-input");
  input?.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      void intakeAdd();
    }
  });
  input?.addEventListener("paste", (ev) => {
    if (intakePaste.handle(ev)) ev.preventDefault();
  });
  el("collect-selall")?.addEventListener("click", () => {
    for (const i of pileState.list) pileState.selected.add(i.id);
    render();
  });
  el("collect-selnone")?.addEventListener("click", () => {
    pileState.selected.clear();
    pileState.anchor = null;
    render();
  });
  const picked = () => pileState.list.filter((i) => pileState.selected.has(i.id)).map((i) => i.id);
  el("collect-selkeep")?.addEventListener("click", () => void keep(true, picked()));
  el("collect-seltranslate")?.addEventListener("click", () => void keep(false, picked()));
  el("collect-selremove")?.addEventListener("click", () => void removePicked());
  document.getElementById("target-language-select")?.addEventListener("change", () => {
    if (pileState.list.length) render();
  });
  void backend()
    .onDragDrop((e) => {
      if (currentTab() !== "collect") return;
      const zone = collectDrop.pasteOpen() ? null : el("collect-intake");
      if (e.type === "enter") {
        zone?.classList.add("drag-active");
        el("collect-cover")?.classList.add("drag-active");
      } else {
        el("collect-intake")?.classList.remove("drag-active");
        el("collect-cover")?.classList.remove("drag-active");
        if (e.type === "drop") void onDrop(e.paths);
      }
    })
    .catch((err) => debugLog(`[drop] unavailable: ${errorText(err)}`));
  render();
}

registerBootArea("collect", wire);

declare module "../../core/ports" {
  interface Ports {
    bumpCover: typeof bumpCover;
    collectDrop: typeof collectDrop;
    intakePaste: typeof intakePaste;
    pileCall: typeof pileCall;
    pileState: typeof pileState;
    setBusy: typeof setBusy;
    setMessage: typeof setMessage;
  }
}
providePorts({ bumpCover, collectDrop, intakePaste, pileCall, pileState, setBusy, setMessage });
