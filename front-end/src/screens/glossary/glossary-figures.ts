// The glossary review's live figures, drawn again after any edit, removal, restore or addition:
// the tab badges, the summary bar, the folds of rare entries, the clashes between sections, the
// filters and the sort of the terms.
import { byId, el, formatNumber, t } from "../../shell-api";
import {
  CLASH_RECHECK_MS,
  FOLD_THRESHOLD,
  countOf,
  findClashes,
  matchesFilter,
  reaches,
  sortOrder,
  type KeyedEntry,
  type Section,
  type TermSort,
} from "./glossary-model";
import { all, authoredNames, authoredTerms, ge, showTab, termRows, threshold, val } from "./glossary-state";

/** After any edit, removal, restore or addition: badges, summary, blanks label, folds. */
export function changed(): void {
  const aNames = authoredNames();
  const aTerms = authoredTerms();
  const chips = [...all(byId("ge-names")!, ".ge-chip"), ...all(byId("ge-names-rare")!, ".ge-chip")];
  const nameBadge = ge.occ ? chips.filter((c) => reaches(countOf(ge.occ, "names", val(c, "name")), aNames.has(val(c, "name").trim()), FOLD_THRESHOLD, true)).length : chips.length;
  const rows = termRows();
  const termBadge = ge.occ ? rows.filter((r) => reaches(countOf(ge.occ, "terms", val(r, "term")), aTerms.has(val(r, "term").trim()), FOLD_THRESHOLD, true)).length : rows.length;
  byId("ge-badge-names")!.textContent = String(nameBadge);
  byId("ge-badge-terms")!.textContent = String(termBadge);
  byId("ge-badge-phrases")!.textContent = String(all(byId("ge-phrases")!, "tr.ge-phrase").length);
  for (const [fold, list, key] of [["ge-names-fold", "ge-names-rare", "glossaryEdit.rare.names"], ["ge-terms-fold", "ge-terms-rare", "glossaryEdit.rare.terms"]] as const) {
    const n = all(byId(list)!, ".ge-entry").length;
    const d = byId<HTMLDetailsElement>(fold)!;
    d.hidden = n === 0;
    d.querySelector("summary")!.textContent = t(key, { count: n });
  }
  byId("ge-sort")!.hidden = all(byId("ge-terms")!, "tr.ge-term").length < 2;
  refreshSummary();
  recheckClashes(true);
}

export function refreshSummary(): void {
  const rows = termRows();
  const aTerms = authoredTerms();
  const n = threshold();
  const sent = ge.occ ? rows.filter((r) => reaches(countOf(ge.occ, "terms", val(r, "term")), aTerms.has(val(r, "term").trim()), n, false)) : rows;
  const blanks = rows.filter((r) => val(r, "translation").trim() === "");
  const blanksSent = blanks.filter((r) => sent.includes(r)).length;
  const dups = all(byId("s-glossary-review")!, ".ge-entry.is-dup");
  const nameFold = byId<HTMLDetailsElement>("ge-names-fold")!;
  const termFold = byId<HTMLDetailsElement>("ge-terms-fold")!;
  const folded = (nameFold.open ? 0 : all(byId("ge-names-rare")!, ".ge-chip").length) + (termFold.open ? 0 : all(byId("ge-terms-rare")!, "tr.ge-term").length);
  const bar = byId("ge-summary")!;
  const parts: HTMLElement[] = [];
  const part = (text: string, cls: string, act: () => void) => {
    const b = el("button", `link-btn ge-summary-part ${cls}`, text) as HTMLButtonElement;
    b.type = "button";
    b.addEventListener("click", act);
    parts.push(b);
  };
  part(`${formatNumber(sent.length)} ${t("glossaryEdit.summary.sent", { count: rows.length })}`, "", () => {
    showTab("terms");
    byId("ge-min-term-occurrences")?.focus();
  });
  if (blanks.length) part(`${blanks.length} ${t("glossaryEdit.summary.blanks")}`, "is-warn", () => {
    showTab("terms");
    const box = byId<HTMLInputElement>("ge-terms-blanks-only")!;
    box.checked = true;
    applyFilters();
  });
  if (dups.length) part(`${formatNumber(dups.length)} ${t("glossaryEdit.summary.dups", { count: dups.length })}`, "is-danger", () => {
    const first = dups[0];
    showTab(first.closest<HTMLElement>(".ge-panel")?.dataset.panel ?? "names");
    const fold = first.closest("details");
    if (fold) (fold as HTMLDetailsElement).open = true;
    first.querySelector("input")?.focus();
  });
  if (folded) part(`${folded} ${t("glossaryEdit.summary.folded")}`, "", () => {
    nameFold.open = true;
    termFold.open = true;
    refreshSummary();
  });
  bar.replaceChildren(...parts.flatMap((p, i) => (i ? [el("span", "ge-summary-sep", "·"), p] : [p])));

  const blanksRow = byId("ge-blanks-row")!;
  blanksRow.hidden = blanks.length === 0;
  byId("ge-blanks-label")!.textContent = ge.occ ? t("glossaryEdit.blanks.labelSent", { total: blanks.length, sent: blanksSent }) : t("glossaryEdit.blanks.label", { count: blanks.length });
}

let clashTimer: ReturnType<typeof setTimeout> | null = null;
export function recheckClashes(now = false): void {
  if (clashTimer) clearTimeout(clashTimer);
  clashTimer = null;
  if (!now) {
    clashTimer = setTimeout(() => recheckClashes(true), CLASH_RECHECK_MS);
    return;
  }
  const entries: { node: HTMLElement; e: KeyedEntry }[] = [];
  const add = (section: Section, nodes: HTMLElement[], key: string, tl: string) =>
    nodes.forEach((node, index) => entries.push({ node, e: { section, index, key: val(node, key), translation: val(node, tl) } }));
  add("terms", termRows(), "term", "translation");
  add("renderings", all(byId("ge-renderings")!, ".ge-rendering"), "source", "target");
  add("phrases", all(byId("ge-phrases")!, "tr.ge-phrase"), "phrase", "translation");
  const { marks, keys } = findClashes(entries.map((x) => x.e));
  const sectionName: Record<Section, string> = { terms: t("glossaryEdit.tab.terms"), renderings: t("glossaryEdit.nameRenderings.title"), phrases: t("glossaryEdit.tab.phrases") };
  for (const { node, e } of entries) {
    const m = marks.get(`${e.section}:${e.index}`);
    node.classList.toggle("is-clash", !!m);
    const key = node.querySelector<HTMLElement>(`[data-f="${e.section === "renderings" ? "source" : e.section === "terms" ? "term" : "phrase"}"]`);
    if (key) key.title = m ? t("glossaryEdit.clash.title", { section: sectionName[m.section], form: m.form }) : "";
  }
  const note = byId("ge-clash-note")!;
  note.hidden = keys === 0;
  note.textContent = keys ? t("glossaryEdit.clash.note", { count: keys }) : "";
}

export function applyFilters(): void {
  const lists: Record<string, () => HTMLElement[]> = {
    names: () => [...all(byId("ge-names")!, ".ge-chip"), ...all(byId("ge-names-rare")!, ".ge-chip")],
    terms: termRows,
    phrases: () => all(byId("ge-phrases")!, "tr.ge-phrase"),
    cultural: () => all(byId("ge-cultural")!, ".ge-cultural"),
  };
  const blanksOnly = byId<HTMLInputElement>("ge-terms-blanks-only")?.checked ?? false;
  for (const f of all(document, "#s-glossary-review .ge-filter") as HTMLInputElement[]) {
    const kind = f.dataset.list ?? "";
    const items = lists[kind]?.() ?? [];
    let shown = 0;
    for (const item of items) {
      const texts = all(item, "input[type=text], textarea").map((x) => (x as HTMLInputElement).value);
      const hideBlank = kind === "terms" && blanksOnly && val(item, "translation").trim() !== "";
      const ok = matchesFilter(texts, f.value) && !hideBlank;
      item.hidden = !ok;
      if (ok) {
        shown++;
        const fold = item.closest("details");
        if (fold && (f.value.trim() || hideBlank || blanksOnly)) (fold as HTMLDetailsElement).open = true;
      }
    }
    const count = f.parentElement?.querySelector(".ge-filter-count");
    if (count) count.textContent = f.value.trim() ? t("glossaryEdit.filter.count", { shown, total: items.length }) : "";
  }
}

export function sortTerms(sort: TermSort): void {
  ge.sort = sort;
  for (const b of all(byId("ge-sort")!, "button")) b.classList.toggle("is-on", b.dataset.sort === sort);
  for (const body of [byId("ge-terms")!, byId("ge-terms-rare")!]) {
    const rows = all(body, "tr.ge-term").sort((a, b) => Number(a.dataset.built ?? 1e9) - Number(b.dataset.built ?? 1e9));
    const order = sortOrder(rows.map((r) => ({ term: val(r, "term"), translation: val(r, "translation"), note: "" })), sort);
    body.append(...order.map((i) => rows[i]));
  }
}
