// The Polish view's panel: the book chosen, the choices on screen, the element helpers and the
// small facts every part of the view reads (the own endpoint, the free tier, a style's preset text).
import { byId, t } from "../../shell-api";
import { type EndpointInfo, type PolishFamily, type Style } from "./polish-model";
import { currentGeminiTier } from "../../firstrun/notices";
import { customEndpointSettings, isCustomEndpointConfigured } from "../../accounts/endpoint";
import type { Tier } from "../../model/models";

export interface PolishableBook {
  epub_id: string;
  title: string;
  author: string;
  has_cover: boolean;
  target_language: string | null;
  chapter_count: number;
  total_chapter_chars: number;
}

export interface ActiveRun {
  epub_id: string | null;
  job_id: string;
  title: string | null;
  model: string | null;
  job_kind: string | null;
}

export const panel = {
  book: null as PolishableBook | null,
  batch: true,
  family: "anthropic" as PolishFamily,
  style: null as Style | null,
  // The picker's grouping, shared with the Translate view's, and the tier browsed in the tier view.
  grouping: "provider" as "provider" | "tier",
  tier: "high" as Tier,
  confirmedFor: null as string | null, // "*" = the next book opened
  pendingDeepseek: null as string | null,
  pendingConcurrency: null as number | null,
  /** Whether the model is the user's choice (stored by a polish started before, or picked here). */
  modelChosen: false,
};

export const q = <T extends HTMLElement = HTMLElement>(id: string) => byId(id) as T | null;
export const inputEl = (id: string) => q<HTMLInputElement>(id);
export const selectEl = (id: string) => q<HTMLSelectElement>(id);

export function endpointInfo(): EndpointInfo {
  return { configured: isCustomEndpointConfigured(), cloud: customEndpointSettings.mode === "cloud", shape: customEndpointSettings };
}
export const googleFreeTier = (): boolean => currentGeminiTier() === "free";
export const localizedPreset = (s: Style): string => t(`polishStyle.preset.${s}`);

export function option(value: string, label = value): HTMLOptionElement {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = label;
  return o;
}
