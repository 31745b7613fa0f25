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
      if (space && !l.text.empty() && l.text.back() != ' ') l.text += ' ';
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

struct Gutter {
  double left = 0, right = 0;
};

// A gutter: a band in the middle of the text where (next to) no word stands, with text on both
// sides over many lines. Lines that span the page cross it.
bool find_gutter(const std::vector<PdfWord>& words, Gutter& g) {
  if (words.size() < 40) return false;
  double lo = 1e9, hi = -1e9, em = 0;
  for (auto& w : words) lo = std::min(lo, w.x0), hi = std::max(hi, w.x1), em += w.size;
  em /= static_cast<double>(words.size());
  double width = hi - lo;
  if (width < 20 * em) return false;
  int bins = static_cast<int>(width) + 1;
  std::vector<double> cover(static_cast<std::size_t>(bins), 0);
  double total = 0;
  for (auto& w : words) {
    int a = std::clamp(static_cast<int>(w.x0 - lo), 0, bins - 1), b = std::clamp(static_cast<int>(w.x1 - lo), 0, bins - 1);
    for (int i = a; i <= b; ++i) cover[static_cast<std::size_t>(i)] += 1;
    total += b - a + 1;
  }
  double mean = total / bins;
  int from = static_cast<int>(width * 0.3), to = static_cast<int>(width * 0.7);
  int best_a = -1, best_len = 0;
  for (int i = from; i <= to;) {
    if (cover[static_cast<std::size_t>(i)] > mean * 0.04) {
      ++i;
      continue;
    }
    int j = i;
    while (j < bins && cover[static_cast<std::size_t>(j)] <= mean * 0.04) ++j;
    int a = i;
    while (a > 0 && cover[static_cast<std::size_t>(a - 1)] <= mean * 0.04) --a;
    if (j - a > best_len) best_len = j - a, best_a = a;
    i = j + 1;
  }
  if (best_a < 0 || best_len < 0.6 * em) return false;
  g.left = lo + best_a;
  g.right = lo + best_a + best_len;
  std::size_t left = 0, right = 0;
  for (auto& w : words) {
    if (w.x1 <= g.left + 1) ++left;
    else if (w.x0 >= g.right - 1) ++right;
  }
  // A short column (the end of an article) still counts; a stray word or two does not.
  std::size_t need = std::max<std::size_t>(15, words.size() / 10);
  return left >= need && right >= need;
}

void set_column_edges(std::vector<PdfTextLine>& lines) {
  double e[3][2] = {{1e9, -1e9}, {1e9, -1e9}, {1e9, -1e9}};
  for (auto& l : lines) {
    e[l.column][0] = std::min(e[l.column][0], l.x0);
    e[l.column][1] = std::max(e[l.column][1], l.x1);
  }
  for (auto& l : lines) {
    l.col_x0 = e[l.column][0];
    l.col_x1 = e[l.column][1];
  }
}

}  // namespace

std::vector<PdfTextLine> pdf_reading_order(std::vector<PdfWord> words) {
  std::erase_if(words, [](const PdfWord& w) { return w.text.empty() || w.x1 < w.x0 || w.y1 < w.y0; });
  std::vector<PdfTextLine> out;
  if (words.empty()) return out;
  Gutter g;
  if (!find_gutter(words, g)) {
    for (auto& l : group_lines(std::move(words))) out.push_back(join(l, 0));
    set_column_edges(out);
    return out;
  }
  // Rows across the whole page first: a row with a word over the gutter spans the page.
  auto rows = group_lines(std::move(words));
  std::vector<PdfTextLine> spans;
  std::vector<std::vector<PdfWord>> left_words, right_words;
  for (auto& r : rows) {
    bool crosses = std::any_of(r.begin(), r.end(), [&](const PdfWord& w) { return w.x0 < g.right - 1 && w.x1 > g.left + 1; });
    if (crosses) {
      spans.push_back(join(r, 0));
      continue;
    }
    std::vector<PdfWord> l, rt;
    for (auto& w : r) (w.x1 <= g.left + 1 ? l : rt).push_back(w);
    if (!l.empty()) left_words.push_back(std::move(l));
    if (!rt.empty()) right_words.push_back(std::move(rt));
  }
  std::vector<PdfTextLine> left, right;
  for (auto& l : left_words) left.push_back(join(l, 1));
  for (auto& r : right_words) right.push_back(join(r, 2));
  // Between two spanning lines, the left column is read down, then the right one.
  std::size_t li = 0, ri = 0;
  for (std::size_t s = 0; s <= spans.size(); ++s) {
    double until = s < spans.size() ? spans[s].y0 : 1e12;
    while (li < left.size() && left[li].y0 < until) out.push_back(left[li++]);
    while (ri < right.size() && right[ri].y0 < until) out.push_back(right[ri++]);
    if (s < spans.size()) out.push_back(spans[s]);
  }
  set_column_edges(out);
  return out;
}

}  // namespace orvik::engine
