import { beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBackend } from "./fake-backend";
import { revealPath } from "../src/shell-ui/reveal";
import { debugLogLines } from "../src/core/debug-log";
import { openSettings } from "../src/settings/settings";

describe("revealPath", () => {
  beforeEach(() => {
    document.body.innerHTML = '<pre id="debug-log"></pre>';
  });

  it.each([
    ["reveal:missing: /home/u/Books/a.epub", "[reveal] missing /home/u/Books/a.epub", "That file isn't there any more", "Nothing is at this path now:\n\n/home/u/Books/a.epub\n\n"],
    ["file manager did not answer", "[reveal] failed /home/u/Books/a.epub", "Couldn't show that file", "Orvik could not open your file manager for:\n\n/home/u/Books/a.epub\n\nfile manager did not answer"],
  ])("on %s logs and warns", async (error, line, title, bodyStart) => {
    const env = fakeBackend({
      reveal_in_finder: () => {
        throw new Error(error);
      },
    });
    const shown: Array<[string, unknown]> = [];
    env.backend.message = async (m, o) => void shown.push([m, o]);
    await revealPath("/home/u/Books/a.epub");
    expect(debugLogLines().at(-1)).toBe(line);
    expect(shown).toHaveLength(1);
    expect(shown[0][0].startsWith(bodyStart)).toBe(true);
    expect(shown[0][1]).toEqual({ title, kind: "warning" });
  });

  it("does nothing for an empty path and nothing more on success", async () => {
    const env = fakeBackend({ reveal_in_finder: () => null });
    const message = vi.fn();
    env.backend.message = message;
    await revealPath("");
    await revealPath("/x/b.epub");
    expect(env.calls).toEqual([{ command: "reveal_in_finder", args: { path: "/x/b.epub" } }]);
    expect(message).not.toHaveBeenCalled();
  });
});

describe("openSettings", () => {
  beforeEach(() => {
    document.body.innerHTML = `
      <button id="gear"></button>
      <dialog id="settings-modal"><button id="modal-close-btn"></button>
        <section class="provider-row" data-provider="gemini"><span class="provider-status"></span>
          <input class="provider-input" type="text" value="AIza-typed"><button class="provider-show-btn">Hide</button>
          <p class="provider-msg error">Key rejected</p></section>
        <div id="key-store-error" hidden><p id="key-store-error-detail"></p></div>
      </dialog>`;
  });

  it("empties and masks the key fields, clears messages, focuses the close button", async () => {
    fakeBackend({ get_key_statuses: () => ({ statuses: { gemini: true }, unreadable: null }), ensure_gemini_tier: () => "paid" });
    await openSettings();
    const input = document.querySelector<HTMLInputElement>(".provider-input")!;
    expect([input.value, input.type]).toEqual(["", "password"]);
    expect(document.querySelector(".provider-show-btn")!.textContent).toBe("Show");
    const msg = document.querySelector(".provider-msg")!;
    expect([msg.textContent, msg.classList.contains("error")]).toEqual(["", false]);
    expect(document.activeElement?.id).toBe("modal-close-btn");
    expect(document.querySelector(".provider-status")!.textContent).toBe("Set");
  });

  it("shows every row as Unreadable with the reading error when the key store cannot be read", async () => {
    fakeBackend({
      get_key_statuses: () => ({ statuses: {}, unreadable: "<b>bad</b> api_keys.json" }),
      ensure_gemini_tier: () => null,
    });
    await openSettings();
    expect(document.querySelector(".provider-status")!.textContent).toBe("Unreadable");
    expect(document.getElementById("key-store-error")!.hidden).toBe(false);
    const detail = document.getElementById("key-store-error-detail")!;
    expect(detail.textContent).toBe("<b>bad</b> api_keys.json");
    expect(detail.querySelector("b")).toBeNull();
  });
});
