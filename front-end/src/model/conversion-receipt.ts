// The counts a conversion reports and Proof & Fix shows as its receipt (a PDF conversion's reply
// carries all of them; a library import adds the blocks it discarded).
export const CONVERSION_COUNTS = [
  "folios_dropped",
  "running_heads_dropped",
  "publisher_marks_dropped",
  "hyphens_repaired",
  "sections_written",
  "references_carried",
  "apparatus_carried",
] as const;
