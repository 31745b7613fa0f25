// The Polish view's style presets and instructions: the style cards' state, the saved sets (save,
// pick, delete), the instructions stored and confirmed for the open book, and the carry-over note
// that asks whether instructions written for another book still apply.
import { confirmDialog, t } from "../../shell-api";
import {
  CONFIRMED_KEY,
  INSTRUCTIONS_KEY,
  MAX_INSTRUCTIONS,
  SAVED_KEY,
  type SavedInstruction,
  carrySnippet,
  parseSaved,
  presetOfText,
  saveInstruction,
} from "./polish-model";
import { readKey, writeKey } from "../../model/setup-store";
import { inputEl, localizedPreset, option, panel, q, selectEl } from "./polish-state";

export const instructionsBox = () => q<HTMLTextAreaElement>("polish-custom-instructions");
const savedList = (): SavedInstruction[] => parseSaved(readKey(SAVED_KEY));
export const savedEntryFor = (text: string): SavedInstruction | null => savedList().find((e) => e.text.trim() === text.trim()) ?? null;

export function drawStyle(): void {
  for (const card of document.querySelectorAll<HTMLButtonElement>(".polish-style-card")) {
    const on = card.dataset.style === panel.style;
    card.classList.toggle("is-active", on);
    card.setAttribute("aria-pressed", on ? "true" : "false");
  }
  const hint = q("polish-style-hint");
  if (hint)
    hint.textContent = panel.style
      ? t("polishStyle.hint.filled", { snippet: localizedPreset(panel.style).slice(0, 90) })
      : t("polishStyle.hint.default");
}

export function drawSaved(): void {
  const sel = selectEl("polish-instr-select");
  const text = instructionsBox()?.value ?? "";
  const list = savedList();
  if (sel) {
    sel.replaceChildren(option("", t("advanced.savedSets")), ...list.map((e) => option(e.name)));
    sel.hidden = list.length === 0;
    sel.value = savedEntryFor(text)?.name ?? "";
  }
  const del = q("polish-instr-delete-btn");
  if (del) del.hidden = !sel || sel.value === "";
  const save = q<HTMLButtonElement>("polish-instr-save-btn");
  if (save) save.disabled = text.trim() === "";
}

function confirmForOpenBook(): void {
  if (panel.book) {
    panel.confirmedFor = panel.book.epub_id;
    writeKey(CONFIRMED_KEY, panel.book.epub_id);
  } else {
    panel.confirmedFor = "*";
  }
}

/** Every change of the instructions: stored, confirmed for the open book, the preset re-read. */
export function instructionsChanged(): void {
  const box = instructionsBox();
  if (!box) return;
  confirmForOpenBook();
  writeKey(INSTRUCTIONS_KEY, box.value.trim() === "" ? null : box.value);
  panel.style = presetOfText(box.value, localizedPreset);
  drawSaved();
  redraw();
}

export function drawCarryOver(): void {
  const note = q("polish-instr-carryover");
  if (!note) return;
  const text = instructionsBox()?.value ?? "";
  const book = panel.book;
  if (!book || text.trim() === "") {
    note.hidden = true;
    return;
  }
  if (panel.confirmedFor === "*") {
    panel.confirmedFor = book.epub_id;
    writeKey(CONFIRMED_KEY, book.epub_id);
  }
  if (panel.confirmedFor === book.epub_id || readKey(CONFIRMED_KEY) === book.epub_id) {
    note.hidden = true;
    return;
  }
  note.hidden = false;
  const snippet = q("polish-instr-carryover-snippet");
  if (snippet)
    snippet.textContent = t("adv.instrCarry.snippet", {
      text: carrySnippet(text, savedEntryFor(text)?.name ?? null, panel.style ? t(`polishStyle.label.${panel.style}`) : null),
    });
}

function wireSaved(): void {
  const nameRow = q("polish-instr-name-row");
  const nameInput = inputEl("polish-instr-name-input");
  const closeRow = () => {
    if (nameRow) nameRow.hidden = true;
  };
  const confirmName = () => {
    const box = instructionsBox();
    if (!box || !nameInput) return;
    writeKey(SAVED_KEY, JSON.stringify(saveInstruction(savedList(), nameInput.value, box.value)));
    closeRow();
    drawSaved();
    redraw();
  };
  q("polish-instr-save-btn")?.addEventListener("click", () => {
    if ((instructionsBox()?.value.trim() ?? "") === "" || !nameRow || !nameInput) return;
    nameRow.hidden = false;
    nameInput.value = selectEl("polish-instr-select")?.value ?? "";
    nameInput.focus();
    nameInput.select();
  });
  q("polish-instr-name-confirm")?.addEventListener("click", confirmName);
  q("polish-instr-name-cancel")?.addEventListener("click", closeRow);
  nameInput?.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      confirmName();
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopPropagation();
      closeRow();
    }
  });
  selectEl("polish-instr-select")?.addEventListener("change", async (ev) => {
    const name = (ev.target as HTMLSelectElement).value;
    const entry = savedList().find((e) => e.name === name);
    const box = instructionsBox();
    if (!entry || !box) return;
    const cur = box.value.trim();
    const known = cur === "" || savedEntryFor(cur) !== null || presetOfText(cur, localizedPreset) !== null;
    if (!known) {
      const ok = await confirmDialog(t("adv.instrSaved.replace", { name }), { title: t("adv.instrSaved.replace.title"), kind: "warning" });
      if (!ok) {
        drawSaved();
        return;
      }
    }
    box.value = entry.text.slice(0, MAX_INSTRUCTIONS);
    instructionsChanged();
  });
  q("polish-instr-delete-btn")?.addEventListener("click", async () => {
    const name = selectEl("polish-instr-select")?.value ?? "";
    if (!name) return;
    const ok = await confirmDialog(t("adv.instrSaved.delete", { name }), { title: t("adv.instrSaved.delete.title"), kind: "warning" });
    if (!ok) return;
    writeKey(SAVED_KEY, JSON.stringify(savedList().filter((e) => e.name !== name)));
    drawSaved();
    redraw();
  });
}

function wireCarryOver(): void {
  q("polish-instr-carryover-keep")?.addEventListener("click", () => {
    confirmForOpenBook();
    redraw();
  });
  q("polish-instr-carryover-review")?.addEventListener("click", () => openAdvancedDialog(true));
  q("polish-instr-carryover-off")?.addEventListener("click", async () => {
    const box = instructionsBox();
    if (!box) return;
    const text = box.value.trim();
    const known = savedEntryFor(text) !== null || presetOfText(text, localizedPreset) !== null;
    if (!known) {
      const ok = await confirmDialog(t("adv.instrCarry.off"), { title: t("adv.instrCarry.off.title"), kind: "warning" });
      if (!ok) return;
    }
    box.value = "";
    instructionsChanged();
  });
}

/** What a change of the instructions redraws (the whole panel) and what "Review" opens (the advanced dialog), given by the panel's wiring. */
let redraw: () => void = () => {};
let openAdvancedDialog: (focusInstructions: boolean) => void = () => {};

/** Wires the saved sets and the carry-over note; a change then redraws the panel through `redrawPanel`. */
export function wireInstructions(redrawPanel: () => void, openAdvanced: (focusInstructions: boolean) => void): void {
  redraw = redrawPanel;
  openAdvancedDialog = openAdvanced;
  wireSaved();
  wireCarryOver();
}
