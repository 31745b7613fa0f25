// The Library's selection and its detail pane: the selected book's journey (what was spent on it,
// by which model), its actions and what each one opens. An action that changes the books reloads
// the Library through the shell's reloadLibrary, which is this view's loadLibrary.
import { navigate } from "../../core/navigation";
import { bidiValue, callCommand, confirmDialog, debugLog, errorText, messageDialog, readingArrow, revealLabelKey, revealPath, shellHooks, switchTab, t } from "../../shell-api";
import {
  bookTotal,
  entryActions,
  languageText,
  modelText,
  moneyText,
  polishMoney,
  primaryActionId,
  titleShown,
  translationMoney,
  type LibraryEntry,
} from "../../model/library-model";
import { ports } from "../../core/ports";
import { byId, el, entryById, lang, state } from "./library-state";
import { badges, cover, progressBlock } from "./library-book";

export function selectToggle(id: string): void {
  state.selected = state.selected === id ? null : id;
  markSelection();
  renderLibraryDetail();
}

export function markSelection(): void {
  for (const node of document.querySelectorAll<HTMLElement>("#library-list .library-row, #library-shelf .library-book")) {
    const on = node.dataset.epubId === state.selected;
    node.classList.toggle("is-sel", on);
    const button = node.classList.contains("library-book") ? node : node.querySelector(".library-row-select");
    button?.setAttribute("aria-pressed", on ? "true" : "false");
  }
}

// The actions whose screens exist in this build; the others are shown disabled with a reason.
const AVAILABLE_ACTIONS = new Set([
  "show_run", "recover", "resume_translation", "resume_polish", "continue_translation", "continue_full_translation",
  "reveal_polished", "reveal", "send_ereader", "polish_book", "compare", "glossary", "chapters", "details", "delete",
]);

function journeyStep(what: string, sub: string, amount: string, running = false): HTMLElement {
  const li = el("li", `lib-j-step${running ? " is-running" : ""}`);
  const whatBox = el("div", "lib-j-what");
  whatBox.append(el("strong", undefined, what));
  if (sub) whatBox.append(el("div", "lib-j-sub", sub));
  li.append(el("span", "lib-j-dot"), whatBox, el("span", "lib-j-amt", amount));
  return li;
}

function journey(e: LibraryEntry): HTMLElement | null {
  const list = el("ol", "lib-journey");
  const tm = translationMoney(e);
  const tModel = modelText(e.translate_model_label, e.translate_model);
  if (tm || tModel) {
    const what = t("library.journey.translated") + (e.target_language ? ` ${readingArrow()} ${bidiValue(languageText(e.target_language))}` : "");
    const uploaded = e.uploaded_at && Number.isFinite(Date.parse(e.uploaded_at)) ? new Date(Date.parse(e.uploaded_at)).toLocaleDateString(lang()) : "";
    list.append(journeyStep(what, [tModel, uploaded].filter(Boolean).map(bidiValue).join(" · "), tm ? moneyText(tm) : ""));
  }
  const pm = polishMoney(e);
  const pModel = modelText(e.polish_model_label, e.polish_model);
  if (pm || pModel) {
    const sub = e.polish_count > 1 ? t("library.money.polish.title_latest_of", { count: e.polish_count }) : pModel;
    list.append(journeyStep(`✦ ${t("library.journey.polished")}`, sub, pm ? moneyText(pm) : ""));
  }
  if (typeof e.glossary_only_cost_usd === "number")
    list.append(journeyStep(t("library.money.glossary"), modelText(null, e.glossary_only_model),
      moneyText({ amount: e.glossary_only_cost_usd, currency: "usd" })));
  const run = state.runs.get(e.epub_id);
  const runCost = e.status === "in_progress" && run && run.cost_usd && run.cost_usd > 0 ? run.cost_usd : 0;
  if (e.status === "in_progress" && run)
    list.append(journeyStep(run.batch ? t("library.chip.batch_running") : t("library.journey.running"), t("library.journey.running.sub"),
      runCost > 0 ? moneyText({ amount: runCost, currency: "usd" }) : "", true));
  if (!list.childElementCount) return null;
  const total = bookTotal(e);
  let totalText = "";
  if (!total && runCost > 0) totalText = moneyText({ amount: runCost, currency: "usd" });
  else if (total && (runCost === 0 || total.currency === "usd")) totalText = moneyText({ amount: total.amount + runCost, currency: total.currency });
  const box = el("div");
  box.append(list);
  if (totalText) {
    const line = el("div", "lib-j-total");
    line.append(el("span", undefined, t("library.journey.total")), el("strong", undefined, totalText));
    box.append(line);
  }
  return box;
}

export function renderLibraryDetail(): void {
  const pane = byId("library-detail");
  const sheet = byId("library-sheet");
  if (!pane || !sheet) return;
  const e = entryById(state.selected);
  pane.replaceChildren();
  pane.hidden = !e;
  sheet.classList.toggle("has-detail", !!e);
  if (!e) return;

  const back = el("button", "lib-d-close", t("library.pane.back"));
  back.type = "button";
  back.addEventListener("click", () => clearSelection());
  const head = el("div", "lib-d-head");
  const text = el("div", "lib-d-head-text");
  text.append(el("h3", "lib-d-title", titleShown(e)));
  if (e.author) text.append(el("div", "lib-d-author", e.author));
  const badgeBox = el("div", "lib-d-badges");
  badgeBox.append(...badges(e, true));
  text.append(badgeBox);
  head.append(cover(e, "pane"), text);
  pane.append(back, head);
  const progress = progressBlock(e);
  if (progress) pane.append(progress);
  const j = journey(e);
  if (j) pane.append(j);
  if (e.status === "cancelled" && e.recoverable) pane.append(el("p", "library-choice-note", t("library.recover_vs_resume_note")));
  if (e.status === "failed" && e.error) pane.append(el("p", "library-error-note", e.error));

  const actions = entryActions(e, {
    run: state.runs.get(e.epub_id),
    sendEnabled: state.sendEnabled,
    revealKey: revealLabelKey(),
    available: (id) => AVAILABLE_ACTIONS.has(id),
  });
  const primary = primaryActionId(actions);
  const box = el("div", "lib-d-actions");
  const reasons: string[] = [];
  for (const a of actions) {
    const b = el("button", "lib-d-btn btn", a.label);
    b.type = "button";
    b.dataset.action = a.id;
    if (a.id === primary) b.classList.add("is-primary");
    if (a.danger) b.classList.add("is-danger");
    if (a.paid) b.classList.add("btn-paid");
    if (a.unavailable) {
      b.disabled = true;
      b.title = a.unavailable;
      if (a.id === "delete") reasons.push(a.unavailable);
    } else if (a.title) {
      b.title = a.title;
    }
    b.addEventListener("click", () => void runAction(a.id, e));
    box.append(b);
  }
  pane.append(box);
  for (const r of reasons) pane.append(el("p", "lib-d-reason", r));
}

export function clearSelection(): void {
  state.selected = null;
  markSelection();
  renderLibraryDetail();
}

async function runAction(id: string, e: LibraryEntry): Promise<void> {
  switch (id) {
    case "reveal_polished":
      return revealPath(e.polish_output_path);
    case "reveal":
      return revealPath(e.output_path);
    case "send_ereader":
      return navigate("send-ereader", { entry: e });
    case "details":
      return navigate("book-details", {
        entry: e,
        onChange: (updated) => {
          Object.assign(e, updated);
          void shellHooks.reloadLibrary();
        },
      });
    case "delete":
      return deleteBook(e);
    case "polish_book":
    case "resume_polish":
      return navigate("polish", { epubId: e.epub_id, title: e.title || e.epub_id });
    case "compare":
      return openCompareFor(e);
    case "glossary":
      return openGlossaryFromLibrary(e);
    case "recover":
      return navigate("recover", { entry: e });
    case "show_run": {
      const r = state.runs.get(e.epub_id);
      return r ? navigate("run", { jobId: r.job_id }) : undefined;
    }
    case "resume_translation":
    case "continue_translation":
    case "continue_full_translation":
    case "chapters":
      return continueTranslating(e);
  }
}

/** The book back in the Translate setup, unless a run is at work on it; nothing starts. */
async function continueTranslating(e: LibraryEntry): Promise<void> {
  if (!(await ports.mayOpenBook(e.epub_id))) return;
  await ports.openBookForTranslation(e.epub_id, e.target_language ?? null, e.title || "book");
}

/** The glossary review for a library book, unless a run is at work on it. */
async function openGlossaryFromLibrary(e: LibraryEntry): Promise<void> {
  if (e.status === "in_progress" || state.runs.has(e.epub_id)) return;
  await switchTab("translate");
  await navigate("glossary-review", { epubId: e.epub_id, path: "", name: e.title || e.epub_id, costUsd: null, flow: "library" });
}

/** "Compare & Edit", or Proof & Fix for a book that is still an import. */
function openCompareFor(e: LibraryEntry): Promise<void> {
  if (e.status === "preview" || e.status === "glossary" || e.status === "draft") {
    document.dispatchEvent(new CustomEvent("orvik:open-proof", { detail: { epubId: e.epub_id } }));
    return Promise.resolve();
  }
  return navigate("compare", { entry: e });
}

async function deleteBook(e: LibraryEntry): Promise<void> {
  const ok = await confirmDialog(t("library.delete_confirm.message", { name: e.title || e.epub_id }), {
    title: t("library.delete_confirm.title"),
    kind: "warning",
  });
  if (!ok) return;
  try {
    await callCommand("delete_book", { epubId: e.epub_id });
  } catch (err) {
    const text = errorText(err);
    debugLog(`[library] delete_book error: ${text}`);
    await messageDialog(text, { title: t("library.delete_failed.title"), kind: "warning" });
  }
  await shellHooks.reloadLibrary();
}
