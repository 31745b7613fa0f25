// Filled in by the build: language code -> address of its catalogue.
declare const __ORVIK_CATALOGUES__: Record<string, string>;
// A screen's HTML fragment, inlined by the build as its text.
declare module "*.html" {
  const markup: string;
  export default markup;
}
/** The address of the find worker script. */
declare const __ORVIK_FIND_WORKER__: string;
