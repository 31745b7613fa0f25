// The page's entry. A minimal start: show the name and prove the bridge answers.
import * as bridge from "./bridge";
import { app, invoke } from "./bridge";

async function boot(): Promise<void> {
  const status = document.getElementById("bridge-status");
  try {
    const version = await app.version();
    if (status) status.textContent = `Orvik ${version}`;
    document.documentElement.dataset.bridge = "ready";
  } catch (e) {
    if (status) status.textContent = String(e);
    document.documentElement.dataset.bridge = "failed";
  }
}

// Exposed for tests and for a person at the developer tools.
(window as unknown as { orvik: unknown }).orvik = { invoke, bridge, catalogues: __ORVIK_CATALOGUES__ };

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => void boot());
else void boot();
