// Where the chosen interface language is kept in the page's storage. A module of its own so that
// the page's first script can read the choice without loading the catalogues.
export const STORAGE_KEY = "orvik.uiLanguage";
