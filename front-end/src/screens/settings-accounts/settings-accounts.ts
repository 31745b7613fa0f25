// Settings: the six provider key rows with their balance controls, the OpenRouter model list and
// the balance-strip toggle; the page-wide Gemini tier views.
import type { Screen } from "../../screens";
import markup from "./settings-accounts.html";

export const settingsAccountsScreen: Screen = { name: "settings-accounts", slot: "settings", markup };
import "./keys";
import "./balances";
import "./tier";
