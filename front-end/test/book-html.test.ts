// The sanitiser itself is checked in the browser (tests/e2e/previews.spec.mjs): the test DOM here
// does not parse markup the way a browser does.
import { describe, expect, it } from "vitest";
import { isAllowedPictureUrl, textDirectionFor } from "../src/widgets/book-html";

describe("textDirectionFor", () => {
  it.each([
    ["ar", "rtl"], ["he-IL", "rtl"], ["Persian", "rtl"], ["fa_IR", "rtl"], ["URDU", "rtl"],
    ["", "auto"], ["  ", "auto"], ["Swedish", "auto"], ["arm", "auto"],
  ])("%j gives %s", (lang, dir) => expect(textDirectionFor(lang)).toBe(dir));
});

describe("isAllowedPictureUrl", () => {
  it.each([
    ["data:image/png;base64,AAAA", true], [" DATA:image/jpeg;base64,AA", true], ["orvik://localhost/x.png", true],
    ["https://example.com/x.png", false], ["//example.com/x.png", false], ["data:text/html,<script>", false],
    ["images/x.png", false], ["javascript:alert(1)", false],
  ])("%j → %s", (url, ok) => expect(isAllowedPictureUrl(url)).toBe(ok));
});
