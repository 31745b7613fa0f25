#include "oneshot/pdf_layout.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace orvik::engine {

namespace {

double mid_y(const PdfWord& w) { return (w.y0 + w.y1) / 2; }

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
  for (auto& l : lines)
    std::stable_sort(l.begin(), l.end(), [](const PdfWord& a, const PdfWord& b) { return a.x0 < b.x0; });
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

}  // namespace

std::vector<PdfTextLine> pdf_reading_order(std::vector<PdfWord> words) {
  std::erase_if(words, [](const PdfWord& w) { return w.text.empty() || w.x1 < w.x0 || w.y1 < w.y0; });
  std::vector<PdfTextLine> out;
  if (words.empty()) return out;
  double lo = 1e9, hi = -1e9, em = 0;
  for (auto& w : words) lo = std::min(lo, w.x0), hi = std::max(hi, w.x1), em += w.size;
  em = std::max(em / static_cast<double>(words.size()), 1.0);
  double width = hi - lo;
  bool may_have_columns = words.size() >= 40 && width >= 20 * em;
  auto rows = group_lines(std::move(words));
  // Regions of rows read top to bottom: a row that covers the middle of the text spans the page;
  // consecutive rows that leave a band of the middle free in common are a region that may be two
  // columns (a title and an abstract above two columns, a full-width figure between them, notes
  // across the foot of the page each stand apart).
  std::size_t i = 0;
  const int min_gap = static_cast<int>(std::ceil(0.6 * em));
  while (i < rows.size()) {
    std::vector<char> mask;
    if (may_have_columns) mask = free_middle(rows[i], lo, width);
    if (!may_have_columns || widest_run(mask).second < min_gap) {
      out.push_back(join(rows[i], 0));
      ++i;
      continue;
    }
    // Once rows with text on both sides have settled the gutter, a row that would narrow it by
    // more than a third (a page number under its middle) is not of the region.
    std::size_t j = i + 1;
    int settled = 0;
    auto two_sided = [&](const std::vector<PdfWord>& row, const std::vector<char>& m) {
      auto [a, len] = widest_run(m);
      double gl = lo + width * 0.3 + a, gr = gl + len;
      bool l = false, r = false;
      for (auto& w : row) l = l || w.x1 <= gl + 1, r = r || w.x0 >= gr - 1;
      return l && r;
    };
    if (two_sided(rows[i], mask)) ++settled;
    while (j < rows.size()) {
      auto m2 = free_middle(rows[j], lo, width);
      for (std::size_t k = 0; k < m2.size(); ++k) m2[k] = static_cast<char>(m2[k] && mask[k]);
      int run = widest_run(m2).second;
      if (run < min_gap || (settled >= 2 && run * 3 < widest_run(mask).second * 2)) break;
      mask = std::move(m2);
      if (two_sided(rows[j], mask)) ++settled;
      ++j;
    }
    double g_left = lo + width * 0.3 + widest_run(mask).first;
    // Two columns: text on both sides, over several rows; otherwise the rows span the page.
    std::size_t left_words = 0, right_words = 0, both = 0;
    for (std::size_t r = i; r < j; ++r) {
      bool l = false, rt = false;
      for (auto& w : rows[r]) {
        if (w.x1 <= g_left + 1) ++left_words, l = true;
        else ++right_words, rt = true;
      }
      both += l && rt;
    }
    // Columns of text fill their width on most rows; the cells of a table, read row by row, need
    // not.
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
    if (j - i < 3 || both < 3 || left_words < 12 || right_words < 12 || !prose) {
      for (std::size_t r = i; r < j; ++r) out.push_back(join(rows[r], 0));
      i = j;
      continue;
    }
    std::vector<PdfTextLine> left, right;
    for (std::size_t r = i; r < j; ++r) {
      std::vector<PdfWord> l, rt;
      for (auto& w : rows[r]) (w.x1 <= g_left + 1 ? l : rt).push_back(w);
      if (!l.empty()) left.push_back(join(l, 1));
      if (!rt.empty()) right.push_back(join(rt, 2));
    }
    std::size_t at = out.size();
    out.insert(out.end(), left.begin(), left.end());
    out.insert(out.end(), right.begin(), right.end());
    set_column_edges(out.begin() + static_cast<std::ptrdiff_t>(at), out.end());
    i = j;
  }
  // The lines that span the page share their edges.
  double x0 = 1e9, x1 = -1e9;
  for (auto& l : out)
    if (l.column == 0) x0 = std::min(x0, l.x0), x1 = std::max(x1, l.x1);
  for (auto& l : out)
    if (l.column == 0) l.col_x0 = x0, l.col_x1 = x1;
  return out;
}

}  // namespace orvik::engine
