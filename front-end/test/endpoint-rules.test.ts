import { describe, expect, it } from "vitest";
import {
  DEFAULT_OPENROUTER_MODELS,
  hasCredentialsInUrl,
  isLocalAddress,
  isPlaintextRemote,
  normalizeEndpointUrl,
  normalizeOpenRouterId,
  openRouterAddError,
  parseOpenRouterModels,
} from "../src/accounts/endpoint-rules";

describe("own endpoint address", () => {
  it.each([
    ["localhost:11434", "http://localhost:11434/v1"],
    ["  http://localhost:11434  ", "http://localhost:11434/v1"],
    ["http://h:8080/v1/v1", "http://h:8080/v1"],
    ["https://api.example.com/V1/", "https://api.example.com/v1"],
    ["https://api.example.com:443/openai", "https://api.example.com/openai/v1"],
    ["http://h/v1?x=1#frag", "http://h/v1"],
    ["http://user:pw@h/v1", "http://h/v1"],
    ["ftp://h/v1", ""],
    ["", ""],
    ["http://", ""],
  ])("%s → %s", (input, out) => {
    expect(normalizeEndpointUrl(input)).toBe(out);
  });

  it("finds a user name or password in the address", () => {
    expect(hasCredentialsInUrl("http://user:pw@h/v1")).toBe(true);
    expect(hasCredentialsInUrl("user@h:1")).toBe(true);
    expect(hasCredentialsInUrl("http://h/v1")).toBe(false);
    expect(hasCredentialsInUrl("")).toBe(false);
  });

  it.each([
    ["http://localhost:1/v1", true],
    ["http://127.0.0.1/v1", true],
    ["http://192.168.1.5:1234/v1", true],
    ["http://10.0.0.2/v1", true],
    ["http://172.16.0.1/v1", true],
    ["http://172.32.0.1/v1", false],
    ["http://100.64.1.1/v1", true],
    ["http://box.local/v1", true],
    ["http://node.tail1234.ts.net/v1", true],
    ["http://[::1]:8/v1", true],
    ["http://[fd12:3456::1]/v1", true],
    ["http://[fe80::1]/v1", true],
    ["http://[2001:db8::1]/v1", false],
    ["http://api.example.com/v1", false],
    ["http://8.8.8.8/v1", false],
    ["not a url", false],
  ])("local %s: %s", (address, local) => {
    expect(isLocalAddress(address)).toBe(local);
  });

  it("warns about plain http only off the user's own network", () => {
    expect(isPlaintextRemote("http://api.example.com/v1")).toBe(true);
    expect(isPlaintextRemote("https://api.example.com/v1")).toBe(false);
    expect(isPlaintextRemote("http://192.168.0.3/v1")).toBe(false);
  });
});

describe("OpenRouter model list", () => {
  it("reads the stored list leniently", () => {
    expect(parseOpenRouterModels(null)).toEqual(DEFAULT_OPENROUTER_MODELS);
    expect(parseOpenRouterModels("{oops")).toEqual(DEFAULT_OPENROUTER_MODELS);
    expect(parseOpenRouterModels('{"id":"x/y"}')).toEqual(DEFAULT_OPENROUTER_MODELS);
    expect(parseOpenRouterModels("[]")).toEqual([]);
    expect(
      parseOpenRouterModels('[{"id":"a/b","label":"AB"},{"id":"openrouter/a/b"},{"label":"no id"},{"id":" c/d "},7]'),
    ).toEqual([
      { id: "openrouter/a/b", label: "AB" },
      { id: "openrouter/c/d", label: "" },
    ]);
  });

  it("refuses ids without a slash and twice the same id, with or without the prefix", () => {
    const list = [{ id: "openrouter/a/b", label: "" }];
    expect(openRouterAddError(normalizeOpenRouterId(""), list)).toBe("openrouter.editor.error.noId");
    expect(openRouterAddError(normalizeOpenRouterId("gpt-4o"), list)).toBe("openrouter.editor.error.badFormat");
    expect(openRouterAddError(normalizeOpenRouterId("openrouter/gpt-4o"), list)).toBe("openrouter.editor.error.badFormat");
    expect(openRouterAddError(normalizeOpenRouterId("a/b"), list)).toBe("openrouter.editor.error.duplicate");
    expect(openRouterAddError(normalizeOpenRouterId("openrouter/a/b"), list)).toBe("openrouter.editor.error.duplicate");
    expect(openRouterAddError(normalizeOpenRouterId("x/y"), list)).toBeNull();
  });
});
