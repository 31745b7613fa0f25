import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../src/bridge/core";

// A back end whose answers come when the test lets them, each request remembered as it arrived.
function heldFetch() {
  const arrived: { cmd: string; body: unknown; answer: (a: { ok: boolean; value?: unknown; error?: string }) => void }[] = [];
  vi.stubGlobal("fetch", (url: string, init: { body: string }) =>
    new Promise<Response>((resolve) => {
      arrived.push({
        cmd: decodeURIComponent(url.replace("/ipc/", "")),
        body: JSON.parse(init.body),
        answer: (a) => resolve(new Response(JSON.stringify(a), { status: 200 })),
      });
    }));
  return arrived;
}

const settled = () => new Promise((r) => setTimeout(r, 0));

describe("the browser bridge", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("sends a store's writes and reads one after another, so the last value written stands", async () => {
    const arrived = heldFetch();
    const on = invoke("ui_flag_set", { name: "collapsed", value: true });
    const off = invoke("ui_flag_set", { name: "collapsed", value: false });
    const read = invoke<boolean>("ui_flag_get", { name: "collapsed" });
    await settled();
    expect(arrived.map((a) => a.body)).toEqual([{ name: "collapsed", value: true }]);
    arrived[0].answer({ ok: true, value: null });
    await on;
    await settled();
    expect(arrived.map((a) => a.body)).toEqual([{ name: "collapsed", value: true }, { name: "collapsed", value: false }]);
    arrived[1].answer({ ok: true, value: null });
    await off;
    await settled();
    expect(arrived[2].cmd).toBe("ui_flag_get");
    arrived[2].answer({ ok: true, value: false });
    expect(await read).toBe(false);
  });

  it("lets other commands go side by side, and a refused write does not hold up the next", async () => {
    const arrived = heldFetch();
    void invoke("get_polish_comparison", { epubId: "a" });
    void invoke("list_library", {});
    const first = invoke("ui_pref_set_num", { name: "w", value: 1 });
    const second = invoke("ui_pref_set_num", { name: "w", value: 2 });
    await settled();
    expect(arrived.map((x) => x.cmd)).toEqual(["get_polish_comparison", "list_library", "ui_pref_set_num"]);
    arrived[2].answer({ ok: false, error: "the store cannot be written" });
    await expect(first).rejects.toBe("the store cannot be written");
    await settled();
    expect(arrived.map((x) => x.body)).toEqual([{ epubId: "a" }, {}, { name: "w", value: 1 }, { name: "w", value: 2 }]);
    arrived[3].answer({ ok: true, value: null });
    await second;
  });

  it("reads a large answer whole, characters cut between pieces included", async () => {
    // A long book's assessment, its body in pieces that cut letters of two to four bytes in the
    // middle.
    const chapters = Array.from({ length: 2000 }, (_, i) => ({ id: `ch${i}`, preview: `Été ${i} — 東京 🌊 «fin»` }));
    const bytes = new TextEncoder().encode(JSON.stringify({ ok: true, value: { ok: true, report: { chapters } } }));
    expect(bytes.length).toBeGreaterThan(64 * 1024);
    vi.stubGlobal("fetch", async () => {
      let at = 0;
      const body = new ReadableStream<Uint8Array>({
        pull(c) {
          if (at >= bytes.length) return c.close();
          c.enqueue(bytes.slice(at, at + 4093));
          at += 4093;
        },
      });
      return new Response(body, { status: 200, headers: { "Content-Length": String(bytes.length) } });
    });
    const value = await invoke<{ report: { chapters: typeof chapters } }>("assess_epub", { epubPath: "/b.epub" });
    expect(value.report.chapters).toEqual(chapters);
  });
});
