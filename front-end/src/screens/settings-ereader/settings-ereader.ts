// Settings: sending books to an e-reader.
import type { Screen } from "../../screens";
import markup from "./settings-ereader.html";

export const settingsEreaderScreen: Screen = { name: "settings-ereader", slot: "settings", markup };
