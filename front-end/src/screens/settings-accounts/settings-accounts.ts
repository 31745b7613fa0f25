// Settings: the provider key rows (one per provider of the catalogue) with their balance controls,
// the OpenRouter model list and the balance-strip toggle; the page-wide Gemini tier views.
import type { Screen } from "../../core/navigation";
import markup from "./settings-accounts.html";
import { keyRowsMarkup, withCatalogueMarkup } from "../../widgets/provider-markup";

export const settingsAccountsScreen: Screen = {
  name: "settings-accounts",
  slot: "settings",
  markup: withCatalogueMarkup(markup, { "key-rows": keyRowsMarkup }),
};
import "../../accounts/keys";
import "../../accounts/balances";
import "../../accounts/tier";
