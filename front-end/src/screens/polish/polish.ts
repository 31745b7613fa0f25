// The Polish view, entered from the Library: the polish options.
import type { Screen } from "../../screens";
import markup from "./polish.html";

export const polishScreen: Screen = { name: "polish", slot: "card", markup };
