// Settings: the update check, and the updater behind it: the silent check a few seconds after
// every page load, the update dialog it opens, the per-version skip, download and install with
// progress, and the restart into the new version.
import type { Screen } from "../../core/navigation";
import { callCommand, debugLog, errorText, openChannel, openModal, registerBootArea, registerShellHooks, t } from "../../shell-api";
import markup from "./settings-updates.html";

export const settingsUpdatesScreen: Screen = { name: "settings-updates", slot: "settings", markup };

/** An update as the shell's updater hands it over. */
export interface UpdateRecord {
  rid: number;
  currentVersion: string | null;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
  /** Why this copy cannot install it itself (the package manager keeps it), or null. */
  installBlocked?: string | null;
}

type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength?: number | null } }
  | { event: "Finished"; data?: unknown };

export const SKIPPED_VERSION_KEY = "orvik.skippedUpdateVersion";

let pendingUpdate: UpdateRecord | null = null;

export function currentPendingUpdate(): UpdateRecord | null {
  return pendingUpdate;
}

function el<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

function show(id: string, visible: boolean): void {
  const e = el(id);
  if (e) e.hidden = !visible;
}

export function setUpdateStatus(text: string, kind?: "success" | "danger"): void {
  const msg = el("update-status-msg");
  if (!msg) return;
  msg.textContent = text;
  msg.className = kind ? `update-status-msg ${kind}` : "update-status-msg";
  msg.hidden = false;
}

function skippedVersion(): string | null {
  try {
    return localStorage.getItem(SKIPPED_VERSION_KEY);
  } catch {
    return null;
  }
}

export async function checkForUpdate(automatic: boolean): Promise<void> {
  let record: UpdateRecord | null;
  try {
    record = await callCommand<UpdateRecord | null>("plugin:updater|check");
  } catch (e) {
    if (!automatic) setUpdateStatus(t("update.status.checkFailed"), "danger");
    debugLog(`[updater] check failed: ${errorText(e)}`);
    return;
  }
  if (record) {
    pendingUpdate = record;
    show("update-badge", true);
    show("update-install-row", true);
    showInstallBlocked("install-update-btn", "update-install-blocked", record);
    setUpdateStatus(t("update.status.available", { version: record.version }), "success");
    if (automatic) showUpdateDialog(record);
  } else if (!automatic) {
    setUpdateStatus(t("update.status.upToDate"));
  }
}

/**
 * A copy that cannot install the update itself says why in place of its install button: the
 * package manager's copy is updated by the package manager.
 */
function showInstallBlocked(buttonId: string, reasonId: string, record: UpdateRecord): boolean {
  const reason = record.installBlocked ?? "";
  const button = el(buttonId), note = el(reasonId);
  if (button) button.hidden = reason !== "";
  if (note) {
    note.textContent = reason;
    note.hidden = reason === "";
  }
  return reason !== "";
}

export function showUpdateDialog(record: UpdateRecord): void {
  if (skippedVersion() === record.version) return;
  const dialog = el<HTMLDialogElement>("update-dialog");
  if (!dialog) return;
  const version = el("update-dialog-version");
  if (version) {
    version.textContent = record.currentVersion
      ? t("update.dialog.versionWithCurrent", { version: record.version, current: record.currentVersion })
      : t("update.dialog.version", { version: record.version });
  }
  const notes = el("update-dialog-notes");
  if (notes) {
    const text = (record.body ?? "").trim();
    notes.textContent = text;
    notes.hidden = text === "";
  }
  show("update-dialog-progress-wrap", false);
  const blocked = showInstallBlocked("update-dialog-now", "update-dialog-blocked", record);
  const now = el<HTMLButtonElement>("update-dialog-now");
  if (now) {
    now.disabled = false;
    now.textContent = t("update.dialog.updateNow");
  }
  // With no install to offer, the dialog opens on "Later".
  const later = el<HTMLButtonElement>("update-dialog-later");
  if (later) later.autofocus = blocked;
  if (!dialog.open) openModal(dialog);
}

export interface InstallTarget {
  button: HTMLButtonElement;
  idleLabel: string;
  wrap: HTMLElement;
  bar: HTMLProgressElement;
  label: HTMLElement;
  onError(error: string): void;
}

export async function installUpdate(target: InstallTarget): Promise<void> {
  const update = pendingUpdate;
  if (!update) return;
  const { button, wrap, bar, label } = target;
  button.disabled = true;
  button.textContent = t("update.downloading");
  wrap.hidden = false;
  bar.value = 0;
  label.textContent = "0%";
  let total = 0;
  let received = 0;
  const onEvent = openChannel((m) => {
    const ev = m as DownloadEvent;
    if (ev.event === "Started") {
      total = ev.data?.contentLength ?? 0;
    } else if (ev.event === "Progress") {
      received += ev.data?.chunkLength ?? 0;
      if (total > 0) {
        const percent = Math.round((received / total) * 100);
        bar.value = percent;
        label.textContent = `${percent}%`;
      }
    } else if (ev.event === "Finished") {
      bar.value = 100;
      label.textContent = "100%";
    }
  });
  try {
    await callCommand("plugin:updater|download_and_install", { rid: update.rid, onEvent });
    await callCommand("plugin:process|restart");
  } catch (e) {
    const text = errorText(e);
    button.disabled = false;
    button.textContent = target.idleLabel;
    wrap.hidden = true;
    target.onError(text);
    debugLog(`[updater] install failed: ${text}`);
  }
}

function wireUpdates(): void {
  const checkBtn = el<HTMLButtonElement>("check-update-btn");
  checkBtn?.addEventListener("click", async () => {
    checkBtn.disabled = true;
    checkBtn.textContent = t("update.checking");
    show("update-status-msg", false);
    show("update-install-row", false);
    pendingUpdate = null;
    await checkForUpdate(false);
    checkBtn.disabled = false;
    checkBtn.textContent = t("update.checkForUpdates");
  });

  const installBtn = el<HTMLButtonElement>("install-update-btn");
  installBtn?.addEventListener("click", () => {
    const wrap = el("update-progress-wrap"), bar = el<HTMLProgressElement>("update-progress-bar"), label = el("update-progress-label");
    if (!wrap || !bar || !label) return;
    void installUpdate({
      button: installBtn,
      idleLabel: t("update.downloadAndInstall"),
      wrap,
      bar,
      label,
      onError: (error) => setUpdateStatus(t("update.installFailed", { error }), "danger"),
    });
  });

  const dialog = el<HTMLDialogElement>("update-dialog");
  const nowBtn = el<HTMLButtonElement>("update-dialog-now");
  nowBtn?.addEventListener("click", () => {
    const wrap = el("update-dialog-progress-wrap"),
      bar = el<HTMLProgressElement>("update-dialog-progress-bar"),
      label = el("update-dialog-progress-label");
    if (!wrap || !bar || !label) return;
    void installUpdate({
      button: nowBtn,
      idleLabel: t("update.dialog.updateNow"),
      wrap,
      bar,
      label,
      onError: (error) => {
        const version = el("update-dialog-version");
        if (version) version.textContent = t("update.installFailedRetrySettings", { error });
      },
    });
  });
  el("update-dialog-later")?.addEventListener("click", () => dialog?.close());
  el("update-dialog-skip")?.addEventListener("click", () => {
    if (pendingUpdate) {
      try {
        localStorage.setItem(SKIPPED_VERSION_KEY, pendingUpdate.version);
      } catch {
        /* storage refused: nothing is kept */
      }
    }
    dialog?.close();
  });
}

registerShellHooks({ silentUpdateCheck: () => checkForUpdate(true) });
registerBootArea("updates", wireUpdates);
