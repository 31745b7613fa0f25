// Settings: the six provider key rows with their balance controls, the OpenRouter model list and
// the balance-strip toggle; the page-wide Gemini tier views.
import type { Screen } from "../../core/navigation";
import markup from "./settings-accounts.html";

export const settingsAccountsScreen: Screen = { name: "settings-accounts", slot: "settings", markup };
import "../../accounts/keys";
import "../../accounts/balances";
import "../../accounts/tier";
