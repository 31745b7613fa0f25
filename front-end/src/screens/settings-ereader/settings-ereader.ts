// Settings: sending books to an e-reader. The switch is wired by the send dialog's module.
import type { Screen } from "../../core/navigation";
import { registerBootArea } from "../../shell-api";
import markup from "./settings-ereader.html";
import { ports } from "../../core/ports";

export const settingsEreaderScreen: Screen = { name: "settings-ereader", slot: "settings", markup };

registerBootArea("send-to-ereader", ports.initSendToEreader);
