// Settings: the user's own endpoint.
import type { Screen } from "../../core/navigation";
import markup from "./settings-endpoint.html";

export const settingsEndpointScreen: Screen = { name: "settings-endpoint", slot: "settings", markup };
import "../../accounts/endpoint";
