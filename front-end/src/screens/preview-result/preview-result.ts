// The one-chapter preview's result and its error screen.
import type { Screen } from "../../screens";
import markup from "./preview-result.html";

export const previewResultScreen: Screen = { name: "preview-result", slot: "card", markup };
