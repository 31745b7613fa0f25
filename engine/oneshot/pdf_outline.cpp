// The outline through poppler's GLib interface: its index iterator opens one entry's children at a
// time, so an outline is walked here with an explicit stack (never by recursion) and given up on
// as soon as it passes the depth or entry limit.
#include "oneshot/pdf_outline.hpp"

#include <fmt/format.h>
#include <poppler.h>

#include <filesystem>
#include <memory>

namespace orvik::engine {

namespace {

struct GObjectFree {
  void operator()(void* p) const { g_object_unref(p); }
};
struct IterFree {
  void operator()(PopplerIndexIter* p) const { poppler_index_iter_free(p); }
};
struct ActionFree {
  void operator()(PopplerAction* p) const { poppler_action_free(p); }
};
struct DestFree {
  void operator()(PopplerDest* p) const { poppler_dest_free(p); }
};
struct PageFree {
  void operator()(PopplerPage* p) const { g_object_unref(p); }
};

using Doc = std::unique_ptr<PopplerDocument, GObjectFree>;
using Iter = std::unique_ptr<PopplerIndexIter, IterFree>;

std::string take_error(GError* err) {
  std::string m = err && err->message ? err->message : "";
  if (err) g_error_free(err);
  return m;
}

struct TreeFree {
  void operator()(GTree* t) const { g_tree_destroy(t); }
};

// Every named destination of the document, from the /Dests dictionary and the name tree alike:
// the direct lookup stops at the dictionary when a document has both.
struct NamedDests {
  PopplerDocument* doc;
  std::unique_ptr<GTree, TreeFree> all;
  const PopplerDest* find(const char* name) {
    if (!all) all.reset(poppler_document_create_dests_tree(doc));
    if (!all) return nullptr;
    return static_cast<const PopplerDest*>(g_tree_lookup(all.get(), name));
  }
};

// Where a destination lands: its page from 0 and, when it names one, the height from the top.
void place(PopplerDocument* doc, NamedDests& names, const PopplerDest* dest, PdfOutlineEntry& e) {
  if (!dest) return;
  std::unique_ptr<PopplerDest, DestFree> named;
  if (dest->type == POPPLER_DEST_NAMED) {
    if (!dest->named_dest) return;
    named.reset(poppler_document_find_dest(doc, dest->named_dest));
    if (named && named->type != POPPLER_DEST_NAMED) {
      dest = named.get();
    } else {
      dest = names.find(dest->named_dest);
      if (!dest || dest->type == POPPLER_DEST_NAMED) return;
    }
  }
  int pages = poppler_document_get_n_pages(doc);
  if (dest->page_num < 1 || dest->page_num > pages) return;
  e.page = dest->page_num - 1;
  bool has_top = false;
  switch (dest->type) {
    case POPPLER_DEST_XYZ:
    case POPPLER_DEST_FITH:
    case POPPLER_DEST_FITBH: has_top = dest->change_top != 0; break;
    case POPPLER_DEST_FITR: has_top = true; break;
    default: break;
  }
  if (!has_top) return;
  std::unique_ptr<PopplerPage, PageFree> page(poppler_document_get_page(doc, e.page));
  if (!page) return;
  double w = 0, h = 0;
  poppler_page_get_size(page.get(), &w, &h);
  // PDF heights run up from the bottom edge.
  double from_top = h - dest->top;
  if (from_top >= 0 && from_top <= h) e.top = from_top;
}

}  // namespace

Result<std::vector<PdfOutlineEntry>> read_pdf_outline(const std::string& pdf_path, int keep_levels) {
  GError* err = nullptr;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(pdf_path, ec);
  if (ec) return fail(fmt::format("This file could not be read as a PDF: {}", ec.message()));
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &err);
  if (!uri) return fail(fmt::format("This file could not be read as a PDF: {}", take_error(err)));
  Doc doc(poppler_document_new_from_file(uri, nullptr, &err));
  g_free(uri);
  if (!doc) return fail(fmt::format("This file could not be read as a PDF: {}", take_error(err)));

  std::vector<PdfOutlineEntry> out;
  NamedDests names{doc.get(), nullptr};
  Iter root(poppler_index_iter_new(doc.get()));
  if (!root) return out;
  struct Frame {
    Iter it;
    int depth;
  };
  std::vector<Frame> stack;
  stack.push_back({std::move(root), 1});
  long entries = 0;
  bool fresh = true;  // the top frame's current entry has not been looked at yet
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (fresh) {
      if (++entries > kPdfOutlineMaxEntries)
        return fail(fmt::format("This PDF's outline holds more than {} entries, more than Orvik reads; the PDF "
                                "cannot be converted.",
                                kPdfOutlineMaxEntries));
      if (f.depth <= keep_levels) {
        std::unique_ptr<PopplerAction, ActionFree> action(poppler_index_iter_get_action(f.it.get()));
        PdfOutlineEntry e;
        e.level = f.depth;
        if (action && action->any.title) e.title = action->any.title;
        if (action && action->type == POPPLER_ACTION_GOTO_DEST) place(doc.get(), names, action->goto_dest.dest, e);
        out.push_back(std::move(e));
      }
      Iter child(poppler_index_iter_get_child(f.it.get()));
      if (child) {
        if (f.depth + 1 > kPdfOutlineMaxDepth)
          return fail(fmt::format("This PDF's outline is nested more than {} levels deep, deeper than Orvik reads; "
                                  "the PDF cannot be converted.",
                                  kPdfOutlineMaxDepth));
        int depth = f.depth + 1;
        stack.push_back({std::move(child), depth});  // f is not used after this
        continue;
      }
    }
    if (poppler_index_iter_next(stack.back().it.get())) {
      fresh = true;
      continue;
    }
    stack.pop_back();
    fresh = false;
  }
  return out;
}

}  // namespace orvik::engine
