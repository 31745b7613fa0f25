import { beforeEach, describe, expect, it } from "vitest";
import { fakeBackend } from "./fake-backend";
import {
  maybeShowFreeTierNotice,
  maybeShowLibraryIntro,
  maybeShowWhatsNew,
  seenOnce,
  setGeminiTier,
} from "../src/firstrun/notices";
import { isTermsAccepted } from "../src/firstrun/terms";

function page() {
  document.body.innerHTML =
    '<dialog id="whats-new-modal"></dialog><dialog id="library-intro-modal"></dialog><dialog id="gemini-free-tier-modal"></dialog>';
}
const open = (id: string) => (document.getElementById(id) as HTMLDialogElement).open;

/** A flag store behind ui_flag_get / ui_flag_set, optionally failing. */
function flagStore(initial: Record<string, boolean> = {}, fail = false) {
  const flags = { ...initial };
  const env = fakeBackend({
    ui_flag_get: ({ name }) => {
      if (fail) throw new Error("store unreadable");
      return flags[name as string] === true;
    },
    ui_flag_set: ({ name, value }) => {
      if (fail) throw new Error("store unwritable");
      flags[name as string] = value as boolean;
      return null;
    },
  });
  return { flags, calls: env.calls };
}

beforeEach(() => {
  localStorage.clear();
  page();
  setGeminiTier(null);
});

describe("seen-once rule", () => {
  it("shows a new notice once, marking it seen in both stores before it opens", async () => {
    const { flags } = flagStore();
    const order: string[] = [];
    const shown = await seenOnce("testFlag", () => {
      order.push(`open local=${localStorage.getItem("orvik.testFlag")} flag=${flags.testFlag}`);
      return true;
    });
    expect(shown).toBe(true);
    expect(order).toEqual(["open local=1 flag=true"]);
    expect(await seenOnce("testFlag", () => true)).toBe(false);
  });

  it("stops on any local mirror value without asking the back end", async () => {
    const { calls } = flagStore();
    localStorage.setItem("orvik.libraryIntroSeen", "yes");
    expect(await maybeShowLibraryIntro()).toBe(false);
    expect(calls).toEqual([]);
    expect(open("library-intro-modal")).toBe(false);
  });

  it("restores the mirror from the back-end flag and shows nothing", async () => {
    flagStore({ libraryIntroSeen: true });
    expect(await maybeShowLibraryIntro()).toBe(false);
    expect(localStorage.getItem("orvik.libraryIntroSeen")).toBe("1");
    expect(open("library-intro-modal")).toBe(false);
  });

  it("counts a failing flag store as not seen and still shows the notice once", async () => {
    flagStore({}, true);
    expect(await maybeShowLibraryIntro()).toBe(true);
    expect(localStorage.getItem("orvik.libraryIntroSeen")).toBe("1");
    (document.getElementById("library-intro-modal") as HTMLDialogElement).close();
    expect(await maybeShowLibraryIntro()).toBe(false);
  });

  it("opens an overlapping second check only once", async () => {
    flagStore();
    const results = await Promise.all([maybeShowLibraryIntro(), maybeShowLibraryIntro()]);
    expect(results.filter(Boolean)).toHaveLength(1);
    expect(open("library-intro-modal")).toBe(true);
  });

  it("shows what's new only to people who completed the guide, but marks it seen for everyone", async () => {
    const { flags } = flagStore();
    expect(await maybeShowWhatsNew()).toBe(false);
    expect(flags.whatsNewV1Seen).toBe(true);
    expect(open("whats-new-modal")).toBe(false);

    localStorage.clear();
    const again = flagStore();
    localStorage.setItem("orvik.onboardingCompleted", "1");
    expect(await maybeShowWhatsNew()).toBe(true);
    expect(again.flags.whatsNewV1Seen).toBe(true);
  });

  it("leaves the free-tier notice unmarked unless the tier is free", async () => {
    const { flags } = flagStore();
    setGeminiTier("paid");
    expect(await maybeShowFreeTierNotice()).toBe(false);
    expect(flags.geminiFreeTierNoticeSeen).toBeUndefined();
    setGeminiTier("free");
    expect(await maybeShowFreeTierNotice()).toBe(true);
    expect(await maybeShowFreeTierNotice()).toBe(false);
  });
});

describe("terms acceptance", () => {
  it.each([
    // [local mirror, back-end flag, store fails, accepted, mirror afterwards]
    ["1", false, false, true, "1"],
    [null, true, false, true, "1"],
    [null, false, false, false, null],
    ["yes", false, false, false, "yes"],
    [null, false, true, false, null],
  ])("mirror %s, flag %s, failing %s", async (mirror, flag, fail, accepted, after) => {
    flagStore({ termsAcceptedV1: flag as boolean }, fail as boolean);
    if (mirror !== null) localStorage.setItem("orvik.termsAcceptedV1", mirror as string);
    expect(await isTermsAccepted()).toBe(accepted);
    expect(localStorage.getItem("orvik.termsAcceptedV1")).toBe(after);
  });
});
