// Proof & Fix's shapes and its one state object (the book, the chapter shown, pending
// corrections, the undo list), with the element lookup and the toast every part uses.
import { t } from "../../shell-api";

export interface Chapter {
  chapter_id: string;
  name: string;
  source_html: string;
  source_blocks?: number;
  href?: string;
}
export interface Reply {
  ok?: boolean;
  error?: string;
  chapters?: Chapter[];
  dismissed?: string[];
  receipt?: Record<string, unknown>;
  reverted?: boolean;
  edit_failed?: number;
  edit_detail?: string[];
  structure?: Record<string, number>;
  structure_warning?: string;
}
export type Op = Record<string, unknown>;
interface UndoEntry {
  label: string;
  inverse: Op[] | null;
  action?: () => Promise<boolean>;
}
export interface Seam {
  chapter: number;
  chapterId: string;
  lower: number;
  upper: string;
  lowerText: string;
  key: string;
}
export interface Snap {
  el: HTMLElement;
  html: string;
  was: string;
  occurrence: number;
}

export const S = {
  root: "",
  epubId: "",
  title: "",
  chapters: [] as Chapter[],
  receipt: null as Record<string, unknown> | null,
  dismissed: new Set<string>(),
  seams: [] as Seam[],
  joined: [] as { key: string; where: string; lower: string }[],
  mended: new Set<string>(),
  undo: [] as UndoEntry[],
  mode: "proofread" as "proofread" | "review" | "structure",
  current: 0,
  snaps: [] as Snap[],
  unsaved: false,
  timer: 0 as ReturnType<typeof setTimeout> | 0,
  queue: Promise.resolve() as Promise<unknown>,
  hits: [] as { chapter: number; block: number }[],
  hit: -1,
  focus: false,
  caret: -1,
  railWidth: 260,
  shown: 0,
  tidyRunning: false,
  tidyRunId: "",
  changed: false,
  onClose: null as ((changed: boolean) => void) | null,
};

export const el = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

/** The book the screen corrects, as the engine's commands name it. */
export function pair(): { epubId: string; root: string } {
  return { epubId: S.epubId, root: S.root };
}

export function keepChapters(list: Chapter[] | undefined): Chapter[] {
  return (list ?? []).filter((c) => c.source_blocks !== 0);
}

// ---- the screen's own seams ----

/**
 * What the lower parts ask of the parts above them: the toast's Undo (proof-chapter.ts), and the
 * redraws after a correction was accepted: the whole screen (proof.ts), the side panel
 * (proof-panels.ts), the search over the changed text (proof-find.ts). Each owner puts its own in
 * when it loads; until then they do nothing.
 */
export const proofHooks = {
  undoLast: (): Promise<void> => Promise.resolve(),
  redrawAll: (_caret?: number): void => {},
  drawPanel: (): void => {},
  runSearch: (): Promise<void> => Promise.resolve(),
};

// ---- toasts ----

export function toast(text: string, problem = false, undo = false): void {
  const box = el("proof-toasts");
  if (!box) return;
  const item = document.createElement("div");
  item.className = problem ? "proof-toast proof-toast--problem" : "proof-toast";
  item.textContent = text;
  if (undo) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "link-btn";
    b.textContent = t("proof.undo");
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      item.remove();
      void proofHooks.undoLast();
    });
    item.append(" ", b);
  }
  item.addEventListener("click", () => item.remove());
  box.append(item);
  if (!problem) setTimeout(() => item.remove(), 4000);
}
