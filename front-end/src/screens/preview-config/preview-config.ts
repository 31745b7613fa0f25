// One-chapter preview options, shown inside the Translate view.
import type { Screen } from "../../screens";
import markup from "./preview-config.html";

export const previewConfigScreen: Screen = { name: "preview-config", slot: "translate", markup };
