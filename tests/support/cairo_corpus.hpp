#pragma once
// A corpus book drawn with cairo's PDF surface: another producer than groff, with its own glyph
// placement and font embedding. Ragged-right lines, paragraphs marked only by an indented first
// line, bold headings, a running head and a page number on one row at the top of every page but
// the first, and an outline whose entries name destinations set at the headings.
#include <cairo-pdf.h>
#include <cairo.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/groff_corpus.hpp"

namespace orvik::test {

inline void cairo_book_pdf(const CorpusBook& b, const std::filesystem::path& out) {
  constexpr double kWidth = 612, kHeight = 792, kLeft = 72, kRight = 540, kTop = 80, kBottom = 720;
  cairo_surface_t* surface = cairo_pdf_surface_create(out.c_str(), kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  int page = 1;
  double y = kTop;
  auto body_font = [&] {
    cairo_select_font_face(cr, "serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
  };
  auto width_of = [&](const std::string& s) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    return e.x_advance;
  };
  auto new_page = [&] {
    cairo_show_page(cr);
    ++page;
    y = kTop;
    body_font();
    cairo_move_to(cr, kLeft, 48);
    cairo_show_text(cr, b.running_head.c_str());
    std::string n = std::to_string(page);
    cairo_move_to(cr, kRight - width_of(n), 48);
    cairo_show_text(cr, n.c_str());
  };
  for (std::size_t c = 0; c < b.chapters.size(); ++c) {
    const auto& ch = b.chapters[c];
    if (c > 0) new_page();
    std::string name = "ch" + std::to_string(c + 1);
    cairo_select_font_face(cr, "serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 18);
    y += 18;
    cairo_tag_begin(cr, CAIRO_TAG_DEST, ("name='" + name + "'").c_str());
    cairo_move_to(cr, kLeft, y);
    cairo_show_text(cr, ch.title.c_str());
    cairo_tag_end(cr, CAIRO_TAG_DEST);
    cairo_pdf_surface_add_outline(surface, CAIRO_PDF_OUTLINE_ROOT, ch.title.c_str(), ("dest='" + name + "'").c_str(),
                                  static_cast<cairo_pdf_outline_flags_t>(0));
    y += 12;
    body_font();
    for (const auto& p : ch.paragraphs) {
      std::istringstream in(p);
      std::string word, line;
      double indent = 22;
      auto flush = [&] {
        y += 14;
        if (y > kBottom) {
          new_page();
          y += 14;
        }
        cairo_move_to(cr, kLeft + indent, y);
        cairo_show_text(cr, line.c_str());
        line.clear();
        indent = 0;
      };
      while (in >> word) {
        std::string next = line.empty() ? word : line + " " + word;
        if (!line.empty() && kLeft + indent + width_of(next) > kRight) {
          flush();
          next = word;
        }
        line = next;
      }
      if (!line.empty()) flush();
    }
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!ok) throw std::runtime_error("cairo could not write " + out.string());
}

}  // namespace orvik::test
