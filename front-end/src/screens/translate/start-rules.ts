// Why the start is blocked: the checks of the Translate setup in their order, as pure data. The
// first failing check's text is the start hint; both setup views enable their start button only
// when none fails.
import { providerFamily, tabOfFamily, PROVIDER_KEY_IDS, type ProviderTab } from "../../model/models";

export interface StartInputs {
  /** The provider tab the translation model is chosen from. */
  tab: ProviderTab;
  keys: Readonly<Record<string, boolean>>;
  endpointSaved: boolean;
  localEndpoint: boolean;
  localAck: boolean;
  /** The translation model id (for the own endpoint: empty when none is chosen or typed). */
  model: string;
  source: string;
  target: string;
  glossaryOn: boolean;
  /** Raw value of the extraction-model list: empty follows the translation provider. */
  glossaryFastModel: string;
  voiceOn: boolean;
  voiceInherited: boolean;
  /** Raw value of the style-model list: empty means the translation model itself. */
  glossaryStyleModel: string;
}

export interface Blocker {
  key: string;
  params?: Record<string, string>;
}

function modelHasAccess(model: string, inp: StartInputs): boolean {
  const tab = tabOfFamily(providerFamily(model));
  if (tab === null) return true;
  if (tab === "custom") return inp.endpointSaved;
  return inp.keys[PROVIDER_KEY_IDS[tab]] === true;
}

export function startBlocker(inp: StartInputs): Blocker | null {
  if (inp.tab === "custom") {
    if (!inp.endpointSaved) return { key: "start.blocker.noEndpoint" };
  } else if (inp.keys[PROVIDER_KEY_IDS[inp.tab]] !== true) {
    return { key: "start.blocker.noKey" };
  }
  if (inp.tab === "custom" && inp.model === "") return { key: "start.blocker.customModel" };
  if (inp.tab === "custom" && inp.localEndpoint && !inp.localAck) return { key: "start.blocker.localAck" };
  if (inp.target === "") return { key: "start.blocker.noTarget" };
  if (inp.source === inp.target) return { key: "start.blocker.sameLanguage" };
  const secondary: string[] = [];
  if (inp.glossaryOn && inp.glossaryFastModel) secondary.push(inp.glossaryFastModel);
  if (inp.voiceOn && !inp.voiceInherited && inp.glossaryStyleModel) secondary.push(inp.glossaryStyleModel);
  for (const m of secondary) {
    if (modelHasAccess(m, inp)) continue;
    // The provider tab whose key is missing; the view names it.
    return { key: "start.blocker.secondaryKey", params: { provider: tabOfFamily(providerFamily(m)) ?? m } };
  }
  return null;
}
