import { describe, expect, it } from "vitest";
import {
  bookTotal,
  entryActions,
  filterChips,
  groupEntries,
  moneyText,
  passesFilters,
  primaryActionId,
  providerFamily,
  sortEntries,
  statusChip,
  type LibraryEntry,
} from "../src/model/library-model";
import { LibraryIndex, entriesFromColumns } from "../src/model/library-index";
import { durationText, failedRunRows, healthRows, usualText } from "../src/screens/book-details/book-details";

function entry(over: Partial<LibraryEntry> = {}): LibraryEntry {
  return {
    epub_id: "0123456789ab", title: "Book", author: null, language: null, uploaded_at: null, status: "completed",
    recoverable: false, output_path: null, target_language: null, error: null, provider: null, model: null, polished: false,
    polish_count: 0, polish_output_path: null, reusable_chapters: null, total_chapters: null, recover_kind: null,
    continue_kind: null, has_glossary: false, glossary_voice_style: false, glossary_terms: false, untranslated_blocks: null,
    translate_cost_usd: null, translate_cost_eur: null, glossary_cost_usd: null, translate_model: null,
    translate_model_label: null, polish_cost_usd: null, polish_cost_eur: null, polish_model: null, polish_model_label: null,
    glossary_only_cost_usd: null, glossary_only_model: null, updated_at: 0, rating: null, polish_rating: null,
    book_target_language: null, translate_mode: null, ...over,
  };
}

const opts = { run: undefined, sendEnabled: false, revealKey: "reveal.folder", available: () => true };
const ids = (e: LibraryEntry, o = opts) => entryActions(e, o).map((a) => a.id);

describe("library view rules", () => {
  it("groups by month only when groups are few enough", () => {
    const jan = Date.UTC(2026, 0, 10) / 1000;
    const feb = Date.UTC(2026, 1, 10) / 1000;
    const mar = Date.UTC(2026, 2, 10) / 1000;
    const four = sortEntries([jan, jan + 1, feb, feb + 1].map((u, i) => entry({ epub_id: `b${i}`, updated_at: u })), "recent", "en");
    expect(groupEntries(four, "recent", "en").map((g) => [g.label, g.entries.length])).toEqual([["February 2026", 2], ["January 2026", 2]]);
    const three = [jan, feb, mar].map((u) => entry({ updated_at: u }));
    expect(groupEntries(three, "recent", "en")).toHaveLength(1);
    expect(groupEntries(three, "recent", "en")[0].label).toBe("");
    expect(groupEntries(four, "cost", "en").map((g) => g.label)).toEqual([""]);
  });

  it("sorts by author with authorless books last and equal authors by title", () => {
    const list = [entry({ title: "Z", author: "" }), entry({ title: "b", author: "Ann" }), entry({ title: "A", author: "ann" })];
    expect(sortEntries(list, "author", "en").map((e) => e.title)).toEqual(["A", "b", "Z"]);
  });

  it("maps provider families and never matches a book without a model", () => {
    expect(["google/gemini-2", "gemini/x", "claude-3", "gpt-4o", "o3-mini", "mistral/large", "llama"].map(providerFamily))
      .toEqual(["google", "google", "anthropic", "openai", "openai", "mistral", "other"]);
    const drill = { kind: "provider" as const, value: "google", label: "Google" };
    expect(passesFilters(entry({ translate_model: "gemini/flash" }), null, "", drill)).toBe(true);
    expect(passesFilters(entry(), null, "", drill)).toBe(false);
    expect(passesFilters(entry({ model: "x", title: "Dune" }), null, "dun", null)).toBe(true);
  });

  it("drills down to exactly the books the Statistics row counted", () => {
    const pass = (over: Partial<LibraryEntry>, kind: "model" | "polish_model" | "language" | "book", value: string) =>
      passesFilters(entry(over), null, "", { kind, value, label: value });
    // A polish-mode book counts under no translation model, only under its polish model.
    expect(pass({ translate_model: "m", translate_mode: "polish-batch" }, "model", "m")).toBe(false);
    expect(pass({ translate_model: "m", translate_mode: "polish-batch" }, "polish_model", "m")).toBe(true);
    expect(pass({ translate_model: "m", polish_model: "p" }, "polish_model", "p")).toBe(true);
    expect(pass({ translate_model: "m", polish_model: "p" }, "polish_model", "m")).toBe(false);
    // Language: the run's, else meta.json's, else "Unknown".
    expect(pass({ target_language: null, book_target_language: "Swedish" }, "language", "Swedish")).toBe(true);
    expect(pass({ target_language: "French", book_target_language: "Swedish" }, "language", "Swedish")).toBe(false);
    expect(pass({}, "language", "Unknown")).toBe(true);
    // An untitled book by its id; a titled one never by its id.
    expect(pass({ title: null }, "book", "0123456789ab")).toBe(true);
    expect(pass({ title: " Dune " }, "book", "Dune")).toBe(true);
    expect(pass({ title: "Dune" }, "book", "0123456789ab")).toBe(false);
  });

  it("shows the chip bar's chips from the statuses present", () => {
    expect(filterChips([entry(), entry()])).toHaveLength(2);
    expect(filterChips([entry(), entry({ polished: true })]).map((c) => c.label)).toEqual(["All statuses", "Done", "✦ Polished"]);
  });

  it("chips: unknown status reads Not started; recovery wording depends on the status", () => {
    expect(statusChip(entry({ status: "weird" }), undefined).text).toBe("Not started");
    expect(statusChip(entry({ status: "completed_with_gaps", recoverable: true }), undefined).text).toBe("Done · gaps");
    expect(statusChip(entry({ status: "interrupted", recoverable: true }), undefined).text).toBe("Ready to recover");
    expect(statusChip(entry({ status: "failed", error: "<b>x</b>" }), undefined).title).toBe("<b>x</b>");
  });

  it("money and totals", () => {
    expect([0.005, 0, -1.5].map((a) => moneyText({ amount: a, currency: "usd" }))).toEqual(["$0.0050", "$0.00", "−$1.50"]);
    expect(bookTotal(entry({ translate_cost_usd: 1, glossary_cost_usd: 0.5, polish_cost_usd: 2 }))).toEqual({ amount: 3.5, currency: "usd" });
    expect(bookTotal(entry({ translate_cost_usd: 1, polish_cost_eur: 2 }))).toBeNull();
    expect(durationText(0, 59)).toBe("59s");
    expect([60, 61, 3600, 3725].map((n) => durationText(0, n))).toEqual(["1m", "1m 1s", "1h 0m", "1h 2m"]);
  });
});

describe("detail pane actions", () => {
  it("recoverable books put Recover first", () => {
    const gaps = entryActions(entry({ status: "completed_with_gaps", recoverable: true }), opts);
    expect(primaryActionId(gaps)).toBe("recover");
    const cancelled = entryActions(entry({ status: "cancelled", recoverable: true }), opts);
    expect(cancelled.map((a) => a.id).slice(0, 2)).toEqual(["recover", "resume_translation"]);
    expect(primaryActionId(cancelled)).toBe("recover");
  });

  it("a completed polished book gets Show polished as primary and the reveal as well", () => {
    const e = entry({ polished: true, polish_count: 1, polish_output_path: "/b/p (Polished).epub", output_path: "/b/o.epub" });
    const acts = entryActions(e, opts);
    expect(primaryActionId(acts)).toBe("reveal_polished");
    expect(acts.find((a) => a.id === "reveal_polished")?.title).toBe("/b/p (Polished).epub");
    expect(acts.find((a) => a.id === "reveal")?.label).toBe("Show in folder");
  });

  it("a book at work offers no compare or re-translate, the glossary only when it has one, and no delete", () => {
    const run = { job_id: "j", epub_id: "0123456789ab", batch: false, percent: 10, phase: null, phase_label: null, phase_label_key: null, started_at: 0, cost_usd: 0 };
    expect(ids(entry({ status: "in_progress" }))).toEqual(["details", "delete"]);
    expect(ids(entry({ status: "in_progress", has_glossary: true }), { ...opts, run })).toEqual(["show_run", "glossary", "details", "delete"]);
    expect(entryActions(entry({ status: "in_progress" }), opts).find((a) => a.id === "delete")?.unavailable).toBeTruthy();
    expect(entryActions(entry(), opts).find((a) => a.id === "delete")?.unavailable).toBeNull();
  });

  it("sending is offered only with the setting on", () => {
    const e = entry({ output_path: "/b/o.epub" });
    expect(ids(e)).not.toContain("send_ereader");
    expect(ids(e, { ...opts, sendEnabled: true })).toContain("send_ereader");
  });

  it("actions whose screens are missing are disabled with a reason", () => {
    const acts = entryActions(entry(), { ...opts, available: (id) => id === "details" || id === "delete" });
    expect(acts.find((a) => a.id === "polish_book")?.unavailable).toBe("Not available in this version yet");
    expect(acts.find((a) => a.id === "details")?.unavailable).toBeNull();
  });
});

describe("book details: what went wrong along the way", () => {
  const values = (sum: Record<string, unknown>) => healthRows(sum).map(([label, value]) => `${label}: ${value}`);
  it("shows only what happened, with the detected language when one is named", () => {
    expect(values({ source_script_residue: { nodes: 2, chars: 9 }, wrong_language_chapters: 0, rate_limit_waits: 0, blocks_rescued: 0 })).toEqual([]);
    expect(values({
      source_script_residue: { nodes: 3, chars: 41 }, wrong_language_chapters: 2, wrong_language_detected: "English",
      rate_limit_waits: 4, provider_retry_waits: 1, blocks_rescued: 7,
    })).toEqual([
      "Source text left in: 3 paragraphs (41 letters)", "Possibly wrong language: 2 chapters read as English",
      "Rate-limit waits: 4", "Provider retries: 1", "Paragraphs re-sent: 7",
    ]);
    expect(values({ wrong_language_chapters: 1, wrong_language_detected: "English" })).toEqual(["Possibly wrong language: 1 chapter reads as English"]);
    expect(values({ wrong_language_chapters: 3 })).toEqual(["Possibly wrong language: 3"]);
  });
  it.each([
    [{ delta_pct: 23.6, n: 5 }, "24% more than your last 5 runs on this model"],
    [{ delta_pct: 40, n: 3, cause: "output_tokens" }, "40% more than your last 3 runs on this model — mostly longer answers"],
    [{ delta_pct: 40, n: 3, cause: "weather" }, "40% more than your last 3 runs on this model"],
    [{ delta_pct: "40", n: 3 }, null],
    [null, null],
  ])("against your usual %j", (cmp, want) => expect(usualText(cmp)).toBe(want));
  it("a failed run's receipt: what was kept and spent, then the same health rows with reviewer failures after the language", () => {
    const rows = (f: Record<string, unknown>) => failedRunRows(f).filter(([, v]) => v !== null && v !== "").map(([l, v]) => `${l}: ${v}`);
    expect(rows({
      model: "gpt-5.4-mini", chapters_written: 4, total_chapters: 10, cost_usd: 0.42, cost_estimate_usd: 1.1,
      wrong_language_chapters: 1, critic_failed: 2, rate_limit_waits: 3, provider_retry_waits: 0, blocks_rescued: 5,
    })).toEqual([
      "Model: gpt-5.4-mini", "Chapters kept: 4 of 10 — saved, and already paid for", "Spent before stopping: $0.42 of an estimated $1.10",
      "Possibly wrong language: 1", "Reviewer failures: 2", "Rate-limit waits: 3", "Paragraphs re-sent: 5",
    ]);
    expect(rows({ chapters_written: 0, cost_usd: 0, cost_estimate_usd: 0, critic_failed: 2 })).toEqual(["Spent before stopping: $0.00", "Reviewer failures: 2"]);
    expect(rows({ chapters_written: 3, total_chapters: 0 })).toEqual(["Chapters kept: 3 — saved, and already paid for"]);
  });
});

describe("the prepared library index", () => {
  const books = [
    entry({ epub_id: "a", title: "Salt Roads", author: "Ines Moe", uploaded_at: "2026-02-01T00:00:00Z", status: "failed" }),
    entry({ epub_id: "b", title: "Winter", author: "Tom Berg", translate_model: "gpt-5", updated_at: 1_770_000_000 }),
    entry({ epub_id: "c", title: null, author: "Ada Salt", uploaded_at: "2025-12-01T00:00:00Z", polished: true }),
    entry({ epub_id: "d", title: "Quiet", author: null, target_language: "de", translate_cost_usd: 3 }),
  ];
  it.each([
    ["", null, "recent"],
    ["salt", null, "title"],
    ["SALT".toLowerCase(), "failed", "author"],
    ["gpt", null, "cost"],
    ["de", null, "oldest"],
    ["t r", null, "recent"],
    ["", "polished", "title"],
  ] as const)("finds what the plain filters find: %s / %s / %s", (search, status, key) => {
    const index = new LibraryIndex(books);
    const plain = sortEntries(books.filter((e) => passesFilters(e, status, search, null)), key, "en");
    expect(index.query(status, search, null, key, "en").map((e) => e.epub_id)).toEqual(plain.map((e) => e.epub_id));
    expect(index.groups(plain, key, "en")).toEqual(groupEntries(plain, key, "en"));
  });
  it("keeps its prepared order whatever a caller does with an answer", () => {
    const index = new LibraryIndex(books);
    index.query(null, "", null, "title", "en").reverse();
    expect(index.query(null, "", null, "title", "en").map((e) => e.epub_id)).toEqual(sortEntries(books, "title", "en").map((e) => e.epub_id));
    expect(index.get("b")?.title).toBe("Winter");
  });
  it("narrows a search typed on among what the last one kept, and widens it again", () => {
    const index = new LibraryIndex(books);
    const fresh = (search: string, status: string | null) =>
      sortEntries(books.filter((e) => passesFilters(e, status, search, null)), "recent", "en").map((e) => e.epub_id);
    for (const [search, status] of [["s", null], ["sa", null], ["salt", null], ["salt", "failed"], ["sal", "failed"], ["", null], ["t", null], ["t r", null], ["x", null], ["", "polished"]] as const)
      expect(index.query(status, search, null, "recent", "en").map((e) => e.epub_id), `${search} / ${status}`).toEqual(fresh(search, status));
  });
});

describe("the column form of the list", () => {
  it("gives every book its fields by name, null where a row is short", () => {
    const got = entriesFromColumns({ fields: ["epub_id", "title", "status"], rows: [["a", "Salt", "failed"], ["b", null], []] });
    expect(got).toEqual([{ epub_id: "a", title: "Salt", status: "failed" }, { epub_id: "b", title: null, status: null }, { epub_id: null, title: null, status: null }]);
    const plain = [entry({ epub_id: "z" })];
    expect(entriesFromColumns(plain)).toBe(plain);
    expect(entriesFromColumns({ fields: [], rows: [] })).toEqual([]);
  });
});
