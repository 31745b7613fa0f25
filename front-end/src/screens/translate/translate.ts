// The Translate view (tab "translate"): the Standard setup with its drop zone and chosen-book panel, and the Simple setup.
import type { Screen } from "../../screens";
import markup from "./translate.html";

export const translateScreen: Screen = { name: "translate", slot: "card", markup };
