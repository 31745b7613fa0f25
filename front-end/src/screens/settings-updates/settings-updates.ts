// Settings: the update check.
import type { Screen } from "../../screens";
import markup from "./settings-updates.html";

export const settingsUpdatesScreen: Screen = { name: "settings-updates", slot: "settings", markup };
