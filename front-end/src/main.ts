// The page's start-up script. Order matters: the screens' markup goes into the
// frame first (with the navigation's watch over them), then the interface language, the document-wide handlers and
// the stored zoom, the two one-shot checks, and last the start-up sequence on
// DOMContentLoaded. The screens loaded on first use (screens.ts) answer
// through stand-ins until then, and load in the background once start-up is
// done.
import { installBridgeBackend } from "./core/bridge-adapter";
import * as bridge from "./bridge";
import { invoke } from "./bridge";
import { CATALOG_URLS } from "./i18n/catalog-urls";
import { initI18n } from "./i18n/i18n";
import { installPopoverClosers, registerPopover } from "./shell-ui/popover";
import { installBackdropFocusGuard } from "./shell-ui/modal";
import { installDisplayHandlers } from "./shell-ui/display";
import { installBridgeLostNotice } from "./shell-ui/bridge-lost";
import { shellHooks } from "./core/hooks";
import { bootPage } from "./boot/boot";
import { installLaterScreens, mountScreens, preloadScreens } from "./screens";
import { installNavigation } from "./core/navigation";
import { screensLoaded } from "./core/ports";
import { fillContactAddresses } from "./core/app-config";
import { debugLog } from "./core/debug-log";

installBridgeBackend();
installLaterScreens();
screensLoaded();

// Exposed for tests and for a person at the developer tools.
(window as unknown as { orvik: unknown }).orvik = { invoke, bridge, catalogues: CATALOG_URLS };

function whenParsed(fn: () => void): void {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", fn, { once: true });
  else fn();
}

whenParsed(() => {
  for (const fault of mountScreens()) debugLog(`[boot] ${fault}`);
  installNavigation();
  initI18n();
  fillContactAddresses();
  registerPopover(
    document.getElementById("ui-lang-caveat-btn"),
    document.getElementById("ui-lang-caveat-popover"),
    document.getElementById("ui-lang-caveat-close"),
  );
});

installPopoverClosers();
installBackdropFocusGuard();
installDisplayHandlers();
installBridgeLostNotice();

setTimeout(() => void shellHooks.silentUpdateCheck(), 4000);
setTimeout(() => void shellHooks.initialNewsLoad(), 4200);

whenParsed(() => void bootPage().finally(() => void preloadScreens()));
