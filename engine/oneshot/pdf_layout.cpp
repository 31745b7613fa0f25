#include "oneshot/pdf_layout.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <regex>

namespace orvik::engine {

namespace {

using Row = std::vector<PdfWord>;

double mid_y(const PdfWord& w) { return (w.y0 + w.y1) / 2; }

// Dots only: a piece of a leader (". . . .") that leads a contents line's title to its page.
bool leader_piece(const std::string& t) {
  bool dot = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '.') dot = true;
    else if (t.compare(i, 3, "\xE2\x80\xA6") == 0) dot = true, i += 2;
    else if (t[i] != ' ') return false;
  }
  return dot;
}

// A run of leader pieces in a row becomes one word spanning them: widely spaced dots are no
// gutter between columns and no channel between a table's cells.
void merge_leaders(std::vector<PdfWord>& row) {
  std::vector<PdfWord> out;
  for (auto& w : row) {
    if (!out.empty() && leader_piece(w.text) && leader_piece(out.back().text)) {
      auto& m = out.back();
      m.text += " " + w.text;
      m.x1 = std::max(m.x1, w.x1);
      m.y0 = std::min(m.y0, w.y0);
      m.y1 = std::max(m.y1, w.y1);
      m.space_after = w.space_after;
      continue;
    }
    out.push_back(std::move(w));
  }
  row = std::move(out);
}

// Words grouped into lines: sorted by height on the page, a word joins the line whose middle it
// shares, then each line is read left to right.
std::vector<std::vector<PdfWord>> group_lines(std::vector<PdfWord> words) {
  std::stable_sort(words.begin(), words.end(), [](const PdfWord& a, const PdfWord& b) { return mid_y(a) < mid_y(b); });
  std::vector<std::vector<PdfWord>> lines;
  double line_mid = 0, line_h = 0;
  for (auto& w : words) {
    double h = std::max(w.y1 - w.y0, 0.1);
    if (!lines.empty() && std::abs(mid_y(w) - line_mid) < 0.45 * std::max(h, line_h)) {
      lines.back().push_back(std::move(w));
      continue;
    }
    line_mid = mid_y(w);
    line_h = h;
    lines.push_back({std::move(w)});
  }
  for (auto& l : lines) {
    std::stable_sort(l.begin(), l.end(), [](const PdfWord& a, const PdfWord& b) { return a.x0 < b.x0; });
    merge_leaders(l);
  }
  return lines;
}

// The words of one line joined: a space where the gap between two boxes is wider than the gaps
// a kerned or split word leaves, none where a word was only cut in pieces.
PdfTextLine join(const std::vector<PdfWord>& ws, int column) {
  PdfTextLine l;
  l.column = column;
  l.x0 = ws.front().x0;
  l.y0 = ws.front().y0;
  l.x1 = ws.front().x1;
  l.y1 = ws.front().y1;
  std::map<int, double> sizes;
  bool all_bold = true;
  for (std::size_t i = 0; i < ws.size(); ++i) {
    const auto& w = ws[i];
    if (i > 0) {
      const auto& p = ws[i - 1];
      double gap = w.x0 - p.x1;
      double em = std::max({p.size, w.size, 1.0});
      bool space = gap > 0.16 * em || (p.space_after && gap > 0.06 * em);
      if (space && !l.text.empty() && l.text.back() != ' ') {
        l.text += ' ';
        if (l.x_second == 0) l.x_second = w.x0;
      }
      if (i + 1 == ws.size()) l.last_gap = gap;
    }
    l.text += w.text;
    l.x0 = std::min(l.x0, w.x0);
    l.x1 = std::max(l.x1, w.x1);
    l.y0 = std::min(l.y0, w.y0);
    l.y1 = std::max(l.y1, w.y1);
    sizes[static_cast<int>(std::lround(w.size * 2))] += static_cast<double>(w.text.size());
    all_bold = all_bold && w.bold;
  }
  double best = -1;
  for (auto& [s, n] : sizes)
    if (n > best) best = n, l.size = s / 2.0;
  l.bold = all_bold;
  while (!l.text.empty() && l.text.back() == ' ') l.text.pop_back();
  return l;
}

// The bins of the middle band of the text (30% to 70% of its width, one point each) that no word
// of the row covers.
std::vector<char> free_middle(const std::vector<PdfWord>& row, double lo, double width) {
  int from = static_cast<int>(width * 0.3), to = static_cast<int>(width * 0.7);
  std::vector<char> free(static_cast<std::size_t>(std::max(to - from, 0)), 1);
  for (const auto& w : row) {
    int a = std::max(static_cast<int>(w.x0 - lo) - from, 0);
    int b = std::min(static_cast<int>(std::ceil(w.x1 - lo)) - from, to - from);
    for (int i = a; i < b; ++i) free[static_cast<std::size_t>(i)] = 0;
  }
  return free;
}

// The widest run of free bins: its first bin and its length.
std::pair<int, int> widest_run(const std::vector<char>& free) {
  int best_a = -1, best_len = 0;
  for (int i = 0, n = static_cast<int>(free.size()); i < n;) {
    if (!free[static_cast<std::size_t>(i)]) {
      ++i;
      continue;
    }
    int j = i;
    while (j < n && free[static_cast<std::size_t>(j)]) ++j;
    if (j - i > best_len) best_len = j - i, best_a = i;
    i = j;
  }
  return {best_a, best_len};
}

void set_column_edges(std::vector<PdfTextLine>::iterator from, std::vector<PdfTextLine>::iterator to) {
  double e[3][2] = {{1e9, -1e9}, {1e9, -1e9}, {1e9, -1e9}};
  for (auto it = from; it != to; ++it) {
    e[it->column][0] = std::min(e[it->column][0], it->x0);
    e[it->column][1] = std::max(e[it->column][1], it->x1);
  }
  for (auto it = from; it != to; ++it) {
    it->col_x0 = e[it->column][0];
    it->col_x1 = e[it->column][1];
  }
}


// The size most of the page's letters are set in.
double common_size(const std::vector<PdfWord>& words) {
  std::map<int, double> n;
  for (const auto& w : words) n[static_cast<int>(std::lround(w.size * 2))] += static_cast<double>(w.text.size());
  double best = -1, size = 0;
  for (auto& [s, c] : n)
    if (c > best) best = c, size = s / 2.0;
  return std::max(size, 1.0);
}

// A heading set across the page and justified: larger than the page's text or all bold, its words
// spread evenly. Its wide gaps are word gaps wherever they fall, on the gutter of the columns
// under it too, so it is one line.
bool spread_heading(const Row& row, double body) {
  if (row.size() < 3) return false;
  bool larger = std::all_of(row.begin(), row.end(), [&](const PdfWord& w) { return w.size >= 1.15 * body; });
  bool bold = std::all_of(row.begin(), row.end(), [](const PdfWord& w) { return w.bold; });
  if (!larger && !bold) return false;
  std::vector<double> gaps;
  for (std::size_t i = 1; i < row.size(); ++i) {
    double g = row[i].x0 - row[i - 1].x1;
    if (g > 0.1 * std::max(row[i].size, 1.0)) gaps.push_back(g);  // not a word cut in pieces
  }
  if (gaps.size() < 2) return false;
  std::sort(gaps.begin(), gaps.end());
  return gaps.back() <= 1.8 * gaps[gaps.size() / 2];
}

// The box around a row's words.
struct Box {
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
};
Box box_of(const Row& r) {
  Box b;
  for (const auto& w : r) b.x0 = std::min(b.x0, w.x0), b.y0 = std::min(b.y0, w.y0), b.x1 = std::max(b.x1, w.x1), b.y1 = std::max(b.y1, w.y1);
  return b;
}
double row_x0(const Row& r) { return box_of(r).x0; }
double row_x1(const Row& r) { return box_of(r).x1; }
double row_top(const Row& r) { return box_of(r).y0; }
double row_height(const Row& r) {
  Box b = box_of(r);
  return b.y1 - b.y0;
}

// Which points of the width the words of some rows cover, one bin a point.
struct Occupancy {
  double lo = 0;
  std::vector<char> used;
  Occupancy(double from, double to) : lo(from), used(static_cast<std::size_t>(std::max(to - from, 0.0)) + 2, 0) {}
  void add(const Row& r) {
    for (const auto& w : r) {
      auto a = static_cast<std::size_t>(std::max(w.x0 - lo, 0.0));
      auto b = std::min(static_cast<std::size_t>(std::max(std::ceil(w.x1 - lo), 0.0)), used.size());
      for (std::size_t i = a; i < b; ++i) used[i] = 1;
    }
  }
  // The free bands at least `min_w` wide between x0 and x1 (both word edges): a table's channels.
  std::vector<std::pair<double, double>> channels(double min_w, double x0, double x1) const {
    std::vector<std::pair<double, double>> out;
    auto a = static_cast<std::size_t>(std::max(x0 - lo, 0.0)), b = std::min(static_cast<std::size_t>(x1 - lo), used.size());
    for (std::size_t i = a; i < b;) {
      if (used[i]) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < b && !used[j]) ++j;
      if (static_cast<double>(j - i) >= min_w && j < b) out.emplace_back(lo + static_cast<double>(i), lo + static_cast<double>(j));
      i = j;
    }
    return out;
  }
};

Occupancy occupancy_of(const std::vector<Row>& rows, std::size_t from, std::size_t to, double& x0, double& x1) {
  x0 = 1e9, x1 = -1e9;
  for (std::size_t r = from; r < to; ++r) x0 = std::min(x0, row_x0(rows[r])), x1 = std::max(x1, row_x1(rows[r]));
  Occupancy occ(x0, x1);
  for (std::size_t r = from; r < to; ++r) occ.add(rows[r]);
  return occ;
}

struct TableRun {
  std::size_t from = 0, to = 0;                     // rows
  std::vector<std::pair<double, double>> channels;  // between its columns, left to right
};

std::size_t column_of(const PdfWord& w, const std::vector<std::pair<double, double>>& channels) {
  std::size_t c = 0;
  while (c < channels.size() && channels[c].second <= w.x0 + 0.5) ++c;
  return c;
}

bool only_mark(const std::string& t) {
  static const std::regex re(R"(^(\xE2\x80\xA2|\xE2\x97\xA6|\xE2\x96\xAA|\xC2\xB7|\*|\xE2\x80\x93|\xE2\x80\x94|-|\(?(\d{1,3}|[a-z]|[ivx]{1,4})[.)])$)");
  return std::regex_match(t, re);
}

// Whether rows [from, to) with these channels are a table, trimmed to the rows that are: its first
// row fills two cells or more, a last row holding only a first cell is the text after it. Not a
// table: fewer than three rows with two cells filled; more rows that carry on a cell than rows
// that start one (a list of terms, each followed by its wrapped description); a first column of
// list marks only; columns that all fill their width like running text.
std::optional<TableRun> table_of(const std::vector<Row>& rows, std::size_t from, std::size_t to, double em) {
  auto filled = [&](std::size_t r, const std::vector<std::pair<double, double>>& ch) {
    std::vector<char> f(ch.size() + 1, 0);
    for (const auto& w : rows[r]) f[column_of(w, ch)] = 1;
    return f;
  };
  auto count = [](const std::vector<char>& f) { return std::count(f.begin(), f.end(), 1); };
  double x0 = 0, x1 = 0;
  auto ch = occupancy_of(rows, from, to, x0, x1).channels(em, x0, x1);
  while (from < to && !ch.empty() && count(filled(from, ch)) < 2) ++from;
  while (to > from && !ch.empty()) {
    auto f = filled(to - 1, ch);
    if (!(count(f) == 1 && f[0])) break;
    --to;
  }
  if (to - from < 3) return std::nullopt;
  ch = occupancy_of(rows, from, to, x0, x1).channels(em, x0, x1);
  if (ch.empty()) return std::nullopt;
  std::size_t cols = ch.size() + 1, full = 0, carried = 0;
  bool marks = true;
  std::vector<double> c0(cols, 1e9), c1(cols, -1e9);
  for (std::size_t r = from; r < to; ++r) {
    auto f = filled(r, ch);
    full += count(f) >= 2;
    carried += !f[0];
    std::string first;
    for (const auto& w : rows[r]) {
      std::size_t c = column_of(w, ch);
      c0[c] = std::min(c0[c], w.x0), c1[c] = std::max(c1[c], w.x1);
      if (c == 0) first += (first.empty() ? "" : " ") + w.text;
    }
    if (!first.empty() && !only_mark(first)) marks = false;
  }
  if (full < 3 || carried > full || marks) return std::nullopt;
  bool prose = true;
  for (std::size_t c = 0; c < cols && prose; ++c) {
    double width = c1[c] - c0[c];
    std::size_t lines = 0, wide = 0;
    for (std::size_t r = from; r < to; ++r) {
      double a = 1e9, b = -1e9;
      for (const auto& w : rows[r])
        if (column_of(w, ch) == c) a = std::min(a, w.x0), b = std::max(b, w.x1);
      if (b > a) ++lines, wide += b - a >= 0.6 * width;
    }
    prose = width >= 12 * em && wide * 2 >= lines;
  }
  if (prose) return std::nullopt;
  return TableRun{from, to, std::move(ch)};
}

// The tables among rows read in order: from a row with a gap of an em or more, the rows below it
// while they keep a channel in common, stay in one size and follow each other closely.
std::vector<TableRun> find_tables(const std::vector<Row>& rows, double em) {
  std::vector<TableRun> out;
  if (rows.size() < 3) return out;
  double lo = 1e9, hi = -1e9;
  for (const auto& r : rows) lo = std::min(lo, row_x0(r)), hi = std::max(hi, row_x1(r));
  std::size_t i = 0;
  while (i + 2 < rows.size()) {
    double x0 = row_x0(rows[i]), x1 = row_x1(rows[i]);
    Occupancy occ(lo, hi);
    occ.add(rows[i]);
    if (occ.channels(em, x0, x1).empty()) {
      ++i;
      continue;
    }
    double size = common_size(rows[i]);
    std::size_t j = i + 1;
    for (; j < rows.size(); ++j) {
      if (row_top(rows[j]) - row_top(rows[j - 1]) > 2.6 * std::max(row_height(rows[j - 1]), em) ||
          std::abs(common_size(rows[j]) - size) > 0.15 * size)
        break;
      double a = std::min(x0, row_x0(rows[j])), b = std::max(x1, row_x1(rows[j]));
      Occupancy next = occ;
      next.add(rows[j]);
      if (next.channels(em, a, b).empty()) break;
      occ = std::move(next);
      x0 = a, x1 = b;
    }
    if (auto t = table_of(rows, i, j, em)) {
      i = t->to;
      out.push_back(std::move(*t));
    } else {
      ++i;
    }
  }
  return out;
}

// Rows of one region or column, as lines: a table's rows become its cells' lines, in order.
void emit_rows(const std::vector<Row>& rows, int column, double em, int& tables, std::vector<PdfTextLine>& out) {
  auto found = find_tables(rows, em);
  std::size_t t = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (t < found.size() && r == found[t].from) {
      const auto& tb = found[t++];
      ++tables;
      int row = -1;
      for (std::size_t k = tb.from; k < tb.to; ++k) {
        std::vector<Row> cells(tb.channels.size() + 1);
        for (const auto& w : rows[k]) cells[column_of(w, tb.channels)].push_back(w);
        if (row < 0 || !cells[0].empty()) ++row;  // a row whose first cell is empty carries on the one above
        for (std::size_t c = 0; c < cells.size(); ++c) {
          if (cells[c].empty()) continue;
          PdfTextLine l = join(cells[c], column);
          l.table = tables;
          l.row = row;
          l.cell = static_cast<int>(c);
          l.cells = static_cast<int>(cells.size());
          out.push_back(std::move(l));
        }
      }
      r = tb.to - 1;
      continue;
    }
    out.push_back(join(rows[r], column));
  }
}

// Whether rows [i, j) split at the gutter's left edge are two columns of text: text on both sides
// over three rows or more, and lines that fill their column on most rows (the cells of a table
// need not).
bool two_columns(const std::vector<Row>& rows, std::size_t i, std::size_t j, double g_left) {
  std::size_t left_words = 0, right_words = 0, both = 0;
  for (std::size_t r = i; r < j; ++r) {
    bool l = false, rt = false;
    for (auto& w : rows[r]) {
      if (w.x1 <= g_left + 1) ++left_words, l = true;
      else ++right_words, rt = true;
    }
    both += l && rt;
  }
  double le[2] = {1e9, -1e9}, re[2] = {1e9, -1e9};
  for (std::size_t r = i; r < j; ++r)
    for (auto& w : rows[r]) {
      double* e = w.x1 <= g_left + 1 ? le : re;
      e[0] = std::min(e[0], w.x0), e[1] = std::max(e[1], w.x1);
    }
  std::size_t left_rows = 0, right_rows = 0, left_full = 0, right_full = 0;
  for (std::size_t r = i; r < j; ++r) {
    double l0 = 1e9, l1 = -1e9, r0 = 1e9, r1 = -1e9;
    for (auto& w : rows[r]) {
      if (w.x1 <= g_left + 1) l0 = std::min(l0, w.x0), l1 = std::max(l1, w.x1);
      else r0 = std::min(r0, w.x0), r1 = std::max(r1, w.x1);
    }
    if (l1 > l0) ++left_rows, left_full += l1 - l0 >= 0.6 * (le[1] - le[0]);
    if (r1 > r0) ++right_rows, right_full += r1 - r0 >= 0.6 * (re[1] - re[0]);
  }
  bool prose = left_full * 2 >= left_rows && right_full * 2 >= right_rows;
  return j - i >= 3 && both >= 3 && left_words >= 12 && right_words >= 12 && prose;
}

}  // namespace

std::vector<PdfTextLine> pdf_reading_order(std::vector<PdfWord> words) {
  std::erase_if(words, [](const PdfWord& w) { return w.text.empty() || w.x1 < w.x0 || w.y1 < w.y0; });
  std::vector<PdfTextLine> out;
  if (words.empty()) return out;
  double lo = 1e9, hi = -1e9, em = 0;
  for (auto& w : words) lo = std::min(lo, w.x0), hi = std::max(hi, w.x1), em += w.size;
  em = std::max(em / static_cast<double>(words.size()), 1.0);
  const double body = common_size(words);
  double width = hi - lo;
  bool may_have_columns = words.size() >= 40 && width >= 20 * em;
  auto rows = group_lines(std::move(words));
  // Regions of rows read top to bottom: a row that covers the middle of the text spans the page;
  // consecutive rows that leave a band of the middle free in common are a region that may be two
  // columns (a title and an abstract above two columns, a full-width figure between them, notes
  // across the foot of the page each stand apart). A heading justified across the page spans it,
  // whatever its gaps leave free.
  std::size_t i = 0;
  int tables = 0;
  std::vector<Row> across;  // rows that span the page, read as they come
  auto flush_across = [&] {
    emit_rows(across, 0, body, tables, out);
    across.clear();
  };
  const int min_gap = static_cast<int>(std::ceil(0.6 * em));
  while (i < rows.size()) {
    std::vector<char> mask;
    if (may_have_columns) mask = free_middle(rows[i], lo, width);
    if (!may_have_columns || widest_run(mask).second < min_gap || spread_heading(rows[i], body)) {
      across.push_back(std::move(rows[i]));
      ++i;
      continue;
    }
    // Once rows with text on both sides have settled the gutter, a row that would narrow it by
    // more than a third (a page number under its middle) is not of the region.
    std::size_t j = i + 1;
    int settled = 0;
    auto two_sided = [&](const Row& row, const std::vector<char>& m) {
      auto [a, len] = widest_run(m);
      double gl = lo + width * 0.3 + a, gr = gl + len;
      bool l = false, r = false;
      for (auto& w : row) l = l || w.x1 <= gl + 1, r = r || w.x0 >= gr - 1;
      return l && r;
    };
    if (two_sided(rows[i], mask)) ++settled;
    while (j < rows.size() && !spread_heading(rows[j], body)) {
      auto m2 = free_middle(rows[j], lo, width);
      for (std::size_t k = 0; k < m2.size(); ++k) m2[k] = static_cast<char>(m2[k] && mask[k]);
      int run = widest_run(m2).second;
      if (run < min_gap || (settled >= 2 && run * 3 < widest_run(mask).second * 2)) break;
      mask = std::move(m2);
      if (two_sided(rows[j], mask)) ++settled;
      ++j;
    }
    double g_left = lo + width * 0.3 + widest_run(mask).first;
    // Not two columns: its first row spans the page, and the rows under it are looked at again (a
    // browser's header line over the columns must not take their first row with it).
    if (!two_columns(rows, i, j, g_left)) {
      across.push_back(std::move(rows[i]));
      ++i;
      continue;
    }
    flush_across();
    std::vector<Row> left, right;
    for (std::size_t r = i; r < j; ++r) {
      Row l, rt;
      for (auto& w : rows[r]) (w.x1 <= g_left + 1 ? l : rt).push_back(w);
      if (!l.empty()) left.push_back(std::move(l));
      if (!rt.empty()) right.push_back(std::move(rt));
    }
    std::size_t at = out.size();
    emit_rows(left, 1, body, tables, out);
    emit_rows(right, 2, body, tables, out);
    set_column_edges(out.begin() + static_cast<std::ptrdiff_t>(at), out.end());
    i = j;
  }
  flush_across();
  // The lines that span the page share their edges.
  double x0 = 1e9, x1 = -1e9;
  for (auto& l : out)
    if (l.column == 0) x0 = std::min(x0, l.x0), x1 = std::max(x1, l.x1);
  for (auto& l : out)
    if (l.column == 0) l.col_x0 = x0, l.col_x1 = x1;
  return out;
}

}  // namespace orvik::engine
