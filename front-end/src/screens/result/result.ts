// The result screen of a finished run.
import type { Screen } from "../../screens";
import markup from "./result.html";

export const resultScreen: Screen = { name: "result", slot: "card", markup };
