// The rules of the Recover dialog: the summary it shows for a book, the models it offers for the
// re-translated paragraphs, and the model it sends. Pure; the dialog draws them.
import type { Family } from "../../model/models";
import { providerIdOfFamily } from "../../model/catalogue";

export interface RecoverEntry {
  epub_id: string;
  title: string | null;
  status: string;
  recoverable: boolean;
  error: string | null;
  provider: string | null;
  model: string | null;
  target_language: string | null;
  reusable_chapters: number | null;
  total_chapters: number | null;
  recover_kind: string | null;
}

type Translate = (key: string, params?: Record<string, unknown>) => string;

/** The dialog's summary sentence for the entry. */
export function recoverSummary(e: RecoverEntry, t: Translate): string {
  if (e.recover_kind === "polish") return t("recover.summary.polish");
  const reuse = e.reusable_chapters;
  const total = e.total_chapters;
  if (typeof reuse === "number" && typeof total === "number" && total > 0) {
    const missing = Math.max(0, total - reuse);
    if (missing === 0) return t("recover.summary.allReusable", { total });
    return t("recover.summary.counted", { count: missing, todo: missing, reuse, total });
  }
  return t("recover.summary");
}

export interface PickerOption {
  value: string;
  text: string;
}

/**
 * The options of the model select: the translation picker's options that have a value, the
 * entry's own model first when the picker lacks it. The entry's model reads "(original)", a model
 * of the same provider its own name, any other "different provider (mixed voice)". With nothing to
 * offer, one empty option "Same as original".
 */
export function recoverModelOptions(
  e: RecoverEntry,
  picker: PickerOption[],
  familyOf: (model: string) => Family,
  t: Translate,
): Array<PickerOption & { selected: boolean }> {
  const options = picker.filter((o) => o.value !== "");
  if (e.model && !options.some((o) => o.value === e.model)) options.unshift({ value: e.model, text: e.model });
  if (options.length === 0) return [{ value: "", text: t("polishLang.sameAsOriginal"), selected: true }];
  const provider = (e.provider ?? "").toLowerCase();
  // The entry names its provider by family ("google"), the picker's rule by provider id.
  const entryFamily = providerIdOfFamily(provider);
  return options.map((o) => {
    const own = o.value === e.model;
    const text = own ? t("polishLang.original", { base: o.text }) : familyOf(o.value) === entryFamily ? o.text : t("polishLang.mixedVoice", { base: o.text });
    return { value: o.value, text, selected: own };
  });
}

/** The model sent with recover_batch: a different model chosen for a translation, else null. */
export function chosenRecoverModel(e: RecoverEntry, selected: string): string | null {
  if (e.recover_kind === "polish") return null;
  return selected !== "" && selected !== e.model ? selected : null;
}
