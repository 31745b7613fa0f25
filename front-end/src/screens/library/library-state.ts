// The Library view's one state object (the books of the last reply, the choices on screen, the
// runs at work) with the element helpers every part of the view uses.
import type { ActiveRun, DrillDown, LibraryEntry, StatusFilter } from "../../model/library-model";
import { LibraryIndex } from "../../model/library-index";

export const state = {
  entries: [] as LibraryEntry[],
  index: new LibraryIndex([]),
  status: null as StatusFilter,
  shelf: false,
  selected: null as string | null,
  drill: null as DrillDown | null,
  runs: new Map<string, ActiveRun>(),
  sendEnabled: false,
  loads: 0,
};

export const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

export function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

export function lang(): string {
  return document.documentElement.lang || "en";
}

export function entryById(id: string | null): LibraryEntry | undefined {
  return state.index.get(id);
}
