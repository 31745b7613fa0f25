// The Library view (tab "library").
import type { Screen } from "../../screens";
import markup from "./library.html";

export const libraryScreen: Screen = { name: "library", slot: "card", markup };
