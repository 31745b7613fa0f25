import { describe, expect, it, vi } from "vitest";
import { fakeBackend } from "./fake-backend";
import { AGE_REFRESH_MS, completedVia, interruptedBanner, loadBatchBanners, type InterruptedJob } from "../src/screens/progress/banners";

// The English catalogue is loaded: expectations are the texts the user reads.
const job = (over: Partial<InterruptedJob>): InterruptedJob => ({
  job_id: "j1", epub_id: "abcdefabcdef", job_kind: "translate", target_language: "German", phase_label: null,
  current_chapter: 3, total_chapters: 6, updated_at: 1, title: "Cedar Lane", error: null, ...over,
});
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("interrupted-run banners", () => {
  it("reads kind, book and chapter, with Resume only for a book with an id", () => {
    const b = interruptedBanner(job({ error: "engine stopped" }));
    expect(b.querySelector(".batch-banner-body")!.textContent).toBe("Translation of “Cedar Lane” was interrupted at chapter 3 of 6.engine stopped");
    expect([...b.querySelectorAll("button")].map((x) => x.textContent)).toEqual(["Resume", "Hide", "Delete book…"]);
    const none = interruptedBanner(job({ epub_id: null, title: null, total_chapters: 0 }));
    expect(none.querySelector(".batch-banner-body")!.textContent).toBe("Translation of “a book” was interrupted.");
    expect([...none.querySelectorAll("button")].map((x) => x.textContent)).toEqual(["Hide", "Delete book…"]);
  });

  it("deletes the book only when it has an id, and says a polish run's translation goes too", async () => {
    for (const [over, deletes, text] of [
      [{}, true, /^“Cedar Lane” and everything/],
      [{ job_kind: "polish" }, true, /^The whole book “Cedar Lane” is deleted from the Library — its translation too/],
      [{ epub_id: null }, false, /and everything/],
      [{ job_kind: "polish_preview" }, false, /and everything/],
    ] as const) {
      const asked: string[] = [];
      const { backend, calls } = fakeBackend({ delete_book: () => null, dismiss_interrupted_job: () => null });
      backend.confirm = async (message) => (asked.push(message), true);
      const host = document.createElement("div");
      const b = interruptedBanner(job(over));
      host.append(b);
      document.body.append(host);
      expect(b.isConnected).toBe(true);
      b.querySelector<HTMLButtonElement>(".batch-banner-discard")!.click();
      await settle();
      await settle();
      expect(asked[0]).toMatch(text);
      expect(calls.map((c) => c.command)).toEqual(deletes ? ["delete_book", "dismiss_interrupted_job"] : ["dismiss_interrupted_job"]);
      expect(b.isConnected).toBe(false);
    }
  });

  it("moves the focus from a hidden banner to the next banner, else to the view's heading", async () => {
    fakeBackend({ dismiss_interrupted_job: () => null });
    document.body.innerHTML = `<div id="batch-banners"></div><section class="view"><h2>Your books</h2></section>`;
    const host = document.getElementById("batch-banners")!;
    const [first, second] = [interruptedBanner(job({ job_id: "j1" })), interruptedBanner(job({ job_id: "j2" }))];
    host.append(first, second);
    const hide = (b: HTMLElement) => b.querySelector<HTMLButtonElement>(".batch-banner-dismiss")!;
    hide(first).focus();
    hide(first).click();
    await settle();
    expect(first.isConnected).toBe(false);
    expect(document.activeElement).toBe(second.querySelector("button"));
    hide(second).focus();
    hide(second).click();
    await settle();
    expect(document.activeElement?.textContent).toBe("Your books");
    document.body.innerHTML = "";
  });

  it("keeps a banner whose Hide failed", async () => {
    fakeBackend({});
    const host = document.createElement("div");
    const b = interruptedBanner(job({}));
    host.append(b);
    document.body.append(host);
    expect(b.isConnected).toBe(true);
    b.querySelector<HTMLButtonElement>(".batch-banner-dismiss")!.click();
    await settle();
    expect(b.isConnected).toBe(true);
  });
});

describe("finished-batch banner text", () => {
  it("keeps the catalogue's <strong> and puts the provider in as text only", () => {
    const host = document.createElement("span");
    host.append(completedVia("<img src=x onerror=alert(1)>", " · 2m ago"));
    expect(host.querySelector("img")).toBeNull();
    expect(host.querySelector("strong")!.textContent).toBe("<img src=x onerror=alert(1)>");
    expect(host.textContent).toBe("Batch completed via <img src=x onerror=alert(1)> · 2m ago · ");
  });
});

describe("finished-batch banner ages", () => {
  it("move while the banner is shown, and stop being written once it is gone", async () => {
    vi.useFakeTimers({ now: new Date("2026-05-01T12:00:00Z") });
    try {
      const finishedAt = Date.now() / 1000 - 20;
      fakeBackend({ get_finalized_batches: () => [{ epub_id: "abcdefabcdef", job_id: "j", output_path: null, finalized_at: finishedAt, provider: "openai" }] });
      document.body.innerHTML = `<div id="batch-banners"></div>`;
      await loadBatchBanners();
      const body = () => document.querySelector("#batch-banners .batch-banner-body")?.textContent;
      expect(body()).toBe("Batch completed via OpenAI · less than a minute ago — output file location unknown.");
      await vi.advanceTimersByTimeAsync(3 * 60_000);
      expect(body()).toBe("Batch completed via OpenAI · 3m ago — output file location unknown.");
      document.getElementById("batch-banners")!.replaceChildren();
      await vi.advanceTimersByTimeAsync(AGE_REFRESH_MS);
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
      document.body.innerHTML = "";
    }
  });
});
