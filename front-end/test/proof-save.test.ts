// Proof & Fix saving while the user keeps typing: only what was sent counts as in the book; an
// undo draws the chapter as the book holds it again.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/core/commands", async (orig) => {
  const real = await orig<typeof import("../src/core/commands")>();
  return { ...real, callCommand: vi.fn(async () => null) };
});
import { callCommand } from "../src/core/commands";
import { savePending, undoLast } from "../src/screens/proof/proof-chapter";
import { S, proofHooks, type Chapter } from "../src/screens/proof/proof-state";
import { t } from "../src/i18n/i18n";

const chapter = (text: string): Chapter => ({ chapter_id: "c1", name: "One", source_html: `<html><body><p>${text}</p></body></html>`, source_blocks: 1 }) as Chapter;

function setUp(): HTMLElement {
  document.body.innerHTML = `<span id="proof-saved" hidden></span><button id="proof-revert-all"></button><button id="proof-undo"></button>
    <ol id="proof-rail-list"></ol><span id="proof-rail-paragraphs"></span><span id="proof-rail-words"></span><span id="proof-counts"></span>
    <span id="proof-review-badge"></span><div id="proof-toasts"></div>
    <div id="proof-column"><div class="proof-text"><p>The bell rang.</p></div></div>`;
  S.root = "/books/bell";
  S.chapters = [chapter("The bell rang.")];
  S.current = 0;
  S.undo = [];
  S.unsaved = false;
  S.queue = Promise.resolve();
  S.snaps = [];
  const p = document.querySelector<HTMLElement>("#proof-column p")!;
  S.snaps = [{ el: p, html: "The bell rang.", was: "The bell rang.", occurrence: 0 }];
  return p;
}

const sentOps = (call: number) =>
  (JSON.parse((vi.mocked(callCommand).mock.calls[call][1] as { opsJson: string }).opsJson) as { ops: { was: string; html: string }[] }).ops;

describe("saving a correction", () => {
  beforeEach(() => vi.mocked(callCommand).mockReset());

  it("text typed while a save is away stays unsaved and goes in the next save, named as the book has it", async () => {
    const p = setUp();
    let answer: (v: unknown) => void = () => {};
    vi.mocked(callCommand).mockImplementationOnce(() => new Promise((r) => (answer = r)));
    p.textContent = "The bell rang. Corr";
    S.unsaved = true;
    const first = savePending();
    await Promise.resolve();
    p.textContent = "The bell rang. Corrected by hand.";
    answer({ ok: true, chapters: [chapter("The bell rang. Corr")] });
    expect(await first).toBe(true);
    const saved = document.getElementById("proof-saved")!;
    expect([S.unsaved, saved.textContent, S.snaps[0].html, S.snaps[0].was]).toEqual([true, t("proof.unsaved"), "The bell rang. Corr", "The bell rang. Corr"]);

    vi.mocked(callCommand).mockImplementationOnce(async () => ({ ok: true, chapters: [chapter("The bell rang. Corrected by hand.")] }));
    expect(await savePending()).toBe(true);
    expect(sentOps(1)).toEqual([expect.objectContaining({ was: "The bell rang. Corr", html: "The bell rang. Corrected by hand." })]);
    expect([S.unsaved, saved.textContent]).toEqual([false, t("proof.saved")]);
  });

  it("an undone correction is drawn back as the book holds it", async () => {
    const p = setUp();
    const redraw = vi.fn();
    proofHooks.redrawAll = redraw;
    vi.mocked(callCommand).mockImplementationOnce(async () => ({ ok: true, chapters: [chapter("The bell rang twice.")] }));
    p.textContent = "The bell rang twice.";
    await savePending();
    expect(redraw).not.toHaveBeenCalled();
    vi.mocked(callCommand).mockImplementationOnce(async () => ({ ok: true, chapters: [chapter("The bell rang.")] }));
    await undoLast();
    expect(sentOps(1)).toEqual([expect.objectContaining({ was: "The bell rang twice.", html: "The bell rang." })]);
    expect(redraw).toHaveBeenCalledTimes(1);
  });
});
