// The terms gate: accepted once per terms version before the page can be used.
import { configureDialog, openModal } from "../shell-ui/modal";
import { flagGet, flagSet, localGet, localSet } from "./flags";
import { runFirstRunChecks } from "./onboarding";

export const TERMS_VERSION = 1;
export const TERMS_FLAG = `termsAcceptedV${TERMS_VERSION}`;
const LOCAL_KEY = `orvik.${TERMS_FLAG}`;

let accepting = false;
/** Set once the gate is accepted on this page, whether or not local storage took the mirror. */
let acceptedHere = false;

export async function isTermsAccepted(): Promise<boolean> {
  if (localGet(LOCAL_KEY) === "1") return true;
  const accepted = await flagGet(TERMS_FLAG);
  if (accepted) localSet(LOCAL_KEY, "1");
  return accepted;
}

function parts() {
  return {
    dialog: document.getElementById("terms-gate-dialog") as HTMLDialogElement | null,
    accept: document.getElementById("terms-gate-accept") as HTMLInputElement | null,
    cont: document.getElementById("terms-gate-continue") as HTMLButtonElement | null,
    details: document.getElementById("terms-gate-details") as HTMLDetailsElement | null,
  };
}

export function showTermsGate(): void {
  const { dialog, accept, cont, details } = parts();
  if (!dialog) return;
  if (accept) accept.checked = false;
  if (cont) cont.disabled = true;
  if (details) details.open = false;
  if (!dialog.open) openModal(dialog);
  accept?.focus();
}

export async function acceptTerms(): Promise<void> {
  const { dialog, accept } = parts();
  if (!accept?.checked || accepting) return;
  accepting = true;
  try {
    acceptedHere = true;
    localSet(LOCAL_KEY, "1");
    await flagSet(TERMS_FLAG);
    dialog?.close();
  } finally {
    accepting = false;
  }
  runFirstRunChecks();
}

/** Wires the gate (start-up, area "terms-gate"). */
export function wireTermsGate(): void {
  const { dialog, accept, cont, details } = parts();
  if (!dialog) return;
  configureDialog(dialog, { escape: "ignore", backdropCloses: false, focusBack: true });
  // The gate only closes through acceptTerms; anything else that closes it
  // (the browser's own close rules) puts it straight back.
  dialog.addEventListener("close", () => {
    if (!acceptedHere && !accepting) queueMicrotask(() => showTermsGate());
  });
  accept?.addEventListener("change", () => {
    if (cont) cont.disabled = !accept.checked;
  });
  document.getElementById("terms-gate-show")?.addEventListener("click", () => {
    if (!details) return;
    details.open = true;
    details.scrollIntoView({ behavior: "smooth", block: "nearest" });
  });
  cont?.addEventListener("click", () => void acceptTerms());
}
