// Markup drawn from the catalogue, one piece per provider: the key rows of Settings and the family
// tabs and panels of the model pickers. A screen puts it into its fragment where the fragment holds
// a marker <template data-catalogue="NAME"></template>, before the fragment is mounted, so the
// texts, the key marks and the wiring find it as if it were written there.
import { CATALOGUE, builtInProviders, inOrder, polishProviders, type CatalogueProvider } from "../model/catalogue";
import { escapeHtml } from "../i18n/i18n";

const esc = escapeHtml;

/** One Settings row: its name, status badge, help (where the provider has its help texts) and the slots the wiring fills. */
function keyRow(p: CatalogueProvider): string {
  const help = p.keyHelp
    ? `<button type="button" class="info-btn provider-info-btn" aria-expanded="false" data-i18n="[aria-label]settings.apiKeyHelp.aria.${esc(p.id)}">?</button>`
    : "";
  const link = p.keyPage
    ? `<button type="button" class="link-btn provider-key-link" data-url="${esc(p.keyPage)}"><span data-i18n="prose.apiKeyHelp.open.${esc(p.family)}"></span><svg class="icon icon-dir" aria-hidden="true" focusable="false"><use href="#i-arrow"/></svg></button>`
    : "";
  const popover = p.keyHelp
    ? `<div class="info-popover provider-info-popover" hidden>
    <button type="button" class="info-popover-close" data-i18n="[aria-label]common.close"><svg class="icon" aria-hidden="true" focusable="false"><use href="#i-close"/></svg></button>
    <h4 data-i18n="prose.apiKeyHelp.heading.${esc(p.family)}"></h4>
    <div class="provider-info-steps" data-i18n-html="prose.apiKeyHelp.steps.${esc(p.family)}"></div>
    ${link}
  </div>`
    : "";
  return `<section class="provider-row" data-provider="${esc(p.id)}">
  <div class="provider-head">
    <span class="provider-name">${esc(p.labels.row)}</span>
    <span class="provider-status" data-i18n="settings.keyNotSet">Not set</span>
    ${help}
  </div>
  ${popover}
  <div class="provider-controls"></div>
  <p class="provider-msg" aria-live="polite"></p>
</section>`;
}

/** The key rows, in the catalogue's Settings order (the own endpoint has its own section). */
export const keyRowsMarkup = (): string =>
  inOrder(CATALOGUE.orders.settingsRows)
    .filter((p) => !p.ownEndpoint)
    .map(keyRow)
    .join("\n");

const beta = (p: CatalogueProvider): string => (p.beta ? ` <span class="tab-beta" data-i18n="model.beta">Beta</span>` : "");

/** The Translate picker's tabs of the providers whose models are cards, in catalogue order. */
export const familyTabsMarkup = (): string =>
  builtInProviders()
    .map((p) => `<button type="button" class="family-tab" role="tab" data-family="${esc(p.family)}">${esc(p.labels.tab)}${beta(p)}</button>`)
    .join("\n");

/** Their panels: the missing-key note and the place of the cards; the first panel is shown. */
export const familyPanelsMarkup = (): string =>
  builtInProviders()
    .map(
      (p, i) =>
        `<div class="family-panel" data-family="${esc(p.family)}"${i === 0 ? "" : " hidden"}><p class="missing-key-note" hidden><span data-i18n="model.noKey.${esc(p.family)}">${esc(p.labels.tab)}</span> <button type="button" class="link-btn add-key-link" data-i18n="common.addInSettings">Add in Settings →</button></p><div class="model-cards"></div></div>`,
    )
    .join("\n");

/** The Polish picker's tabs (`polishProviders`); the own endpoint's named by the interface catalogue. */
export const polishTabsMarkup = (): string =>
  polishProviders()
    .map((p) =>
      p.ownEndpoint
        ? `<button type="button" class="family-tab" role="tab" data-polish-family="${esc(p.family)}" data-i18n="polish.family.${esc(p.family)}"></button>`
        : `<button type="button" class="family-tab" role="tab" data-polish-family="${esc(p.family)}">${esc(p.labels.tab)}</button>`,
    )
    .join("\n");

/** A fragment with each of its catalogue markers replaced by the markup of that name. */
export function withCatalogueMarkup(fragment: string, parts: Readonly<Record<string, () => string>>): string {
  return fragment.replace(/<template data-catalogue="([a-z-]+)"><\/template>/g, (marker, name: string) => {
    const part = parts[name];
    if (!part) throw new Error(`no catalogue markup named ${name}`);
    return part();
  });
}
