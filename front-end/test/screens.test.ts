// The frame (index.html) plus every screen's fragment makes the page
// skeleton: each screen finds its slot, ids stay unique, and the views, run
// screens and settings sections come in their document order.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { SCREENS, mountScreens } from "../src/screens";

const frame = readFileSync(join(__dirname, "..", "index.html"), "utf8");

function loadFrame(): void {
  const body = /<body>([\s\S]*)<\/body>/.exec(frame)?.[1] ?? "";
  document.body.innerHTML = body;
}

describe("screens", () => {
  beforeEach(loadFrame);

  it("mounts every screen into the frame in document order", () => {
    expect(mountScreens()).toEqual([]);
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
