// Address rules of the user's own endpoint and the OpenRouter model list's
// stored form: plain functions, no page state.

/** The address the page will use, or "" when the text is not a usable http(s) address. */
export function normalizeEndpointUrl(text: string): string {
  let s = text.trim();
  if (!s) return "";
  if (!s.includes("://")) s = `http://${s}`;
  let u: URL;
  try {
    u = new URL(s);
  } catch {
    return "";
  }
  if ((u.protocol !== "http:" && u.protocol !== "https:") || !u.host) return "";
  const pieces = u.pathname.split("/").filter((p) => p !== "");
  while (pieces.length && pieces[pieces.length - 1].toLowerCase() === "v1") pieces.pop();
  pieces.push("v1");
  return `${u.protocol}//${u.host}/${pieces.join("/")}`;
}

export function hasCredentialsInUrl(text: string): boolean {
  let s = text.trim();
  if (!s) return false;
  if (!s.includes("://")) s = `http://${s}`;
  try {
    const u = new URL(s);
    return u.username !== "" || u.password !== "";
  } catch {
    return false;
  }
}

function ipv4Parts(host: string): number[] | null {
  const parts = host.split(".");
  if (parts.length !== 4) return null;
  const out: number[] = [];
  for (const p of parts) {
    if (!/^\d+$/.test(p)) return null;
    const n = Number(p);
    if (n > 255) return null;
    out.push(n);
  }
  return out;
}

/** A machine of the user's own: loopback, private and link-local ranges, .local, tailnets. */
export function isLocalAddress(address: string): boolean {
  let host: string;
  try {
    host = new URL(address).hostname.toLowerCase();
  } catch {
    return false;
  }
  if (!host) return false;
  if (host.startsWith("[") && host.endsWith("]")) host = host.slice(1, -1);
  if (["localhost", "host.docker.internal", "host.containers.internal"].includes(host)) return true;
  if (host.endsWith(".local") || host.endsWith(".ts.net")) return true;
  const v4 = ipv4Parts(host);
  if (v4) {
    const [a, b] = v4;
    return (
      a === 127 ||
      a === 10 ||
      (a === 172 && b >= 16 && b <= 31) ||
      (a === 192 && b === 168) ||
      (a === 169 && b === 254) ||
      (a === 100 && b >= 64 && b <= 127) ||
      v4.every((n) => n === 0)
    );
  }
  if (host.includes(":")) {
    if (host === "::1" || host === "::") return true;
    const first = host.split(":")[0];
    if (/^f[cd][0-9a-f]{2}$/.test(first)) return true;
    if (/^fe[89ab][0-9a-f]$/.test(first)) return true;
  }
  return false;
}

/** Plain http to a machine that is not the user's own: the text crosses the network in the clear. */
export function isPlaintextRemote(address: string): boolean {
  return address.startsWith("http://") && !isLocalAddress(address);
}

export interface OpenRouterModel {
  id: string;
  label: string;
}

export const DEFAULT_OPENROUTER_MODELS: readonly OpenRouterModel[] = [
  { id: "openrouter/deepseek/deepseek-v3.2", label: "DeepSeek V3.2" },
  { id: "openrouter/deepseek/deepseek-v4-flash", label: "DeepSeek V4 Flash" },
  { id: "openrouter/google/gemini-2.5-flash", label: "Gemini 2.5 Flash (OR)" },
  { id: "openrouter/meta-llama/llama-4-maverick", label: "Llama 4 Maverick" },
];

export function normalizeOpenRouterId(text: string): string {
  const s = text.trim();
  if (!s) return "";
  return s.startsWith("openrouter/") ? s : `openrouter/${s}`;
}

export function openRouterDisplayName(m: OpenRouterModel): string {
  const label = m.label.trim();
  return label || m.id.replace(/^openrouter\//, "");
}

/** The stored list, read leniently: unreadable or not a list gives the defaults; [] stays empty. */
export function parseOpenRouterModels(stored: string | null): OpenRouterModel[] {
  const defaults = () => DEFAULT_OPENROUTER_MODELS.map((m) => ({ ...m }));
  if (stored === null) return defaults();
  let value: unknown;
  try {
    value = JSON.parse(stored);
  } catch {
    return defaults();
  }
  if (!Array.isArray(value)) return defaults();
  const out: OpenRouterModel[] = [];
  const seen = new Set<string>();
  for (const item of value) {
    const rec = (item && typeof item === "object" ? item : {}) as Record<string, unknown>;
    const id = normalizeOpenRouterId(typeof rec.id === "string" ? rec.id : "");
    const label = typeof rec.label === "string" ? rec.label : "";
    if (!id || seen.has(id)) continue;
    seen.add(id);
    out.push({ id, label });
  }
  return out;
}

/** Why an id cannot be added, as a catalogue key, or null when it can. */
export function openRouterAddError(id: string, list: readonly OpenRouterModel[]): string | null {
  if (!id) return "openrouter.editor.error.noId";
  if (!id.slice("openrouter/".length).includes("/")) return "openrouter.editor.error.badFormat";
  if (list.some((m) => m.id === id)) return "openrouter.editor.error.duplicate";
  return null;
}

/** Distinct non-empty names in their first order. */
export function distinctNames(list: readonly unknown[]): string[] {
  const out: string[] = [];
  for (const v of list) {
    const s = String(v);
    if (s && !out.includes(s)) out.push(s);
  }
  return out;
}
