// The dialog that offers a newer version; wired by the updater in settings-updates.
import type { Screen } from "../../core/navigation";
import markup from "./update-dialog.html";

export const updateDialogScreen: Screen = { name: "update-dialog", slot: "dialogs", markup };
