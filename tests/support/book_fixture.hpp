/*
 * Builds a small EPUB in memory and writes it through libzip. Callers set the fields they care
 * about and call `write`, which collects the documents and pictures in one list and derives the
 * archive entries, the manifest and the spine from it, so the three agree. The text comes from
 * counters and fixed tables, not from chance, so equal fields give equal documents. `write`
 * changes no field and can be called again, and it throws if the archive can't be opened or
 * closed.
 */
#pragma once
// A fixture EPUB 3 made by code: front matter (cover page, copyright page, contents), numbered
// chapters of named-character prose of about the asked size, pictures referred to from the
// chapters, and an SVG cover; or one long document with chapter headings inside ("monolith").
// Used by the engine and integration tests, the browser tests (through orvik-epub-fixture) and
// the benchmark.
#include <zip.h>

#include <filesystem>
#include <fmt/format.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik::test {

// Title, author and language go into the markup unescaped, so a value with `&` or `<` has to be
// passed in already escaped.
struct BookFixture {
  std::string title = "The Lantern Keepers";
  std::string author = "Ada Marlow";
  std::string language = "en";
  int chapters = 6;
  // A lower bound for each chapter's prose, not an exact size, as `prose` adds whole paragraphs.
  std::size_t chapter_bytes = 3000;
  // Counted for the whole book, not per chapter. In a monolith the pictures are still packed but
  // no page refers to them.
  int images = 0;
  bool front_matter = true;
  bool monolith = false;
  // Has no effect unless `monolith` is set.
  bool monolith_title = false;  // the long document opens with the book's title as a heading

  static std::string xhtml(const std::string& title, const std::string& body, const std::string& type = "") {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
        "xmlns:epub=\"http://www.idpf.org/2007/ops\" lang=\"en\" xml:lang=\"en\">\n<head><title>{}</title></head>\n"
        "<body{}>\n{}</body>\n</html>\n",
        title, type.empty() ? "" : fmt::format(" epub:type=\"{}\"", type), body);
  }

  // Adds paragraphs until the size is reached, so it overshoots by less than one paragraph, and 0
  // bytes gives an empty string. Chapter 1 opens with names[1] and names[3], Tobias and Corvin;
  // the offset of 2 keeps the pair distinct. Chapters five apart pick the same names, so 1 and 6
  // have the same prose.
  static std::string prose(int chapter, std::size_t bytes) {
    static const char* names[] = {"Mara", "Tobias", "Elin", "Corvin", "Ysolde"};
    std::string out;
    for (int p = 0; out.size() < bytes; ++p)
      out += fmt::format(
          "<p>On the {}th evening {} climbed to the lamp room with {}, and the two of them watched the "
          "harbour lights of Vellmouth go out one by one while the tide turned below the rocks.</p>\n",
          p + 1, names[(chapter + p) % 5], names[(chapter + p + 2) % 5]);
    return out;
  }

  static std::string png(int seed) {
    // A valid 1x1 PNG; the seed goes into a private ancillary chunk so every picture differs.
    static const unsigned char head[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49,
                                         0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06,
                                         0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44,
                                         0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00,
                                         0x01, 0xFF, 0x89, 0x99, 0x3D, 0x1D};
    static const unsigned char tail[] = {0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    // The length is passed because the bytes contain zeros, at which a plain C string would end.
    std::string s(reinterpret_cast<const char*>(head), sizeof head);
    // Seed 3 gives "00000003" and 4,000 letters 'd'. The letter repeats after 26 seeds, so it is
    // the digits that tell picture 0 from picture 26.
    s += fmt::format("{:08d}", seed) + std::string(4000, static_cast<char>('a' + seed % 26));
    s += std::string(reinterpret_cast<const char*>(tail), sizeof tail);
    return s;
  }

  std::string cover_svg() const {
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"420\" viewBox=\"0 0 300 420\">"
        "<rect width=\"300\" height=\"420\" fill=\"#1f3a5f\"/><circle cx=\"150\" cy=\"150\" r=\"60\" fill=\"#f2c14e\"/>"
        "<text x=\"150\" y=\"300\" font-size=\"24\" text-anchor=\"middle\" fill=\"#ffffff\">{}</text></svg>",
        title);
  }

  void write(const std::filesystem::path& out) const {
    // `name` is relative to the OEBPS folder, `props` becomes the manifest's `properties`
    // attribute unless empty, and `spine` says whether the item is part of the reading order.
    struct File {
      std::string id, name, media, data, props;
      bool spine;
    };
    // The order of insertion is the reading order, because the spine is built by walking this
    // list.
    std::vector<File> files;
    if (front_matter) {
      files.push_back({"cover", "Text/cover.xhtml", "application/xhtml+xml",
                       xhtml("Cover", "<div><img src=\"../Images/cover.svg\" alt=\"cover\"/></div>\n", "cover"), "", true});
      files.push_back({"copyright", "Text/copyright.xhtml", "application/xhtml+xml",
                       xhtml("Copyright", "<p>Copyright 2024 " + author + ". All rights reserved.</p>\n"), "", true});
    }
    // Filled by the separate chapters alone; for a monolith it stays empty and the contents page
    // lists no chapters.
    std::string nav_items;
    if (monolith) {
      std::string body = monolith_title ? fmt::format("<h1>{}</h1>\n", title) : "";
      for (int i = 1; i <= chapters; ++i) body += fmt::format("<h2>Chapter {}</h2>\n", i) + prose(i, chapter_bytes);
      files.push_back({"book", "Text/book.xhtml", "application/xhtml+xml", xhtml(title, body), "", true});
    } else {
      for (int i = 1; i <= chapters; ++i) {
        std::string body = fmt::format("<h1>Chapter {}</h1>\n", i);
        // Deals the pictures out in turn. With 6 chapters and 8 pictures, chapter 1 gets 0 and 6,
        // chapter 2 gets 1 and 7, and chapter 6 gets 5. The modulo can't divide by zero, since
        // with no chapters the outer loop doesn't run.
        for (int k = 0; k < images; ++k)
          if (k % chapters == i - 1) body += fmt::format("<p><img src=\"../Images/pic{}.png\" alt=\"\"/></p>\n", k);
        body += prose(i, chapter_bytes);
        files.push_back({fmt::format("ch{:03d}", i), fmt::format("Text/chapter{:03d}.xhtml", i), "application/xhtml+xml",
                         xhtml(fmt::format("Chapter {}", i), body), "", true});
        nav_items += fmt::format("<li><a href=\"Text/chapter{:03d}.xhtml\">Chapter {}</a></li>", i, i);
      }
    }
    // Listed in the manifest but kept out of the spine. It sits directly in OEBPS, which is why
    // its links start with `Text/` while the chapters reach pictures through `../Images/`.
    files.push_back({"nav", "nav.xhtml", "application/xhtml+xml",
                     xhtml("Contents", "<nav epub:type=\"toc\"><h1>Contents</h1><ol>" + nav_items + "</ol></nav>\n"), "nav",
                     false});
    for (int k = 0; k < images; ++k)
      files.push_back({fmt::format("pic{}", k), fmt::format("Images/pic{}.png", k), "image/png", png(k), "", false});
    files.push_back({"cover-image", "Images/cover.svg", "image/svg+xml", cover_svg(), "cover-image", false});

    int err = 0;
    zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    std::vector<std::string> hold;
    // libzip keeps pointers to these buffers and reads them in `zip_close`, so the strings must
    // neither die nor move before then. Growing the vector would move them, and short strings
    // carry their characters along. The loop adds one entry per file and three more are added by
    // hand, which leaves one spare place; raise the 4 before adding more.
    hold.reserve(files.size() + 4);
    auto add = [&](const std::string& name, std::string data, bool store) {
      hold.push_back(std::move(data));
      zip_source_t* s = zip_source_buffer(z, hold.back().data(), hold.back().size(), 0);
      zip_int64_t idx = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
      zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    };
    // The EPUB container format wants this entry first in the archive and uncompressed, so that
    // readers can recognise the file by its leading bytes.
    add("mimetype", "application/epub+zip", true);
    // The path named here has to match the entry added for the package document below.
    add("META-INF/container.xml",
        "<?xml version=\"1.0\"?>\n<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
        "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>"
        "</container>\n",
        false);
    std::string manifest, spine;
    for (const auto& f : files) {
      manifest += fmt::format("<item id=\"{}\" href=\"{}\" media-type=\"{}\"{}/>\n", f.id, f.name, f.media,
                              f.props.empty() ? "" : fmt::format(" properties=\"{}\"", f.props));
      if (f.spine) spine += fmt::format("<itemref idref=\"{}\"/>\n", f.id);
      add("OEBPS/" + f.name, f.data, false);
    }
    // Added after the loop because it needs the finished manifest and spine. The identifier and
    // the modification date are constants, so they don't vary between runs.
    add("OEBPS/content.opf",
        fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" "
                    "version=\"3.0\" unique-identifier=\"uid\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                    "<dc:identifier id=\"uid\">urn:uuid:0f8a3c6e-2b1d-4c55-9e0a-6d2f1b7c9a33</dc:identifier>"
                    "<dc:title>{}</dc:title><dc:creator>{}</dc:creator><dc:language>{}</dc:language>"
                    "<meta property=\"dcterms:modified\">2024-01-01T00:00:00Z</meta></metadata>\n<manifest>\n{}</manifest>\n"
                    "<spine>\n{}</spine></package>\n",
                    title, author, language, manifest, spine),
        false);
    // The data is compressed and written here, so a full disk or a bad path may show up at this
    // point and not in the calls above.
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  }
};

}  // namespace orvik::test
