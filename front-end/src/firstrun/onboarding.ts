// The five-screen welcome guide, which ends with the choice of view mode.
import { currentLanguage, fillLanguageSelect, chooseLanguage, t } from "../i18n/i18n";
import { configureDialog, openModal } from "../shell-ui/modal";
import { setViewMode, viewMode } from "../shell-ui/view-mode";
import { openExternalUrl } from "../core/commands";
import { localGet, localSet } from "./flags";
import { maybeShowWhatsNew } from "./notices";

export const ONBOARDING_SCREENS = 5;
const COMPLETED_KEY = "orvik.onboardingCompleted";

/** Settings' opener, set by the settings module (it imports this one). */
let openSettingsFn: (() => void) | null = null;
export function setOnboardingSettingsOpener(fn: () => void): void {
  openSettingsFn = fn;
}

function dialog(): HTMLDialogElement | null {
  return document.getElementById("onboarding-dialog") as HTMLDialogElement | null;
}

export function runFirstRunChecks(): void {
  if (localGet(COMPLETED_KEY) !== "1") openOnboarding();
  void maybeShowWhatsNew();
}

export function showOnboardingScreen(n: number): void {
  const d = dialog();
  if (!d) return;
  d.setAttribute("data-screen", String(n));
  const back = document.getElementById("onboarding-back-btn");
  if (back) back.hidden = n === 1;
  const next = document.getElementById("onboarding-next-btn");
  if (next) next.textContent = t(n === ONBOARDING_SCREENS ? "common.done" : "common.next");
  document.getElementById("onboarding-dots")?.setAttribute("aria-label", t("onboarding.stepOf", { n, total: ONBOARDING_SCREENS }));
}

function screenOf(d: HTMLDialogElement): number {
  const n = Number(d.getAttribute("data-screen"));
  return Number.isInteger(n) && n >= 1 && n <= ONBOARDING_SCREENS ? n : 1;
}

export function openOnboarding(): void {
  const d = dialog();
  if (!d) return;
  const mode = viewMode();
  for (const radio of d.querySelectorAll<HTMLInputElement>('input[name="onboarding-view"]')) {
    radio.checked = radio.value === mode;
  }
  const select = document.getElementById("onboarding-lang-select") as HTMLSelectElement | null;
  if (select) fillLanguageSelect(select, currentLanguage());
  showOnboardingScreen(1);
  d.classList.remove("is-closing");
  if (!d.open) openModal(d);
  setTimeout(() => d.classList.add("is-open"), 20);
  document.getElementById("onboarding-skip-btn")?.focus();
}

let closing = false;
export function finishOnboarding(): void {
  const d = dialog();
  localSet(COMPLETED_KEY, "1");
  if (!d || closing) return;
  const ticked = d.querySelector<HTMLInputElement>('input[name="onboarding-view"]:checked');
  if (ticked) setViewMode(ticked.value === "standard" ? "standard" : "simple");
  if (!d.classList.contains("is-open")) {
    if (d.open) d.close();
    return;
  }
  closing = true;
  d.classList.remove("is-open");
  d.classList.add("is-closing");
  const panel = d.querySelector<HTMLElement>(".onboarding-panel") ?? d;
  let done = false;
  const end = () => {
    if (done) return;
    done = true;
    closing = false;
    panel.removeEventListener("transitionend", end);
    d.classList.remove("is-closing");
    if (d.open) d.close();
  };
  panel.addEventListener("transitionend", end);
  setTimeout(end, 300);
}

/** Wires the guide (start-up, area "onboarding"). */
export function wireOnboarding(): void {
  const d = dialog();
  if (!d) return;
  configureDialog(d, { escape: () => finishOnboarding(), backdropCloses: false, focusBack: true });
  d.addEventListener("close", () => d.classList.remove("is-open", "is-closing"));
  document.getElementById("onboarding-skip-btn")?.addEventListener("click", () => finishOnboarding());
  document.getElementById("onboarding-skip-text-btn")?.addEventListener("click", () => finishOnboarding());
  document.getElementById("onboarding-next-btn")?.addEventListener("click", () => {
    const n = screenOf(d);
    if (n >= ONBOARDING_SCREENS) finishOnboarding();
    else showOnboardingScreen(n + 1);
  });
  document.getElementById("onboarding-back-btn")?.addEventListener("click", () => {
    const n = screenOf(d);
    if (n > 1) showOnboardingScreen(n - 1);
  });
  const select = document.getElementById("onboarding-lang-select") as HTMLSelectElement | null;
  select?.addEventListener("change", () => chooseLanguage(select.value));
  document.getElementById("onboarding-open-settings")?.addEventListener("click", () => openSettingsFn?.());
  for (const link of d.querySelectorAll<HTMLElement>(".onboarding-ext-link")) {
    link.addEventListener("click", () => {
      const url = link.dataset.url;
      if (url) openExternalUrl(url).catch(() => {});
    });
  }
}
