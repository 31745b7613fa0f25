// Saving in Compare & Edit while the user keeps typing: only what was sent counts as saved.
import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/core/commands", async (orig) => {
  const real = await orig<typeof import("../src/core/commands")>();
  return { ...real, callCommand: vi.fn(async () => null) };
});
vi.mock("../src/screens/compare/compare-view", async (orig) => {
  const real = await orig<typeof import("../src/screens/compare/compare-view")>();
  return { ...real, renderRail: vi.fn(), markRail: vi.fn() };
});
import { callCommand } from "../src/core/commands";
import { onTyping, saveChapter } from "../src/screens/compare/compare-edit";
import { s } from "../src/screens/compare/compare-state";
import type { LibraryEntry } from "../src/model/library-model";

function setUp(): HTMLElement {
  document.body.innerHTML = `<span id="compare-saved" hidden></span><p id="compare-export-status" hidden></p>
    <button id="compare-filter-edited"></button><button id="compare-filter-all"></button><div id="compare-build" hidden></div>
    <div id="compare-col-right"><p data-cmp-block="0">The bell rang.</p></div>`;
  const el = document.querySelector<HTMLElement>("[data-cmp-block]")!;
  s.book = { epub_id: "book-1" } as LibraryEntry;
  s.chapters = [{ chapter_id: "c1", safe_id: "c1" } as (typeof s.chapters)[number]];
  s.current = 0;
  s.pairing = "source_translation";
  s.edits = { translate: {}, polish: {} };
  s.editing = true;
  s.unsaved = false;
  s.blocks = [{ el, machineHtml: "The bell rang.", machineText: "The bell rang.", occurrence: 0, lastSaved: "The bell rang." }];
  return el;
}

describe("saving a chapter", () => {
  beforeEach(() => vi.useFakeTimers());

  it("text typed while a save is away stays unsaved, and Escape's revert point is what was sent", async () => {
    const el = setUp();
    let answer: (v: unknown) => void = () => {};
    vi.mocked(callCommand).mockImplementationOnce(() => new Promise((r) => (answer = r)));
    el.textContent = "La cloche sonna enco";
    onTyping();
    const saving = saveChapter();
    el.textContent = "La cloche sonna encore.";
    onTyping();
    answer({ ok: true, accepted: [0] });
    expect(await saving).toBe(true);
    const saved = document.getElementById("compare-saved")!;
    expect([s.unsaved, saved.classList.contains("is-unsaved"), s.blocks[0].lastSaved]).toEqual([true, true, "La cloche sonna enco"]);
    const sent = JSON.parse((vi.mocked(callCommand).mock.calls.at(-1)![1] as { editsJson: string }).editsJson);
    expect(sent.blocks.map((b: { html: string }) => b.html)).toEqual(["La cloche sonna enco"]);

    // The autosave of the later typing sends the whole text, and only then is it saved.
    vi.mocked(callCommand).mockImplementation(async (name) => (name === "save_chapter_edits" ? { ok: true, accepted: [0] } : null));
    await vi.advanceTimersByTimeAsync(1000);
    const saves = vi.mocked(callCommand).mock.calls.filter(([name]) => name === "save_chapter_edits");
    expect(saves.length).toBe(2);
    const again = JSON.parse((saves[1][1] as { editsJson: string }).editsJson);
    expect(again.blocks.map((b: { html: string }) => b.html)).toEqual(["La cloche sonna encore."]);
    expect([s.unsaved, saved.classList.contains("is-unsaved"), saved.textContent !== "", s.blocks[0].lastSaved]).toEqual([false, false, true, "La cloche sonna encore."]);
  });
});
