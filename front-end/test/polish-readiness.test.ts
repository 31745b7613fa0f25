import { describe, expect, it } from "vitest";
import { handEditsMessage, mayTruncate, readinessOf } from "../src/screens/polish/readiness";

describe("polish readiness", () => {
  it.each([
    [null, null],
    [{ ok: false, required_output_tokens: 900 }, null],
    [{ ok: true, required_output_tokens: "900" }, null],
    [{ ok: true, required_output_tokens: 900, translatable_chars: 0 }, { requiredOutputTokens: 900, translatableChars: 0 }],
    [{ ok: true, required_output_tokens: 900, translatable_chars: 5000 }, { requiredOutputTokens: 900, translatableChars: 5000 }],
  ])("reads the assessment %j", (reply, out) => {
    expect(readinessOf(reply)).toEqual(out);
  });

  it("marks a model only in batch mode and only when its largest answer is too small", () => {
    expect(mayTruncate("openai/gpt-x", true, 100000)).toBe(true);
    expect(mayTruncate("openai/gpt-x", false, 100000)).toBe(false);
    expect(mayTruncate("openai/gpt-x", true, 0)).toBe(false);
    expect(mayTruncate("openai/gpt-x", true, 100)).toBe(false);
  });

  it("warns of hand edits with the paragraphs that apply and always the build hint", () => {
    expect(handEditsMessage({ ok: false, translate: { blocks: 3 } })).toBeNull();
    expect(handEditsMessage({ ok: true, translate: { blocks: 0 }, polish: { blocks: 0, chapters: 0 } })).toBeNull();
    const draftOnly = handEditsMessage({ ok: true, translate: { blocks: 3 } })!;
    const parts = draftOnly.split("\n\n");
    expect(parts).toHaveLength(2);
    expect(parts[0]).toMatch(/^You have rewritten 3 paragraphs in the translation, across 0 chapters\./);
    expect(parts[1]).toMatch(/^To keep your edits/);
    expect(handEditsMessage({ ok: true, translate: { blocks: 1, chapters: 1 }, polish: { blocks: 2, chapters: 1 } })!.split("\n\n")).toHaveLength(3);
  });
});
