// The glossary review screen's state (the opening, the loaded document, the occurrences), the
// small builders its entries are made of, and what the screen holds that every part reads.
import { byId, el, t } from "../../shell-api";
import { FOLD_THRESHOLD, authoredList, emptyGlossary, type Occurrences, type TermSort } from "./glossary-model";
import type { SeriesMergeReport } from "../../widgets/series-merge";

export type GlossaryFlow = "translate" | "preview" | "library";

export interface GlossaryOpening {
  epubId: string;
  path: string;
  name: string;
  costUsd?: number | null;
  flow: GlossaryFlow;
}

export interface Starters {
  startTranslation?(epubId: string, name: string): void | Promise<void>;
  startPreview?(epubId: string, name: string): void | Promise<void>;
}

export const starters: Starters = {};

/** How "Start translation" and "Start preview" go on after a successful save. */
export function setGlossaryStarters(s: Starters): void {
  Object.assign(starters, s);
}

export const ge = {
  opening: null as GlossaryOpening | null,
  generation: 0,
  loaded: emptyGlossary(),
  baseline: emptyGlossary(),
  loadError: null as string | null,
  occ: null as Occurrences | null,
  series: null as SeriesMergeReport | null,
  snapshot: "",
  sort: "frequency" as TermSort,
  leaving: false,
  /** The state object this screen set; another one of kind "glossary-review" is a new opening. */
  ownState: null as object | null,
};

// ---- small builders ----

export function input(f: string, value: string, placeholderKey?: string): HTMLInputElement {
  const i = document.createElement("input");
  i.type = "text";
  i.dataset.f = f;
  // Terms and their renderings are the book's words: each reads in its own direction.
  i.dir = "auto";
  i.value = value;
  // The hint names the field too: a warning in its tooltip must not become its only name.
  if (placeholderKey) i.setAttribute("aria-label", (i.placeholder = t(placeholderKey)));
  return i;
}

export function area(f: string, value: string, placeholderKey?: string): HTMLTextAreaElement {
  const a = document.createElement("textarea");
  a.dataset.f = f;
  a.dir = "auto";
  a.value = value;
  a.rows = 1;
  if (placeholderKey) a.setAttribute("aria-label", (a.placeholder = t(placeholderKey)));
  a.addEventListener("input", () => grow(a));
  return a;
}

export function grow(a: HTMLTextAreaElement): void {
  a.style.height = "auto";
  a.style.height = `${Math.max(24, a.scrollHeight)}px`;
}

export function select(f: string, options: [string, string][], value: string): HTMLSelectElement {
  const s = document.createElement("select");
  s.dataset.f = f;
  for (const [v, label] of options) {
    const o = document.createElement("option");
    o.value = v;
    o.textContent = label;
    s.append(o);
  }
  s.value = options.some(([v]) => v === value) ? value : options[0][0];
  return s;
}

export function check(f: string, on: boolean, labelKey: string): HTMLLabelElement {
  const l = el("label", "check-row") as HTMLLabelElement;
  const c = document.createElement("input");
  c.type = "checkbox";
  c.dataset.f = f;
  c.checked = on;
  l.append(c, " ", el("span", undefined, t(labelKey)));
  return l;
}

export function labelled(labelKey: string, control: HTMLElement): HTMLLabelElement {
  const l = el("label", "ge-field") as HTMLLabelElement;
  l.append(el("span", "ge-field-label", t(labelKey)), control);
  return l;
}

export function removeButton(ariaKey: string, onClick: () => void, text = "✕"): HTMLButtonElement {
  const b = el("button", "icon-btn ge-remove", text) as HTMLButtonElement;
  b.type = "button";
  b.setAttribute("aria-label", t(ariaKey));
  b.addEventListener("click", onClick);
  return b;
}

export const val = (root: Element, f: string): string => (root.querySelector<HTMLInputElement>(`[data-f="${f}"]`)?.value ?? "");

export const checked = (root: Element, f: string): boolean => root.querySelector<HTMLInputElement>(`[data-f="${f}"]`)?.checked ?? false;

export const all = (root: ParentNode, sel: string): HTMLElement[] => [...root.querySelectorAll<HTMLElement>(sel)];

// ---- what the screen holds ----

export const authoredNames = (): Set<string> => new Set(authoredList(ge.loaded, "names").map((s) => s.trim()));
export const authoredTerms = (): Set<string> => new Set(authoredList(ge.loaded, "terms").map((s) => s.trim()));

export function termRows(): HTMLElement[] {
  return [...all(byId("ge-terms")!, "tr.ge-term"), ...all(byId("ge-terms-rare")!, "tr.ge-term")];
}

export const threshold = (): number => (ge.occ ? Number(byId<HTMLSelectElement>("ge-min-term-occurrences")?.value ?? FOLD_THRESHOLD) : 0);

export function showTab(tab: string): void {
  for (const b of all(document, "#s-glossary-review .ge-tab")) {
    const on = b.dataset.tab === tab;
    b.classList.toggle("is-on", on);
    b.setAttribute("aria-selected", on ? "true" : "false");
  }
  for (const p of all(document, "#s-glossary-review .ge-panel")) p.hidden = p.dataset.panel !== tab;
}
