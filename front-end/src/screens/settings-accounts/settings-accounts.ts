// Settings: the six provider key rows, the OpenRouter model list and the balance-strip toggle.
import type { Screen } from "../../screens";
import markup from "./settings-accounts.html";

export const settingsAccountsScreen: Screen = { name: "settings-accounts", slot: "settings", markup };
import "./keys";
