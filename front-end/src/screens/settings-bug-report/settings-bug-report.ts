// Settings: the bug report.
import type { Screen } from "../../screens";
import markup from "./settings-bug-report.html";

export const settingsBugReportScreen: Screen = { name: "settings-bug-report", slot: "settings", markup };
