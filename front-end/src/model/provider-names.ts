// A provider's name in the interface language ("provider.<family>" of the catalogues), for the
// texts that name one: the batch box, the window title, the provider-status list.
import { t } from "../i18n/i18n";
import { providerByFamily, providerById } from "./catalogue";

/** By provider id or family ("google" and "gemini" alike); an unknown id unchanged, none as "provider". */
export function providerDisplayName(id: string | null | undefined): string {
  if (!id) return t("provider.fallback");
  const p = providerById(id) ?? providerByFamily(id);
  return p ? t(`provider.${p.family}`, { defaultValue: p.labels.name }) : id;
}
