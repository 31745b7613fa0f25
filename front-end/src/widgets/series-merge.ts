// The series merge panel of the glossary review: what was carried over from the earlier volume,
// which settings were kept from it, and a choice per term the two books word differently. The
// review screen puts the panel first in its editor and applies the choices when it assembles the
// glossary. Every text from the report is written as text.
import { callCommand } from "../core/commands";
import { el } from "../core/dom";
import { t } from "../i18n/i18n";

export interface SeriesMergeReport {
  seed_title?: string;
  seed_epub_id?: string;
  total_carried?: number;
  total_added?: number;
  overrides?: Array<{ field: string; kept?: string; found?: string }>;
  conflicts?: Array<{ field: string; key: string; kept: string; found: string }>;
}

/** The book's report, or null when there is none or it cannot be read (nothing to show). */
export async function loadSeriesMerge(epubId: string): Promise<SeriesMergeReport | null> {
  try {
    const text = await callCommand<string | null>("get_series_merge", { epubId });
    if (!text) return null;
    const parsed: unknown = JSON.parse(text);
    return typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? (parsed as SeriesMergeReport) : null;
  } catch {
    return null;
  }
}

export function seriesMergePanel(r: SeriesMergeReport): HTMLElement {
  const title = r.seed_title ?? r.seed_epub_id ?? "";
  const panel = el("div", "ge-series-panel");
  panel.append(el("h3", undefined, t("glossaryEdit.series.heading", { title })),
    el("p", undefined, t("glossaryEdit.series.counts", { count: r.total_carried ?? 0,
      added: t("glossaryEdit.series.counts.added", { count: r.total_added ?? 0 }) })));
  for (const o of r.overrides ?? []) {
    const setting = t(`glossaryEdit.series.override.${o.field}`, { defaultValue: o.field });
    const line = o.kept && o.found ? t("glossaryEdit.series.overrideKept", { setting, kept: o.kept, found: o.found, title })
      : t("glossaryEdit.series.overrideKeptPlain", { setting, title });
    const p = el("p", "ge-series-override", line);
    p.dataset.field = o.field;
    panel.append(p);
  }
  const conflicts = r.conflicts ?? [];
  if (conflicts.length) {
    panel.append(el("h4", undefined, t("glossaryEdit.series.conflictsHeading", { count: conflicts.length })));
    conflicts.forEach((c, i) => {
      const row = el("div", "ge-series-conflict");
      row.dataset.field = c.field;
      row.dataset.key = c.key;
      row.append(el("span", "ge-series-key", c.key));
      for (const [wording, note, checked] of [[c.kept, t("glossaryEdit.series.conflictKept", { title }), true], [c.found, t("glossaryEdit.series.conflictFound"), false]] as const) {
        const label = el("label", "ge-series-choice");
        const radio = el("input");
        radio.type = "radio";
        radio.name = `ge-conflict-${i}`;
        radio.value = wording;
        radio.checked = checked;
        label.append(radio, ` ${wording} (`, el("em", undefined, note), ")");
        row.append(label);
      }
      panel.append(row);
    });
    panel.append(el("p", "modal-hint", t("glossaryEdit.series.conflictHint")));
  }
  return panel;
}

const same = (a: unknown, b: string) => typeof a === "string" && a.trim().toLowerCase() === b.trim().toLowerCase();

/** Writes each conflict's chosen wording into the assembled glossary (in place). */
export function applySeriesChoices(glossary: Record<string, unknown>, r: SeriesMergeReport, panel: ParentNode): void {
  (r.conflicts ?? []).forEach((c, i) => {
    const chosen = panel.querySelector<HTMLInputElement>(`input[name="ge-conflict-${i}"]:checked`)?.value;
    if (chosen === undefined) return;
    const list = glossary[c.field];
    if (!Array.isArray(list)) return;
    if (c.field === "names") {
      const at = list.findIndex((n) => same(n, c.key));
      if (at >= 0) list[at] = chosen;
      return;
    }
    const keys: Record<string, [string, string]> = {
      terms: ["term", "suggested_translation"],
      idiomatic_phrases: ["phrase", "suggested_translation"],
      name_renderings: ["source", "target_rendering"],
    };
    const pair = keys[c.field];
    if (!pair) return;
    const entry = list.find((e) => typeof e === "object" && e !== null && same((e as Record<string, unknown>)[pair[0]], c.key));
    if (entry) (entry as Record<string, unknown>)[pair[1]] = chosen;
  });
}
