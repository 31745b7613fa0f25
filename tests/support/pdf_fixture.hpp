#pragma once
// A small text PDF made in code: pages of lines in the standard Helvetica font (no fonts embedded),
// an optional outline whose entries point at pages, and a document title. Poppler reads it like
// any other PDF; nothing comes from outside.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace orvik::test {

struct PdfLine {
  std::string text;  // ASCII; empty: a blank line (a paragraph gap)
  double size = 11;
};

// How an outline entry names where it goes.
enum class PdfDestForm {
  Array,         // /Dest [page /XYZ left top zoom]
  DestsName,     // /Dest /name, the name in the catalog's /Dests dictionary
  GoToArray,     // /A << /S /GoTo /D [page ...] >>
  GoToTreeName,  // /A << /S /GoTo /D (name) >>, the name in the catalog's name tree
};

struct PdfOutlineEntry {
  std::string title;
  int page = 0;      // from 0
  double top = 792;  // PDF height (from the bottom) the destination points at
  PdfDestForm form = PdfDestForm::Array;
};

struct PdfSpec {
  std::string title;
  std::vector<std::vector<PdfLine>> pages;
  std::vector<PdfOutlineEntry> outline;
  int outline_depth = 0;  // > 0: one more entry holding a chain of this many nested entries
};

inline std::string pdf_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

inline std::string make_pdf(const PdfSpec& spec) {
  std::vector<std::string> objs;  // object n is objs[n-1]
  const int n_pages = static_cast<int>(spec.pages.size());
  const int first_page = 6;  // 1 catalog, 2 pages, 3 outlines, 4 font, 5 info
  const int first_outline = first_page + 2 * n_pages;
  std::string kids;
  for (int i = 0; i < n_pages; ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
  // Named destinations: the /Dests dictionary and the name tree, as objects after the outline.
  int n_out = static_cast<int>(spec.outline.size()) + (spec.outline_depth > 0 ? 1 : 0);
  const int dests_obj = first_outline + n_out + std::max(spec.outline_depth - 1, 0);
  auto dest_array = [&](const PdfOutlineEntry& e) {
    return "[" + std::to_string(first_page + 2 * e.page) + " 0 R /XYZ 0 " + std::to_string(e.top) + " 0]";
  };
  std::string dests = "<< ", tree;
  for (std::size_t k = 0; k < spec.outline.size(); ++k) {
    const auto& e = spec.outline[k];
    if (e.form == PdfDestForm::DestsName) dests += "/d" + std::to_string(k) + " " + dest_array(e) + " ";
    if (e.form == PdfDestForm::GoToTreeName) tree += "(t" + std::to_string(k) + ") " + dest_array(e) + " ";
  }
  dests += ">>";
  objs.push_back(std::string("<< /Type /Catalog /Pages 2 0 R") + (n_out ? " /Outlines 3 0 R /PageMode /UseOutlines" : "") +
                 " /Dests " + std::to_string(dests_obj) + " 0 R /Names << /Dests " + std::to_string(dests_obj + 1) +
                 " 0 R >> >>");
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n_pages) + " >>");
  objs.push_back(n_out ? "<< /Type /Outlines /First " + std::to_string(first_outline) + " 0 R /Last " +
                             std::to_string(first_outline + n_out - 1) + " 0 R /Count " + std::to_string(n_out) + " >>"
                       : "<< /Type /Outlines /Count 0 >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  objs.push_back("<< /Title (" + pdf_escape(spec.title) + ") /Producer (orvik test) >>");
  for (int i = 0; i < n_pages; ++i) {
    std::string content;
    double y = 760;
    for (const auto& l : spec.pages[static_cast<std::size_t>(i)]) {
      if (l.text.empty()) {
        y -= 10;
        continue;
      }
      char buf[64];
      std::snprintf(buf, sizeof buf, "BT /F1 %.1f Tf 72 %.1f Td (", l.size, y);
      content += buf + pdf_escape(l.text) + ") Tj ET\n";
      y -= l.size * 1.3;
    }
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents " +
                   std::to_string(first_page + 2 * i + 1) + " 0 R >>");
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  for (int k = 0; k < n_out; ++k) {
    std::string o;
    if (k < static_cast<int>(spec.outline.size())) {
      const auto& e = spec.outline[static_cast<std::size_t>(k)];
      o = "<< /Title (" + pdf_escape(e.title) + ") /Parent 3 0 R ";
      switch (e.form) {
        case PdfDestForm::Array: o += "/Dest " + dest_array(e); break;
        case PdfDestForm::DestsName: o += "/Dest /d" + std::to_string(k); break;
        case PdfDestForm::GoToArray: o += "/A << /S /GoTo /D " + dest_array(e) + " >>"; break;
        case PdfDestForm::GoToTreeName: o += "/A << /S /GoTo /D (t" + std::to_string(k) + ") >>"; break;
      }
    } else {
      // The deep entry: its first child opens the chain of nested entries.
      o = "<< /Title (Deep) /Parent 3 0 R";
      if (spec.outline_depth > 1)
        o += " /First " + std::to_string(first_outline + n_out) + " 0 R /Last " + std::to_string(first_outline + n_out) +
             " 0 R /Count 1";
    }
    if (k > 0) o += " /Prev " + std::to_string(first_outline + k - 1) + " 0 R";
    if (k + 1 < n_out) o += " /Next " + std::to_string(first_outline + k + 1) + " 0 R";
    objs.push_back(o + " >>");
  }
  for (int d = 1; d < spec.outline_depth; ++d) {
    int self = first_outline + n_out + d - 1;
    int parent = d == 1 ? first_outline + n_out - 1 : self - 1;
    std::string o = "<< /Title (Level " + std::to_string(d + 1) + ") /Parent " + std::to_string(parent) + " 0 R";
    if (d + 1 < spec.outline_depth) o += " /First " + std::to_string(self + 1) + " 0 R /Last " + std::to_string(self + 1) + " 0 R /Count 1";
    objs.push_back(o + " >>");
  }
  objs.push_back(dests);
  objs.push_back("<< /Names [" + tree + "] >>");
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f\r\n";
  for (auto off : offsets) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010zu 00000 n\r\n", off);
    pdf += buf;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R /Info 5 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A book: a title page, then `chapters` chapters of `paragraphs` paragraphs each, every page with
// a running head and a page number; one word per chapter split at a line end; an outline entry
// per chapter when `outline` is set.
inline PdfSpec sample_pdf_book(int chapters, int paragraphs, bool outline) {
  PdfSpec s;
  s.title = "The Lighthouse Keeper";
  s.pages.push_back({{"The Lighthouse Keeper", 24}, {""}, {"A short novel", 14}});
  const char* names[] = {"The Storm", "The Harbour", "The Letter", "The Return", "The Lamp", "The Island"};
  int page_no = 1;
  for (int c = 0; c < chapters; ++c) {
    std::vector<PdfLine> page = {{"THE LIGHTHOUSE KEEPER", 9}, {""}};
    std::string name = std::string("Chapter ") + std::to_string(c + 1) + ": " + names[c % 6];
    page.push_back({name, 20});
    page.push_back({""});
    for (int p = 0; p < paragraphs; ++p) {
      page.push_back({"The wind came over the water in long grey sheets and the keeper watched it from the gallery"});
      page.push_back({"while the old lamp turned above him. He had seen many storms, but this one was extraor-"});
      page.push_back({"dinary in its patience, waiting at the edge of the sea as if it had somewhere to be."});
      page.push_back({""});
    }
    page.push_back({std::to_string(++page_no), 9});
    if (outline) s.outline.push_back({name, static_cast<int>(s.pages.size())});
    s.pages.push_back(std::move(page));
  }
  return s;
}

}  // namespace orvik::test
