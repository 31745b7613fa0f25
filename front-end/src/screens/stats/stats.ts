// The Stats view (tab "stats").
import type { Screen } from "../../screens";
import markup from "./stats.html";

export const statsScreen: Screen = { name: "stats", slot: "card", markup };
