// The progress screen of a running translation or polish run.
import type { Screen } from "../../screens";
import markup from "./progress.html";

export const progressScreen: Screen = { name: "progress", slot: "card", markup };
