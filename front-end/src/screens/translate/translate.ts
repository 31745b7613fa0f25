// The Translate view (tab "translate"): the Standard setup with its drop zone and chosen-book panel, and the Simple setup.
import type { Screen } from "../../screens";
import { registerBootArea } from "../../shell-api";
import markup from "./translate.html";
import { wireBookOpening } from "./book-opening";

export const translateScreen: Screen = { name: "translate", slot: "card", markup };

// Area 11: the window drop area, which start-up waits for.
registerBootArea(11, wireBookOpening);
