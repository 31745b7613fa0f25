// Start-up: what runs while the script is evaluated, and bootPage, which runs
// once the document is ready.
import { backend } from "../core/backend";
import { callCommand, errorText } from "../core/commands";
import { debugLog } from "../core/debug-log";
import { shellHooks } from "../core/hooks";
import { setScreenState } from "../core/screen-state";
import { t } from "../i18n/i18n";
import { isTermsAccepted, showTermsGate, wireTermsGate } from "../firstrun/terms";
import { runFirstRunChecks, wireOnboarding } from "../firstrun/onboarding";
import { maybeShowFreeTierNotice, setGeminiTier, wireNotices } from "../firstrun/notices";
import { wireApiHelp, wireHowOrvik } from "../help/help";
import { wireSettings } from "../settings/settings";
import { wireMinimalism } from "../shell-ui/display";
import { render, switchTab, wireTabs } from "../shell-ui/tabs";
import { applyViewMode, viewMode, wireTranslateModeBtn } from "../shell-ui/view-mode";
import { BOOT_AREAS, WAITED_AREAS, type BootArea } from "./areas";

export type { BootArea };

type AreaFn = () => void | Promise<void>;

/** Control wiring: what each area wires, kept until its turn in BOOT_AREAS (areas.ts). */
const areas = new Map<BootArea, AreaFn[]>();
// Areas of screens loaded after the wiring began: run, in BOOT_AREAS order, once their markup is in.
let wiringBegun = false;
const lateAreas: Array<[BootArea, AreaFn]> = [];

export function registerBootArea(area: BootArea, fn: AreaFn): void {
  if (wiringBegun) {
    lateAreas.push([area, fn]);
    return;
  }
  const list = areas.get(area) ?? [];
  list.push(fn);
  areas.set(area, list);
}

/** Steps of bootPage that later screens fill (settings-side loads, previews). */
const stepHooks: { settingsSide: AreaFn[]; previews: AreaFn[]; defaults: AreaFn[] } = {
  settingsSide: [],
  previews: [],
  defaults: [],
};
export function registerBootStep(step: "settingsSide" | "previews" | "defaults", fn: AreaFn): void {
  stepHooks[step].push(fn);
}

/** Wires the areas of the screens loaded since the last call, in BOOT_AREAS order. */
export async function wireLateAreas(): Promise<void> {
  const rank = (area: BootArea) => BOOT_AREAS.indexOf(area);
  const batch = lateAreas.splice(0).sort((a, b) => rank(a[0]) - rank(b[0]));
  await Promise.all(batch.map(([area, fn]) => runGuarded(`area ${area}`, fn)));
}

function runGuarded(tag: string, fn: AreaFn): Promise<void> {
  try {
    return Promise.resolve(fn()).catch((e) => debugLog(`[boot] ${tag} failed: ${errorText(e)}`));
  } catch (e) {
    debugLog(`[boot] ${tag} failed: ${errorText(e)}`);
    return Promise.resolve();
  }
}

registerBootArea("tabs", wireTabs);
registerBootArea("notices", wireNotices);
registerBootArea("api-help", wireApiHelp);
registerBootArea("how-it-works", wireHowOrvik);
registerBootArea("terms-gate", wireTermsGate);
registerBootArea("onboarding", wireOnboarding);
registerBootArea("settings", wireSettings);
registerBootArea("news-button", () => {
  // The News dialog is the news screen's: it loads, draws and opens it.
  document.getElementById("news-btn")?.addEventListener("click", () => void shellHooks.openNewsView());
});
registerBootArea("minimalism", wireMinimalism);

export interface KeyStatuses {
  statuses: Record<string, boolean>;
  unreadable: string | null;
}
export const keyStatuses: KeyStatuses = { statuses: {}, unreadable: null };

export async function bootPage(): Promise<void> {
  // 1. Gemini tier, not waited for.
  void callCommand<string | null>("ensure_gemini_tier").then(
    (tier) => {
      setGeminiTier(tier ?? null);
      shellHooks.applyFreeTierLimits(tier ?? null);
      void maybeShowFreeTierNotice();
    },
    (e) => debugLog(`[tier] ensure_gemini_tier failed (offering everything): ${errorText(e)}`),
  );
  // 2. Settings-side state, not waited for.
  for (const fn of stepHooks.settingsSide) void runGuarded("settings-side", fn);
  // 3. Control wiring, area by area in BOOT_AREAS order.
  wiringBegun = true;
  for (const area of BOOT_AREAS) {
    for (const fn of areas.get(area) ?? []) {
      const p = runGuarded(`area ${area}`, fn);
      if (WAITED_AREAS.has(area)) await p;
    }
  }
  // 4. The application version.
  try {
    const version = await backend().appVersion();
    const el = document.getElementById("current-app-version");
    if (el && typeof version === "string") el.textContent = version;
    const status = document.getElementById("bridge-status");
    if (status) status.textContent = `Orvik ${version}`;
    document.documentElement.dataset.bridge = "ready";
  } catch {
    /* the element keeps its text */
    document.documentElement.dataset.bridge = "failed";
  }
  // 5. Key statuses.
  try {
    const ks = await callCommand<KeyStatuses>("get_key_statuses");
    keyStatuses.statuses = ks?.statuses ?? {};
    keyStatuses.unreadable = ks?.unreadable ?? null;
    shellHooks.applyKeyStatuses(keyStatuses.statuses, keyStatuses.unreadable);
  } catch {
    /* statuses stay empty */
  }
  // 6. Preview screens.
  for (const fn of stepHooks.previews) await runGuarded("previews", fn);
  // 7. Defaults, the view mode, the idle Translate screen.
  for (const fn of stepHooks.defaults) await runGuarded("defaults", fn);
  wireTranslateModeBtn();
  setScreenState({ kind: "idle" });
  applyViewMode(viewMode());
  render();
  // 8. The first-run gate; the sequence goes on under it.
  if (await isTermsAccepted()) runFirstRunChecks();
  else showTermsGate();
  // 9. Banners.
  void runGuarded("batch banners", () => shellHooks.loadBatchBanners());
  void runGuarded("interrupted banners", () => shellHooks.loadInterruptedBanners());
  // 10. Active runs.
  let count = 0;
  try {
    count = await shellHooks.refreshActiveRuns();
  } catch (e) {
    debugLog(`[runs] list_active_runs failed: ${errorText(e)}`);
  }
  // 11.
  if (count > 1) {
    debugLog(`[boot] ${count} runs survived the restart \u2014 no autofocus`);
    await switchTab("library");
  } else {
    await runGuarded("restore batch", () => shellHooks.restoreActiveBatch());
  }
  // 12.
  shellHooks.renderRunStrip();
  shellHooks.syncRunPoll();
  // 13.
  await runGuarded("restore glossary chain", () => shellHooks.restoreGlossaryChain());
  // 14. Quit-prompt texts in the interface language.
  const strings = {
    title: t("quit.title"),
    body: t("quit.translationInProgress"),
    quit: t("quit.okLabel"),
    cancel: t("quit.cancelLabel"),
  };
  callCommand("set_quit_prompt", { strings }).catch((e) =>
    debugLog(`[quit] set_quit_prompt failed (English fallback stands): ${errorText(e)}`),
  );
  // A marker for tests and tools: the start-up sequence has run to its end.
  document.documentElement.dataset.boot = "done";
}
