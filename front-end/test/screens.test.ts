// The frame (index.html) plus every screen's fragment makes the page
// skeleton: each screen finds its slot, ids stay unique, and the views, run
// screens and settings sections come in their document order.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { LATER, SCREENS, installLaterScreens, loadGroup, mountLaterScreen, mountScreens, preloadScreens, type LaterGroup } from "../src/screens";
import { navigate, registerRoute, routeNames } from "../src/core/navigation";
import { registerShellHooks, shellHooks } from "../src/core/hooks";
import { switchTab, currentTab } from "../src/shell-ui/tabs";
import { fakeBackend } from "./fake-backend";

const frame = readFileSync(join(__dirname, "..", "index.html"), "utf8");

function loadFrame(): void {
  const body = /<body>([\s\S]*)<\/body>/.exec(frame)?.[1] ?? "";
  document.body.innerHTML = body;
}

// The first tests import every screen module, which on a busy machine takes seconds (the limit a
// test gets is in vitest.config.ts).
describe("screens", () => {
  beforeEach(loadFrame);

  // First in the file: a module registers when it is first imported.
  it("a group declares every route and shell hook its modules register", async () => {
    for (const g of LATER) {
      const routesBefore = new Set(routeNames());
      const hooksBefore = { ...shellHooks };
      await g.load();
      const newRoutes = routeNames().filter((r) => !routesBefore.has(r));
      expect(newRoutes.filter((r) => !g.routes?.includes(r)), g.id).toEqual([]);
      const replaced = Object.keys(shellHooks).filter((h) => shellHooks[h as keyof typeof shellHooks] !== hooksBefore[h as keyof typeof hooksBefore]);
      expect(replaced.filter((h) => !g.hooks?.includes(h as never)), g.id).toEqual([]);
    }
  });

  it("mounts every screen into the frame in document order, the later ones in their placeholders", async () => {
    expect(mountScreens()).toEqual([]);
    expect(document.getElementById("view-library")).toBeNull();
    expect(document.querySelectorAll('template[data-screen-slot^="later:"]').length).toBe(LATER.flatMap((g) => g.screens).length);
    // Each group loads the screens it declares, and each finds its placeholder; the order of
    // loading does not change the document's.
    for (const g of [...LATER].reverse()) {
      const screens = await g.load();
      expect(screens.map((s) => [s.name, s.slot])).toEqual(g.screens.map((s) => [s.name, s.slot]));
      for (const s of screens) expect(mountLaterScreen(s), s.name).toBe(true);
    }
    expect(document.querySelectorAll('template[data-screen-slot^="later:"]').length).toBe(0);
    const card = document.querySelector(".card")!;
    expect([...card.children].filter((e) => e.id).map((e) => e.id)).toEqual([
      "view-translate", "view-collect", "view-library", "view-stats", "view-polish",
      "s-progress", "s-glossary-run", "cancel-batch-dialog", "recover-modal", "s-result", "s-glossary-review", "s-preview-result", "s-preview-error",
    ]);
    // The preview options sit inside the Translate view, after the two setups; the collect row
    // inside the glossary options, never beside the simplified flow.
    const translate = document.getElementById("view-translate")!;
    expect([...translate.children].filter((e) => e.id).map((e) => e.id)).toEqual(["translate-layout", "simple-flow", "s-preview-config"]);
    expect(document.getElementById("collect-fields-row")?.closest("#glossary-option-card")).not.toBeNull();
    const body = document.querySelector("#settings-modal .modal-body")!;
    const sections = [...body.children].filter((e) => e.tagName !== "TEMPLATE")
      .map((e) => e.id || (e as HTMLElement).dataset.provider || e.className.split(" ").pop());
    expect(sections).toEqual([
      "sub-hint", "key-store-error", "anthropic", "openai", "mistral", "deepseek", "gemini", "openrouter",
      "or-models-section", "balance-strip-row", "send-ereader-section", "custom-endpoint-section",
      "bug-report-row", "update-check-row", "onboarding-replay-row", "diagnostics-section",
    ]);
    const ids = [...document.querySelectorAll("[id]")].map((e) => e.id);
    expect(ids.length).toBe(new Set(ids).size);
  });

  it("a group declares every document event its screens listen for", () => {
    for (const g of LATER) {
      const heard = new Set<string>();
      for (const { name } of g.screens) {
        const dir = join(__dirname, "..", "src", "screens", name);
        for (const f of readdirSync(dir).filter((f) => f.endsWith(".ts"))) {
          for (const m of readFileSync(join(dir, f), "utf8").matchAll(/document\.addEventListener\("(orvik:[a-z-]+)"/g)) heard.add(m[1]);
        }
      }
      expect([...heard].filter((e) => !g.events?.includes(e)), g.id).toEqual([]);
    }
  });

  it("leaves the frame with no screen markup of its own", () => {
    for (const id of ["view-translate", "view-library", "s-progress", "custom-endpoint-section"]) {
      expect(frame.includes(`id="${id}"`), id).toBe(false);
    }
    expect(SCREENS.map((s) => s.name).length).toBe(new Set(SCREENS.map((s) => s.name)).size);
  });

  it("reports a screen whose slot does not exist and mounts the rest", () => {
    const faults = mountScreens(document, [
      { name: "lost", slot: "nowhere", markup: "<p id='lost'></p>" },
      { name: "found", slot: "dialogs", markup: "<dialog id='found'></dialog>" },
    ]);
    expect(faults).toEqual(['screen lost: no slot "nowhere"']);
    expect(document.getElementById("lost")).toBeNull();
    expect(document.getElementById("found")?.parentElement).toBe(document.body);
  });
});

describe("screens loaded on first use", () => {
  function frameWith(...names: string[]): void {
    document.body.innerHTML = `<div class="card"><section id="view-translate" class="view"><h2>T</h2></section>
      ${names.map((n) => `<template data-screen-slot="later:${n}"></template>`).join("")}</div>
      <template data-screen-slot="dialogs"></template>`;
  }
  function group(id: string, extra: Partial<LaterGroup>, load: LaterGroup["load"]): LaterGroup {
    return { id, load, screens: [{ name: id, slot: "card" }], ...extra };
  }

  it("a move to a route waits for its group, whose markup arrives translated in its place", async () => {
    frameWith("g-route");
    const opened: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const g = group("g-route", { routes: ["g-route-open"] }, async () => {
      await gate;
      registerRoute("g-route-open" as never, { kind: "dialog", open: () => void opened.push("open") } as never);
      return [{ name: "g-route", slot: "card", markup: '<section id="g-view" class="view" hidden><h2 data-i18n="common.close">x</h2></section>' }];
    });
    installLaterScreens([g]);
    const move = navigate("g-route-open" as never);
    await Promise.resolve();
    expect(opened).toEqual([]);
    release();
    await move;
    expect(opened).toEqual(["open"]);
    const view = document.getElementById("g-view")!;
    expect(view.previousElementSibling?.id).toBe("view-translate");
    expect(view.querySelector("h2")?.textContent).toBe("Close");
    // A second move does not load again.
    await navigate("g-route-open" as never);
    expect(opened).toEqual(["open", "open"]);
  });

  it("a hook called before its group loads loads it, then runs the real one once", async () => {
    frameWith("g-hook");
    const calls: string[] = [];
    let loads = 0;
    const g = group("g-hook", { hooks: ["reloadStats"] }, async () => {
      loads++;
      registerShellHooks({ reloadStats: () => void calls.push("real") });
      return [{ name: "g-hook", slot: "card", markup: "<p id='g-hook-p'></p>" }];
    });
    installLaterScreens([g]);
    await Promise.all([shellHooks.reloadStats(), shellHooks.reloadStats()]);
    expect(loads).toBe(1);
    expect(calls).toEqual(["real", "real"]);
    expect(document.getElementById("g-hook-p")).not.toBeNull();
  });

  it("an event sent before its group loads reaches the group's listener once, with its detail", async () => {
    frameWith("g-event");
    const heard: unknown[] = [];
    const g = group("g-event", { events: ["orvik:g-event-open"] }, async () => {
      document.addEventListener("orvik:g-event-open", (ev) => heard.push((ev as CustomEvent).detail));
      return [{ name: "g-event", slot: "card", markup: "<p></p>" }];
    });
    installLaterScreens([g]);
    document.dispatchEvent(new CustomEvent("orvik:g-event-open", { detail: { id: 7 } }));
    await loadGroup(g);
    await new Promise((r) => setTimeout(r, 0));
    expect(heard).toEqual([{ id: 7 }]);
    document.dispatchEvent(new CustomEvent("orvik:g-event-open", { detail: { id: 8 } }));
    expect(heard).toEqual([{ id: 7 }, { id: 8 }]);
  });

  it("a failed load tells the user, leaves the tab where it was, and is tried again on the next move", async () => {
    frameWith("g-fail");
    const { backend } = fakeBackend();
    const shown = vi.spyOn(backend, "message");
    let fail = true;
    const g = group("g-fail", { tabs: ["stats"] }, async () => {
      if (fail) throw new Error("chunk missing");
      return [{ name: "g-fail", slot: "card", markup: '<section id="view-stats" class="view" hidden></section>' }];
    });
    installLaterScreens([g]);
    expect(await loadGroup(g)).toBe(false);
    expect(shown).toHaveBeenCalledWith("This part of Orvik could not be loaded. Quit Orvik and open it again.", expect.objectContaining({ kind: "error" }));
    await switchTab("stats");
    expect(currentTab()).toBe("translate");
    fail = false;
    await switchTab("stats");
    expect(currentTab()).toBe("stats");
    expect(document.getElementById("view-stats")?.hidden).toBe(false);
  });

  it("preloading loads every group in order and marks the page ready", async () => {
    frameWith("p-a", "p-b");
    const order: string[] = [];
    const mk = (id: string) => group(id, {}, async () => (order.push(id), [{ name: id, slot: "card", markup: `<p id="${id}"></p>` }]));
    await preloadScreens([mk("p-a"), mk("p-b")]);
    expect(order).toEqual(["p-a", "p-b"]);
    expect(document.getElementById("p-b")).not.toBeNull();
    expect(document.documentElement.dataset.screens).toBe("ready");
  });
});
