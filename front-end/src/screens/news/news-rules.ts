// The pure rules of the news dialog: localised texts, dates, the worst state
// of a provider and the sentence that tells it, the age of a reading.
import { t } from "../../i18n/i18n";
import { providerDisplayName } from "../../model/provider-names";

export interface NewsItem {
  id: string;
  published_at: string;
  expires_at: string | null;
  severity: string;
  providers: string[];
  min_app_version: string | null;
  max_app_version: string | null;
  title: Record<string, string>;
  body: Record<string, string>;
  link: string | null;
  published_epoch: number;
}

export interface ProviderStatus {
  checked_at: string;
  source: string;
  realtime: string;
  batch: string | null;
  combined: boolean;
  readable: boolean;
  incident: string | null;
}

/** The full language code, then its primary part, then "en"; a present key counts even when empty. */
export function localized(map: Record<string, string> | null | undefined, lang: string): string {
  if (!map) return "";
  const code = lang || "en";
  const primary = code.split("-")[0];
  for (const key of [code, primary, "en"]) {
    if (Object.prototype.hasOwnProperty.call(map, key)) return String(map[key] ?? "").trim();
  }
  return "";
}

export function newsDate(epoch: number, lang: string): string {
  if (!epoch) return "";
  const d = new Date(epoch * 1000);
  try {
    return new Intl.DateTimeFormat(lang || "en", { year: "numeric", month: "short", day: "numeric" }).format(d);
  } catch {
    return d.toISOString().slice(0, 10);
  }
}

const RANK: Readonly<Record<string, number>> = { operational: 1, degraded: 2, outage: 3 };

export function worstState(s: Pick<ProviderStatus, "realtime" | "batch">): string {
  const states = [s.realtime, s.batch].filter((x): x is string => typeof x === "string" && x !== "" && x !== "unknown");
  if (states.length === 0) return "unknown";
  let worst = states[0];
  for (const x of states.slice(1)) if ((RANK[x] ?? 0) > (RANK[worst] ?? 0)) worst = x;
  return worst;
}

function stateWord(state: string): string {
  return t(`status.state.${RANK[state] ? state : "unknown"}`);
}

export function stateText(s: ProviderStatus, providerName: string): string {
  if (s.readable === false) return t("status.notPublished", { provider: providerName });
  if (s.combined === true) return t("status.both", { state: stateWord(s.realtime) });
  if (s.batch === null || s.batch === undefined) return t("status.realtimeOnly", { state: stateWord(s.realtime) });
  return t("status.bothModes", { realtime: stateWord(s.realtime), batch: stateWord(s.batch) });
}

export function formatDuration(ms: number): string {
  const m = Math.floor(ms / 60000);
  const h = Math.floor(m / 60);
  const r = m % 60;
  if (h > 0) return t("time.hoursMinutes", { hours: String(h), minutes: String(r) });
  if (r > 0) return t("time.minutes", { minutes: String(r) });
  return t("time.lessThanMinute");
}

export { providerDisplayName };

/** How long ago the status was read; a text that is no date is shown as it stands. */
export function ageText(generatedAt: string, now = Date.now()): string {
  const at = Date.parse(generatedAt);
  if (Number.isNaN(at)) return generatedAt;
  return formatDuration(Math.max(0, now - at));
}

/** Only https addresses are ever handed to the browser. */
export function isHttpsLink(link: unknown): link is string {
  return typeof link === "string" && link.startsWith("https://");
}
