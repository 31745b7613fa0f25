#pragma once
// A PDF page's words put back in reading order: lines rebuilt from word boxes, the page read in
// regions from top to bottom (rows that span the page, and runs of rows that share a gutter, a
// band in the middle where no word stands, whose left column is read before the right one),
// tables found in each region (cells aligned in columns over several rows, with a white channel
// between the columns), and words joined by the gaps between their glyphs.
#include <string>
#include <vector>

namespace orvik::engine {

struct PdfWord {
  std::string text;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // points, from the page's top-left corner
  double size = 0;
  bool bold = false;
  bool space_after = false;  // the PDF's own text layout saw a space after this word
};

struct PdfTextLine {
  std::string text;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double size = 0;        // the size most of its letters are set in
  bool bold = false;      // every word bold
  int column = 0;         // 0: the whole width (or a one-column page), 1: left, 2: right
  double col_x0 = 0, col_x1 = 0;  // the edges of the column the line stands in
  double x_second = 0;    // where its second word starts (0: one word), the text after a list mark
  double last_gap = 0;    // the space before its last word (a contents line sets its page number apart)
  // In a table: which one on the page (from 1; 0: not in a table), the row the line belongs to
  // (a wrapped cell's later lines keep their row), its cell in the row, and the table's cells a row.
  int table = 0, row = 0, cell = 0, cells = 0;
};

// The page's lines in reading order.
std::vector<PdfTextLine> pdf_reading_order(std::vector<PdfWord> words);

}  // namespace orvik::engine
