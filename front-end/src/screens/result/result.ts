// The result screen of a finished run: message and tone, cost, outcome line, output path, the
// failure's hint and raw text, the voice profile, and which actions are offered.
import { type Screen, navigate } from "../../core/navigation";
import {
  callCommand,
  registerBootArea,
  revealLabelKey,
  revealPath,
  screenState,
  shellHooks,
  switchTab,
  t,
  type ScreenState,
} from "../../shell-api";
import { amountDigits } from "../../model/library-model";
import { run } from "../../model/run-state";
import { isRecoverableError, errorHintFor, outcomeLine, stopMessage, type RunOutcome } from "../../model/result-model";
import markup from "./result.html";
import { providePorts, ports } from "../../core/ports";

export const resultScreen: Screen = { name: "result", slot: "card", markup };

const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T | null;

export interface ResultContext {
  runKind: "translate" | "polish";
  batch: boolean;
  epubId: string | null;
  jobId: string | null;
}

const SECONDARY_SET = ["go-to-library-btn", "copy-error-report-btn", "reveal-btn", "critic-log-btn", "retry-btn", "restart-btn"];

function line(id: string, text: string | null | undefined): void {
  const e = byId(id);
  if (!e) return;
  e.textContent = text ?? "";
  e.hidden = !text;
}

function show(id: string, on: boolean): void {
  const e = byId(id);
  if (e) e.hidden = !on;
}

const VOICE_FIELDS: ReadonlyArray<[string, string]> = [
  ["tone", "glossaryPeek.voice.tone"],
  ["register", "glossaryPeek.voice.register"],
  ["narrator_pov", "voiceStyle.fieldNarratorPov"],
  ["humor_type", "glossaryPeek.voice.humor"],
  ["sentence_rhythm", "glossaryPeek.voice.rhythm"],
  ["pacing", "glossaryPeek.voice.pacing"],
  ["signature_devices", "voiceStyle.signatureDevices"],
  ["period_markers", "glossaryPeek.voice.periodMarkers"],
];

async function loadVoiceProfile(epubId: string): Promise<void> {
  try {
    // The glossary comes as its file's text (null when the book has none).
    const text = await callCommand<string | null>("get_glossary", { epubId });
    const g = text === null ? null : (JSON.parse(text) as { voice_profile?: Record<string, unknown> } | null);
    const vp = g?.voice_profile;
    const dl = byId("voice-profile-dl");
    if (!vp || !dl || screenState().kind !== "completed") return;
    const rows: HTMLElement[] = [];
    for (const [field, key] of VOICE_FIELDS) {
      const v = vp[field];
      const text = Array.isArray(v) ? v.filter((x) => typeof x === "string").join(", ") : typeof v === "string" ? v : "";
      if (!text.trim()) continue;
      const dt = document.createElement("dt");
      dt.textContent = t(key);
      const dd = document.createElement("dd");
      dd.textContent = text;
      rows.push(dt, dd);
    }
    dl.replaceChildren(...rows);
    show("voice-profile-details", rows.length > 0);
  } catch {
    /* the profile is a nicety */
  }
}

/** Draws one of the four result kinds. */
export function drawResult(s: ScreenState, ctx: ResultContext): void {
  const el = byId("s-result");
  if (!el) return;
  el.hidden = false;
  const polish = ctx.runKind === "polish";
  const msg = byId("result-msg");
  // A book to try again: the run's library book, else the file that was picked.
  const canRetry = !!(run.epubId ?? run.book?.epubId) || (!polish && !!run.book?.path);
  let tone = "neutral";
  let text = "";
  let primary = "restart-btn";
  const outputPath = typeof s.outputPath === "string" && s.outputPath ? s.outputPath : null;
  // Every line starts hidden, so nothing of an earlier result stays.
  for (const id of ["result-cost", "result-outcome", "result-path", "result-warning", "error-user-hint", "error-detail", "voice-profile-details", "run-debrief"])
    show(id, false);
  for (const id of ["copy-error-report-btn", "result-exchange-log-btn", "reveal-btn", "critic-log-btn", "polish-book-btn", "retry-btn", "go-to-library-btn", "compare-btn"])
    show(id, false);
  byId("result-cost")?.classList.remove("cost-mismatch");
  byId("result-outcome")?.classList.remove("is-warn");

  if (s.kind === "completed") {
    tone = "success";
    text = t(polish ? "job.polishComplete" : "job.translationComplete");
    if (typeof s.costUsd === "number") {
      // The figure as the run's receipt below shows it: a run under a cent is not "$0.00".
      let cost = t("job.cost", { cost: amountDigits(s.costUsd) });
      const rec = s.reconciliation as { status?: string; charged_usd?: number } | null;
      if (rec?.status === "match") cost += t("job.cost.confirmed");
      else if (rec?.status === "mismatch" && typeof rec.charged_usd === "number") {
        cost += t("job.cost.mismatch", { charged: amountDigits(rec.charged_usd) });
        byId("result-cost")?.classList.add("cost-mismatch");
      }
      line("result-cost", cost);
    }
    if (!polish) {
      const o = outcomeLine((s.outcome as RunOutcome | null) ?? null);
      if (o) {
        line("result-outcome", o.text);
        byId("result-outcome")?.classList.toggle("is-warn", o.warn);
      }
    }
    line("result-path", outputPath);
    line("result-warning", typeof s.warning === "string" ? s.warning : null);
    if (outputPath) {
      const reveal = byId("reveal-btn");
      if (reveal) reveal.textContent = t(revealLabelKey());
      show("reveal-btn", true);
      primary = "reveal-btn";
      if (ctx.epubId) {
        show("compare-btn", true);
        if (!polish) show("polish-book-btn", true);
      }
    }
    if (ctx.epubId) void loadVoiceProfile(ctx.epubId);
  } else if (s.kind === "failed") {
    tone = "danger";
    text = t(polish ? "job.polishFailed" : "job.translationFailed");
    const error = String(s.error ?? "");
    line("error-user-hint", errorHintFor(error));
    line("error-detail-text", error);
    show("error-detail", true);
    show("copy-error-report-btn", true);
    show("retry-btn", canRetry);
    const recoverable = typeof s.recoverable === "boolean" ? s.recoverable : isRecoverableError(error);
    show("go-to-library-btn", recoverable);
    primary = recoverable ? "go-to-library-btn" : canRetry ? "retry-btn" : "restart-btn";
  } else {
    const kind = s.kind === "interrupted" ? "interrupted" : "cancelled";
    const current = typeof s.current === "number" ? s.current : null;
    const total = typeof s.total === "number" ? s.total : null;
    const done = typeof s.done === "number" ? s.done : null;
    text = stopMessage({ kind, runKind: ctx.runKind, current, total, batch: ctx.batch, done });
    const reason = typeof s.reason === "string" ? s.reason : "";
    if (kind === "interrupted" && reason) {
      line("error-user-hint", typeof s.reasonHint === "string" ? s.reasonHint : null);
      line("error-detail-text", reason);
      show("error-detail", true);
      show("copy-error-report-btn", true);
    }
    show("retry-btn", canRetry);
    primary = canRetry ? "retry-btn" : "restart-btn";
  }
  if (msg) {
    msg.className = `result-msg ${tone}`;
    msg.textContent = text;
  }
  // The book's own records: the model log of a realtime run (a pause too), the reviewer's report
  // when the run had a reviewer.
  const ended = s.kind === "completed" || s.kind === "failed";
  show("result-exchange-log-btn", !!ctx.epubId && !ctx.batch && (ended || s.kind === "interrupted"));
  show("critic-log-btn", !!ctx.epubId && ended && !!run.book?.reviewerOn);
  for (const id of SECONDARY_SET) {
    const b = byId(id);
    if (!b) continue;
    b.classList.toggle("btn-primary", id === primary);
    b.classList.toggle("btn-secondary", id !== primary);
  }
  if (ctx.epubId && (s.kind === "completed" || s.kind === "failed")) {
    const kind = s.kind;
    const token = ++debriefToken;
    void ports.renderRunDebrief(ctx.epubId, kind, ctx.runKind, () => token === debriefToken && screenState().kind === kind);
  }
  void shellHooks.loadBatchBanners();
}

/** Which drawing of the result screen a debrief reply belongs to. */
let debriefToken = 0;

function startOver(): void {
  shellHooks.resetWorkspace();
  void switchTab(run.book?.kind === "polish" ? "library" : "translate", { skipConfirm: true });
}

registerBootArea("result", () => {
  byId("reveal-btn")?.addEventListener("click", () => {
    const s = screenState();
    void revealPath(typeof s.outputPath === "string" ? s.outputPath : null);
  });
  byId("restart-btn")?.addEventListener("click", startOver);
  byId("retry-btn")?.addEventListener("click", () => void ports.tryAgain());
  byId("go-to-library-btn")?.addEventListener("click", () => void switchTab("library", { skipConfirm: true }));
  byId("result-exchange-log-btn")?.addEventListener("click", () => void navigate("exchange-log", { epubId: run.epubId }));
  byId("critic-log-btn")?.addEventListener("click", () => void navigate("critic-log", { epubId: run.epubId }));
  byId("polish-book-btn")?.addEventListener("click", () => {
    if (run.epubId) void navigate("polish", { epubId: run.epubId, title: run.book?.name || run.epubId });
  });
  byId("compare-btn")?.addEventListener("click", () => {
    if (run.epubId) document.dispatchEvent(new CustomEvent("orvik:open-compare", { detail: { epubId: run.epubId } }));
  });
  const copy = byId("copy-error-report-btn");
  copy?.addEventListener("click", () => void ports.copyErrorReport(copy));
});

declare module "../../core/ports" {
  interface Ports {
    drawResult: typeof drawResult;
  }
}
providePorts({ drawResult });
