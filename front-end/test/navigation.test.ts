import { afterEach, describe, expect, it, vi } from "vitest";
import { currentPlace, focusTargetOf, navigate, placeName, registerRoute, settle } from "../src/core/navigation";

// A frame with two views and a run screen, as the card holds them.
function frame(): void {
  document.body.innerHTML = `
    <button id="outside">header</button>
    <div class="card">
      <section id="view-a" class="view" aria-labelledby="tab-a"><button id="a-btn">A</button>
        <div id="s-one" class="screen"><h2 id="one-h">One</h2><button id="one-btn">go</button></div>
        <div id="s-two" class="screen" hidden><h2 id="two-h">Two</h2></div>
      </section>
      <section id="view-b" class="view" hidden><div hidden><h2>hidden heading</h2></div><button id="b-btn">B</button></section>
    </div>
    <span id="tab-a">Alpha</span>
    <dialog id="dlg"><button id="dlg-btn">ok</button></dialog>`;
}

const byId = (id: string) => document.getElementById(id)!;

afterEach(() => {
  document.body.innerHTML = "";
});

describe("places", () => {
  it("the shown place is the innermost shown view or screen; its focus target is its first shown heading, else its first control", () => {
    frame();
    expect(currentPlace()?.id).toBe("s-one");
    expect(focusTargetOf(byId("s-one"))?.id).toBe("one-h");
    expect(byId("one-h").getAttribute("tabindex")).toBe("-1");
    byId("s-one").hidden = true;
    expect(currentPlace()?.id).toBe("view-a");
    byId("view-a").hidden = true;
    byId("view-b").hidden = false;
    expect(currentPlace()?.id).toBe("view-b");
    expect(focusTargetOf(byId("view-b"))?.id).toBe("b-btn");
  });

  it("a place is named by its labelling element, else by its heading", () => {
    frame();
    expect(placeName(byId("view-a"))).toBe("Alpha");
    expect(placeName(byId("s-one"))).toBe("One");
  });
});

describe("focus after a move", () => {
  it("a focus left on a hidden element goes to the new place; a focus still shown stays", () => {
    frame();
    settle();
    byId("one-btn").focus();
    byId("s-one").hidden = true;
    byId("s-two").hidden = false;
    settle();
    expect(document.activeElement?.id).toBe("two-h");

    byId("outside").focus();
    byId("s-two").hidden = true;
    byId("s-one").hidden = false;
    settle();
    expect(document.activeElement?.id).toBe("outside");
  });

  it("an open dialog keeps the focus while the page changes under it", () => {
    frame();
    settle();
    const dlg = byId("dlg") as HTMLDialogElement;
    dlg.setAttribute("open", "");
    byId("dlg-btn").focus();
    byId("s-one").hidden = true;
    byId("s-two").hidden = false;
    settle();
    expect(document.activeElement?.id).toBe("dlg-btn");
  });

  it("a view route takes the focus even from a control that stays shown; a missing route does nothing", async () => {
    frame();
    settle();
    const open = vi.fn(() => {
      byId("s-one").hidden = true;
      byId("s-two").hidden = false;
    });
    registerRoute("test-two" as never, { kind: "view", open } as never);
    byId("outside").focus();
    await (navigate as (name: string, args?: unknown) => Promise<void>)("test-two");
    expect(open).toHaveBeenCalledOnce();
    expect(document.activeElement?.id).toBe("two-h");
    await (navigate as (name: string) => Promise<void>)("no-such-route");
    expect(document.activeElement?.id).toBe("two-h");
  });
});
