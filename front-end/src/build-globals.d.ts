// Filled in by the build: language code -> address of its catalogue.
declare const __ORVIK_CATALOGUES__: Record<string, string>;
