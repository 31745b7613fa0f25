// The Collect view (tab "collect"): the article pile.
import type { Screen } from "../../screens";
import markup from "./collect.html";

export const collectScreen: Screen = { name: "collect", slot: "card", markup };
