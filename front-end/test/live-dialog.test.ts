import { beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBackend } from "./fake-backend";
import { closeLiveDialog, dialogStatusUpdate, openLiveDialog, wireLiveDialog, type LiveChapterPair } from "../src/screens/live-view/live-dialog";
import { followTarget, liveChapterList } from "../src/screens/live-view/live-model";
import { run } from "../src/model/run-state";
import type { RunStatus } from "../src/model/run-model";
import markup from "../src/screens/live-view/live-view.html";

// The test DOM does not parse XHTML the way a browser does: here a chapter's body goes in as it
// stands (the sanitiser is checked in the browser tests).
vi.mock("../src/widgets/book-html", async (real) => ({
  ...(await real<typeof import("../src/widgets/book-html")>()),
  setBookHtml: (el: Element, text: string) => {
    el.innerHTML = text.replace(/^[\s\S]*<body>|<\/body>[\s\S]*$/g, "");
  },
}));

const doc = (body: string) => `<?xml version="1.0" encoding="UTF-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>x</title></head><body>${body}</body></html>`;
const paras = (n: number, word: string) => Array.from({ length: n }, (_, i) => `<p>${word} ${i + 1}</p>`).join("");

const rec = (over: Partial<RunStatus> = {}): RunStatus => ({
  job_id: "j1",
  status: "running",
  phase: "translating",
  phase_label: null,
  current_chapter: 3,
  total_chapters: 3,
  error: null,
  output_path: null,
  epub_id: "0123456789ab",
  cost_usd: null,
  chapter_sids: ["c1", "c2", "c3"],
  chapter_labels: ["One", "Two", "Three"],
  done_indices: [0, 1],
  ...over,
});

/** The files the engine has written so far, by sid; a sid mapped to an Error fails the read. */
let files: Record<string, Partial<LiveChapterPair> | Error> = {};
let reads = 0;

const settle = () => new Promise((r) => setTimeout(r, 0));
const $ = (sel: string) => document.querySelector<HTMLElement>(sel)!;
const rows = (col: string) => [...document.querySelectorAll(`#live-col-${col} .live-row`)].map((e) => e.textContent);

beforeEach(() => {
  closeLiveDialog();
  document.body.innerHTML = `<p id="progress-filename">The Book</p>${markup}`;
  wireLiveDialog();
  files = {};
  reads = 0;
  fakeBackend({
    get_live_chapter_pair: (a) => {
      reads++;
      const f = files[String(a.sid)];
      if (f instanceof Error) throw f;
      return { sid: a.sid, source_html: null, translated_html: null, translated_mtime: null, ...f };
    },
  });
  run.epubId = "0123456789ab";
  run.latest = rec();
});

describe("followTarget", () => {
  it.each([
    ["newest finished", ["done", "done", "running", "pending"], 1],
    ["a skipped chapter counts as finished", ["done", "running", "skipped", "pending"], 2],
    ["nothing finished: the first at work", ["pending", "running", "running"], 1],
    ["everything waiting", ["pending", "pending"], -1],
  ] as const)("%s", (_name, states, want) => {
    expect(followTarget(states.map((state, index) => ({ index, sid: `s${index}`, label: "", state })))).toBe(want);
  });

  it("follows index 1 on five chapters with the current one done out of order", () => {
    const list = liveChapterList({ chapter_sids: ["a", "b", "c", "d", "e"], current_chapter: 3, done_indices: [0, 1, 3] }, [], { lastDone: null });
    expect(followTarget(list)).toBe(1);
  });
});

describe("the live dialog", () => {
  it("follows the newest finished chapter and pairs its paragraphs; the status line names the one at work", async () => {
    files.c2 = { source_html: doc(`<h1>Two</h1>${paras(3, "src")}`), translated_html: doc(`<h1>Deux</h1>${paras(3, "tgt")}`) };
    openLiveDialog();
    await settle();
    expect(($("#live-follow") as HTMLInputElement).checked).toBe(true);
    expect($("#live-sub").textContent).toBe("The Book");
    expect($("#live-status").textContent).toBe("Translating section 3 of 3 · Three");
    expect([...document.querySelectorAll(".live-rail-row")].map((r) => `${r.className}|${r.getAttribute("aria-selected")}`)).toEqual([
      "live-rail-row is-done|false",
      "live-rail-row is-done|true",
      "live-rail-row is-running|false",
    ]);
    expect(rows("source")).toEqual(["Two", "src 1", "src 2", "src 3"]);
    expect(rows("target")).toEqual(["Deux", "tgt 1", "tgt 2", "tgt 3"]);
    expect($("#live-col-source .live-col-head").textContent).toBe("Original");
    expect($("#live-empty").hidden).toBe(true);
  });

  it("shows the original with a waiting column, and repaints once when the translation lands", async () => {
    files.c3 = { source_html: doc(paras(2, "src")) };
    openLiveDialog(2);
    await settle();
    expect(($("#live-follow") as HTMLInputElement).checked).toBe(false);
    expect($("#live-col-target").classList.contains("is-waiting")).toBe(true);
    expect($("#live-col-target").textContent).toMatch(/^Being translated now/);
    expect($("#live-col-source").textContent).toContain("src 2");
    // An unchanged poll repaints nothing.
    const shown = $("#live-col-source").firstElementChild;
    dialogStatusUpdate(rec());
    await settle();
    expect($("#live-col-source").firstElementChild).toBe(shown);
    files.c3 = { source_html: doc(paras(2, "src")), translated_html: doc(paras(2, "tgt")) };
    dialogStatusUpdate(rec());
    await settle();
    expect($("#live-col-target").classList.contains("is-waiting")).toBe(false);
    expect(rows("target")).toEqual(["tgt 1", "tgt 2"]);
  });

  it.each([
    ["no files yet", {}, "This chapter hasn't been reached yet."],
    ["a failed read", new Error("disk gone"), "Could not read this chapter: disk gone"],
  ])("notes %s instead of columns", async (_name, file, note) => {
    files.c1 = file;
    openLiveDialog(0);
    await settle();
    expect($("#live-empty").textContent).toBe(note);
    expect($("#live-empty").hidden).toBe(false);
    expect($("#live-col-source").childElementCount).toBe(0);
  });

  it("draws the chapter once a failed read works again", async () => {
    files.c1 = new Error("busy");
    openLiveDialog(0);
    await settle();
    files.c1 = { source_html: doc(paras(1, "src")), translated_html: doc(paras(1, "tgt")) };
    dialogStatusUpdate(rec());
    await settle();
    expect(rows("target")).toEqual(["tgt 1"]);
  });

  it("shows both documents whole when their paragraphs do not line up", async () => {
    files.c1 = { source_html: doc(paras(12, "src")), translated_html: doc(paras(11, "tgt")) };
    openLiveDialog(0);
    await settle();
    expect(document.querySelectorAll(".live-row")).toHaveLength(0);
    expect($("#live-col-source").querySelectorAll("p")).toHaveLength(12);
    expect($("#live-col-target").querySelectorAll("p")).toHaveLength(11);
  });

  it("marks a paragraph the model could not translate", async () => {
    files.c1 = { source_html: doc(`<p>a</p><p>b</p>`), translated_html: doc(`<p>A</p><p data-vurn-untranslated="true">b</p>`) };
    openLiveDialog(0);
    await settle();
    const [first, second] = [...document.querySelectorAll<HTMLElement>("#live-col-target .live-row")];
    expect(first.classList.contains("is-untranslated")).toBe(false);
    expect(second.classList.contains("is-untranslated")).toBe(true);
    expect(second.title).toBe("This paragraph could not be translated and kept its original text.");
  });

  it("a rail pick stops following; switching it on again goes back to the newest", async () => {
    files.c1 = { source_html: doc(paras(1, "one")), translated_html: doc(paras(1, "un")) };
    files.c2 = { source_html: doc(paras(1, "two")), translated_html: doc(paras(1, "deux")) };
    openLiveDialog();
    await settle();
    $('.live-rail-row[data-index="0"]').click();
    await settle();
    expect(($("#live-follow") as HTMLInputElement).checked).toBe(false);
    expect(rows("target")).toEqual(["un 1"]);
    // Records keep coming: a pick that is not following stays.
    dialogStatusUpdate(rec({ done_indices: [0, 1] }));
    await settle();
    expect(rows("target")).toEqual(["un 1"]);
    const follow = $("#live-follow") as HTMLInputElement;
    follow.checked = true;
    follow.dispatchEvent(new Event("change"));
    await settle();
    expect(rows("target")).toEqual(["deux 1"]);
  });

  it("reads nothing once closed", async () => {
    openLiveDialog();
    await settle();
    closeLiveDialog();
    const before = reads;
    dialogStatusUpdate(rec());
    await settle();
    expect(reads).toBe(before);
    expect(($("#live-dialog") as HTMLDialogElement).open).toBe(false);
  });
});
