// The News dialog: the maker's notices (fetch_news) and, below them, what the
// providers the user holds a key for report about themselves
// (fetch_provider_status). Everything here comes off the network and is put
// on the page as element text only; links are buttons that hand an https
// address to the browser.
import type { Screen } from "../../core/navigation";
import markup from "./news.html";
import { callCommand, errorText, openExternalUrl } from "../../core/commands";
import { debugLog } from "../../core/debug-log";
import { registerShellHooks } from "../../core/hooks";
import { currentLanguage, t } from "../../i18n/i18n";
import { openModal } from "../../shell-ui/modal";
import { registerBootArea } from "../../boot/boot";
import {
  type NewsItem,
  type ProviderStatus,
  ageText,
  isHttpsLink,
  localized,
  newsDate,
  providerDisplayName,
  stateText,
  worstState,
} from "./news-rules";

export const newsScreen: Screen = { name: "news", slot: "dialogs", markup };

export const LAST_SEEN_PREF = "newsLastSeenAt";

const state = {
  lastSeen: 0,
  items: [] as NewsItem[],
  fromCache: false,
  status: [] as [string, ProviderStatus][],
  generatedAt: "",
  loaded: false,
  loading: false,
};

function el(id: string): HTMLElement | null {
  return document.getElementById(id);
}
function dialog(): HTMLDialogElement | null {
  return el("news-dialog") as HTMLDialogElement | null;
}
function lang(): string {
  return document.documentElement.lang || currentLanguage() || "en";
}

export async function loadNews(): Promise<void> {
  if (state.loading) return;
  state.loading = true;
  try {
    try {
      const n = await callCommand<number>("ui_pref_get_num", { name: LAST_SEEN_PREF, fallback: 0 });
      state.lastSeen = typeof n === "number" ? n : 0;
    } catch {
      state.lastSeen = 0;
    }
    try {
      const r = await callCommand<{ items?: NewsItem[]; from_cache?: boolean }>("fetch_news");
      state.items = Array.isArray(r?.items) ? r.items : [];
      state.fromCache = r?.from_cache === true;
    } catch (e) {
      debugLog(`[news] fetch failed: ${errorText(e)}`);
      state.items = [];
      state.fromCache = false;
    }
    try {
      const r = await callCommand<{ providers?: [string, ProviderStatus][]; generated_at?: string }>("fetch_provider_status");
      state.status = Array.isArray(r?.providers) ? r.providers : [];
      state.generatedAt = typeof r?.generated_at === "string" ? r.generated_at : "";
    } catch (e) {
      debugLog(`[status] fetch failed: ${errorText(e)}`);
      state.status = [];
      state.generatedAt = "";
    }
    state.loaded = true;
  } finally {
    state.loading = false;
  }
  const badge = el("news-badge");
  if (badge) badge.hidden = !state.items.some((i) => i.published_epoch > state.lastSeen);
  if (dialog()?.open) {
    renderNews();
    markNewsSeen();
  }
}

function linkButton(text: string, cls: string, url: string): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = cls;
  b.textContent = text;
  b.addEventListener("click", () => {
    if (isHttpsLink(url)) openExternalUrl(url).catch(() => {});
  });
  return b;
}

export function renderProviderStatus(): void {
  const list = el("status-list");
  const section = el("status-section");
  list?.replaceChildren();
  if (!list || !section) return;
  if (!state.loaded || state.status.length === 0) {
    section.hidden = true;
    return;
  }
  for (const [id, s] of state.status) {
    const row = document.createElement("li");
    row.className = "news-status-row";
    const dot = document.createElement("span");
    dot.className = `news-status-dot is-${worstState(s)}`;
    dot.setAttribute("aria-hidden", "true");
    const name = document.createElement("span");
    name.className = "news-status-provider";
    name.textContent = providerDisplayName(id);
    const modes = document.createElement("span");
    modes.className = "news-status-modes";
    const said = stateText(s, providerDisplayName(id));
    modes.textContent = typeof s.incident === "string" && s.incident !== "" ? `${s.incident} \u2014 ${said}` : said;
    row.append(dot, name, modes);
    if (isHttpsLink(s.source)) row.append(linkButton(t("status.openPage"), "btn-link link-btn", s.source));
    list.append(row);
  }
  const asof = el("status-asof");
  if (asof) {
    asof.textContent = state.generatedAt ? t("status.asOf", { when: ageText(state.generatedAt) }) : "";
    asof.hidden = !state.generatedAt;
  }
  section.hidden = false;
}

export function renderNews(): void {
  renderProviderStatus();
  const list = el("news-list");
  list?.replaceChildren();
  const show = (id: string, on: boolean) => {
    const e = el(id);
    if (e) e.hidden = !on;
  };
  show("news-empty", state.loaded && state.items.length === 0);
  show("news-loading", !state.loaded);
  show("news-offline", state.loaded && state.fromCache);
  if (!list) return;
  for (const item of state.items) {
    const li = document.createElement("li");
    li.className = "news-item";
    if (item.severity === "issue") li.classList.add("news-item--issue");
    if (item.severity === "release") li.classList.add("news-item--release");
    if (item.published_epoch > state.lastSeen) li.classList.add("news-item-unread");
    const head = document.createElement("div");
    head.className = "news-item-head";
    const title = document.createElement("h3");
    title.className = "news-item-title";
    title.textContent = localized(item.title, lang());
    const date = document.createElement("span");
    date.className = "news-item-date";
    date.textContent = newsDate(item.published_epoch, lang());
    head.append(title, date);
    const body = document.createElement("p");
    body.className = "news-item-body";
    body.textContent = localized(item.body, lang());
    li.append(head, body);
    if (isHttpsLink(item.link)) li.append(linkButton(t("news.readMore"), "btn-link link-btn news-item-link", item.link));
    list.append(li);
  }
}

export function markNewsSeen(): void {
  const newest = Math.max(0, ...state.items.map((i) => i.published_epoch));
  if (!(newest > state.lastSeen)) return;
  state.lastSeen = newest;
  const badge = el("news-badge");
  if (badge) badge.hidden = true;
  callCommand("ui_pref_set_num", { name: LAST_SEEN_PREF, value: newest }).catch(() => {});
}

function openNews(): void {
  if (!state.loaded) void loadNews();
  renderNews();
  const d = dialog();
  if (d && !d.open) openModal(d);
  if (state.loaded) markNewsSeen();
}

registerShellHooks({ openNewsView: openNews, initialNewsLoad: loadNews });

registerBootArea("news", () => {
  const d = dialog();
  el("news-close")?.addEventListener("click", () => d?.close());
});
