import { describe, expect, it } from "vitest";
import { ageText, liveChapterList } from "../src/screens/live-view/live-model";

const sids = ["a", "b", "c", "d", "e"];
const states = (l: { state: string }[]) => l.map((e) => e.state);

describe("liveChapterList", () => {
  it("takes the done set, but nothing after the current chapter is done", () => {
    const l = liveChapterList({ chapter_sids: sids, chapter_labels: ["A", "B", "C"], current_chapter: 3, done_indices: [0, 1, 3] }, [], { lastDone: null });
    expect(states(l)).toEqual(["done", "done", "running", "pending", "pending"]);
    expect(l[2]).toEqual({ index: 2, sid: "c", label: "C", state: "running" });
    expect(l[4].label).toBe("");
  });

  it("counts everything before the current chapter as done without a done set, and keeps the last one seen", () => {
    const memory = { lastDone: null as number[] | null };
    expect(states(liveChapterList({ chapter_sids: sids, current_chapter: 3 }, [], memory))).toEqual(["done", "done", "running", "pending", "pending"]);
    liveChapterList({ chapter_sids: sids, current_chapter: 2, done_indices: [] }, [], memory);
    expect(states(liveChapterList({ chapter_sids: sids, current_chapter: 2, skipped_indices: [0] }, [], memory))).toEqual(["skipped", "running", "pending", "pending", "pending"]);
  });

  it("keeps the previous list for a record without chapter ids", () => {
    const prev = liveChapterList({ chapter_sids: ["x"], current_chapter: 1 }, [], { lastDone: null });
    expect(liveChapterList({ chapter_sids: [] }, prev, { lastDone: null })).toBe(prev);
  });
});

describe("ageText", () => {
  it.each([
    [44, { key: "job.read.ageJustNow" }],
    [45, { key: "job.read.ageMinutes", count: 1 }],
    [3569, { key: "job.read.ageMinutes", count: 59 }],
    [3570, { key: "job.read.ageHours", count: 1 }],
    [5399, { key: "job.read.ageHours", count: 2 }],
  ])("%d s → %j", (s, want) => expect(ageText(s)).toEqual(want));
});
