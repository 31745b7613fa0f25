// The settings dialog as a frame: open (optionally at one provider), reset on
// every opening, close, the first-run replay. Each section fills itself.
import { shellHooks } from "../core/hooks";
import { t } from "../i18n/i18n";
import { configureDialog, openModal } from "../shell-ui/modal";
import { registerToggle } from "../shell-ui/popover";
import { openExternalUrl } from "../core/commands";
import { openOnboarding, setOnboardingSettingsOpener } from "../firstrun/onboarding";
import { localRemove } from "../firstrun/flags";
import { callCommand, errorText } from "../core/commands";
import { debugLog } from "../core/debug-log";
import { maybeShowFreeTierNotice, setGeminiTier } from "../firstrun/notices";
import { registerShellHooks } from "../core/hooks";
import { providerIdOfFamily } from "../model/catalogue";

interface KeyStatusAnswer {
  statuses?: Record<string, boolean>;
  unreadable?: string | null;
}

/**
 * The key-status refresh as the frame needs it: each provider row shows Set,
 * Not set or, while the key store cannot be read, Unreadable, and the alert
 * box carries the reading error. The provider section may replace it.
 */
export async function refreshKeyStatusRows(): Promise<void> {
  let answer: KeyStatusAnswer;
  try {
    answer = (await callCommand<KeyStatusAnswer>("get_key_statuses")) ?? {};
  } catch (e) {
    debugLog(`[settings] get_key_statuses error: ${errorText(e)}`);
    return;
  }
  const statuses = answer.statuses ?? {};
  const unreadable = typeof answer.unreadable === "string" ? answer.unreadable : null;
  for (const row of document.querySelectorAll<HTMLElement>("#settings-modal .provider-row")) {
    const status = row.querySelector<HTMLElement>(".provider-status");
    if (!status) continue;
    const key = unreadable !== null ? "settings.keyStatusUnreadable" : statuses[row.dataset.provider ?? ""] ? "settings.keySet" : "settings.keyNotSet";
    status.setAttribute("data-i18n", key);
    status.textContent = t(key);
    status.classList.toggle("is-set", key === "settings.keySet");
  }
  const box = document.getElementById("key-store-error");
  const detail = document.getElementById("key-store-error-detail");
  if (box) box.hidden = unreadable === null;
  if (detail) detail.textContent = unreadable ?? "";
  shellHooks.applyKeyStatuses(statuses, unreadable);
  try {
    const tier = await callCommand<string | null>("ensure_gemini_tier");
    setGeminiTier(tier ?? null);
    shellHooks.applyFreeTierLimits(tier ?? null);
    void maybeShowFreeTierNotice();
  } catch (e) {
    debugLog(`[tier] ensure_gemini_tier failed (offering everything): ${errorText(e)}`);
  }
}

registerShellHooks({ refreshKeyStatuses: refreshKeyStatusRows });

function dialog(): HTMLDialogElement | null {
  return document.getElementById("settings-modal") as HTMLDialogElement | null;
}

function resetProviderRows(d: HTMLElement): void {
  for (const input of d.querySelectorAll<HTMLInputElement>(".provider-row .provider-input")) {
    input.value = "";
    input.type = "password";
  }
  for (const btn of d.querySelectorAll<HTMLElement>(".provider-row .provider-show-btn")) {
    btn.textContent = t("settings.show");
  }
  for (const msg of d.querySelectorAll<HTMLElement>(".provider-row .provider-msg")) {
    msg.textContent = "";
    msg.classList.remove("success", "warning", "error");
  }
}

function fillCustomEndpoint(): void {
  const settings = shellHooks.customEndpointSettings();
  const url = settings?.url ?? "";
  const input = document.getElementById("ce-url-input") as HTMLInputElement | null;
  if (input) input.value = url;
  const mode = settings?.mode === "cloud" ? "cloud" : "local";
  for (const radio of document.querySelectorAll<HTMLInputElement>('input[name="ce-mode"]')) {
    radio.checked = radio.value === mode;
  }
  const preview = document.getElementById("ce-url-preview");
  if (preview) preview.hidden = true;
  const warn = document.getElementById("ce-http-warning");
  if (warn) warn.hidden = !(url.startsWith("http://") && !shellHooks.isLocalAddress(url));
}

export async function openSettings(provider?: string): Promise<void> {
  const d = dialog();
  if (!d) return;
  resetProviderRows(d);
  fillCustomEndpoint();
  if (!d.open) openModal(d);
  document.getElementById("modal-close-btn")?.focus();
  if (provider) {
    const id = providerIdOfFamily(provider);
    setTimeout(() => {
      const target =
        id === "custom"
          ? document.getElementById("custom-endpoint-section")
          : d.querySelector<HTMLElement>(`.provider-row[data-provider="${CSS.escape(id)}"]`);
      target?.scrollIntoView({ behavior: "smooth", block: "nearest" });
    }, 80);
  }
  await shellHooks.refreshKeyStatuses();
}

/** "Show first-run guide again". */
export function replayOnboarding(): void {
  localRemove("orvik.onboardingCompleted");
  dialog()?.close();
  requestAnimationFrame(() => openOnboarding());
}

/** Wires the frame (start-up, areas 26 and 29). */
export function wireSettings(): void {
  const d = dialog();
  if (!d) return;
  configureDialog(d, { escape: "close", backdropCloses: false, focusBack: true });
  setOnboardingSettingsOpener(() => void openSettings());
  document.getElementById("settings-btn")?.addEventListener("click", () => void openSettings());
  document.getElementById("modal-close-btn")?.addEventListener("click", () => d.close());
  for (const btn of document.querySelectorAll<HTMLElement>(".missing-key-settings-btn")) {
    btn.addEventListener("click", () => void openSettings(btn.dataset.openProvider));
  }
  for (const row of d.querySelectorAll<HTMLElement>(".provider-row")) {
    registerToggle(
      row.querySelector<HTMLElement>(".provider-info-btn"),
      row.querySelector<HTMLElement>(".provider-info-popover"),
      row.querySelector<HTMLElement>(".provider-info-popover .info-popover-close"),
    );
    const link = row.querySelector<HTMLElement>(".provider-key-link");
    link?.addEventListener("click", () => {
      const url = link.dataset.url;
      if (url) openExternalUrl(url).catch(() => {});
    });
  }
  document.getElementById("show-onboarding-again-btn")?.addEventListener("click", () => replayOnboarding());
}
