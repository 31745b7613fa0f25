// The glossary review between the glossary stage and the translation.
import type { Screen } from "../../screens";
import markup from "./glossary.html";

export const glossaryScreen: Screen = { name: "glossary", slot: "card", markup };
