#pragma once
// A small typesetter over cairo's PDF surface for test documents whose layout is known: lines
// wrapped into a column (justified or ragged, first-line or hanging indents, a list mark before
// the text), text in any size and weight at any place, rules, pictures, and an outline of named
// destinations at any depth.
#include <cairo-pdf.h>
#include <cairo.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik::test {

class CairoPages {
 public:
  static constexpr double kWidth = 612, kHeight = 792;

  explicit CairoPages(const std::filesystem::path& out) : path_(out) {
    surface_ = cairo_pdf_surface_create(out.c_str(), kWidth, kHeight);
    cr_ = cairo_create(surface_);
    font(11, false);
  }
  ~CairoPages() {
    try {
      finish();
    } catch (...) {
    }
  }
  CairoPages(const CairoPages&) = delete;
  CairoPages& operator=(const CairoPages&) = delete;

  void font(double size, bool bold) {
    cairo_select_font_face(cr_, "serif", CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size);
    size_ = size;
  }
  double width_of(const std::string& s) {
    cairo_text_extents_t e;
    cairo_text_extents(cr_, s.c_str(), &e);
    return e.x_advance;
  }
  void text(double x, double baseline, const std::string& s) {
    cairo_move_to(cr_, x, baseline);
    cairo_show_text(cr_, s.c_str());
  }
  void centred(double x0, double x1, double baseline, const std::string& s) { text((x0 + x1 - width_of(s)) / 2, baseline, s); }
  void new_page() {
    cairo_show_page(cr_);
    ++page_;
  }
  int page() const { return page_; }

  // The words of `para` set between x0 and x1 from the baseline `y` down, `pitch` apart, until
  // `bottom` (then `on_full` is asked for a new place: it sets x0, x1 and y). `indent` moves the
  // first line right, `hang` every later one; `mark` stands at x0 before the first line's text,
  // which then starts at x0 + hang. Justified lines spread their words to x1, the last excepted.
  struct Column {
    double x0, x1, y, bottom, pitch;
  };
  template <class OnFull>
  void paragraph(Column& c, const std::string& para, bool justify, double indent, double hang, const std::string& mark,
                 OnFull&& on_full) {
    std::istringstream in(para);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    std::size_t i = 0;
    bool first = true;
    double space = width_of(" ");
    while (i < words.size()) {
      if (c.y > c.bottom) on_full(c);
      double left = c.x0 + (first ? (mark.empty() ? indent : hang) : hang);
      double room = c.x1 - left;
      std::vector<std::string> line;
      double w = 0;
      while (i < words.size()) {
        double add = width_of(words[i]) + (line.empty() ? 0 : space);
        if (!line.empty() && w + add > room) break;
        line.push_back(words[i++]);
        w += add;
      }
      if (first && !mark.empty()) text(c.x0, c.y, mark);
      bool last = i == words.size();
      double gap = space;
      if (justify && !last && line.size() > 1) {
        double letters = 0;
        for (auto& s : line) letters += width_of(s);
        gap = (room - letters) / static_cast<double>(line.size() - 1);
      }
      double x = left;
      for (auto& s : line) {
        text(x, c.y, s);
        x += width_of(s) + gap;
      }
      c.y += c.pitch;
      first = false;
    }
  }

  // A picture of w × h points whose top left corner is at (x, y): a grey gradient with a frame.
  void picture(double x, double y, double w, double h) {
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 160, 100);
    cairo_t* g = cairo_create(img);
    cairo_pattern_t* pat = cairo_pattern_create_linear(0, 0, 160, 100);
    cairo_pattern_add_color_stop_rgb(pat, 0, 0.2, 0.3, 0.5);
    cairo_pattern_add_color_stop_rgb(pat, 1, 0.9, 0.8, 0.6);
    cairo_set_source(g, pat);
    cairo_paint(g);
    cairo_pattern_destroy(pat);
    cairo_destroy(g);
    cairo_save(cr_);
    cairo_translate(cr_, x, y);
    cairo_scale(cr_, w / 160, h / 100);
    cairo_set_source_surface(cr_, img, 0, 0);
    cairo_paint(cr_);
    cairo_restore(cr_);
    cairo_surface_destroy(img);
  }

  // A line from (x0, y0) to (x1, y1), `width` points wide: a table's rule, or a drawing's.
  void rule(double x0, double y0, double x1, double y1, double width = 0.5) {
    cairo_save(cr_);
    cairo_set_line_width(cr_, width);
    cairo_move_to(cr_, x0, y0);
    cairo_line_to(cr_, x1, y1);
    cairo_stroke(cr_);
    cairo_restore(cr_);
  }

  // A destination at the baseline y of this page and an outline entry under `parent` (0: the
  // top level) that names it; the entry's id, for its children.
  int outline(const std::string& title, double baseline, int parent = 0) {
    std::string name = "d" + std::to_string(++dests_);
    cairo_tag_begin(cr_, CAIRO_TAG_DEST, ("name='" + name + "' y=" + std::to_string(baseline - size_ - 2)).c_str());
    cairo_tag_end(cr_, CAIRO_TAG_DEST);
    return cairo_pdf_surface_add_outline(surface_, parent == 0 ? CAIRO_PDF_OUTLINE_ROOT : parent, title.c_str(),
                                         ("dest='" + name + "'").c_str(), static_cast<cairo_pdf_outline_flags_t>(0));
  }

  void finish() {
    if (!cr_) return;
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_finish(surface_);
    bool ok = cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface_);
    if (!ok) throw std::runtime_error("cairo could not write " + path_.string());
  }

 private:
  std::filesystem::path path_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  double size_ = 11;
  int page_ = 1;
  int dests_ = 0;
};

}  // namespace orvik::test
