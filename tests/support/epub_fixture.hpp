/*
 * Builds a small zip archive through libzip: the container file points to the package file, which
 * lists a contents page and one chapter. Entries are queued first and written by zip_close, so
 * their bytes must live until then.
 */
#pragma once
// A one-chapter EPUB 3 made in code, for the tests that start runs.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvik::test {

// A one-chapter EPUB 3.
inline void write_small_epub(const std::filesystem::path& out) {
  int err = 0;
  // ZIP_TRUNCATE drops the contents of an existing file. A failed ASSERT returns from this void
  // function, not from the calling test, which goes on.
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  // libzip keeps a pointer to these bytes, not a copy. The reserve keeps the strings from moving
  // as more are added: five go in and eight fit, so a ninth would need a larger number.
  std::vector<std::string> hold;
  hold.reserve(8);
  auto add = [&](const char* name, std::string data, bool store) {
    hold.push_back(std::move(data));
    zip_source_t* s = zip_source_buffer(z, hold.back().data(), hold.back().size(), 0);
    zip_int64_t idx = zip_file_add(z, name, s, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  };
  // The EPUB container format wants this entry first and uncompressed, so that a reader can
  // recognise the file by its leading bytes.
  add("mimetype", "application/epub+zip", true);
  add("META-INF/container.xml",
      R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
      R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)"
      R"(</rootfiles></container>)",
      false);
  // The hrefs are relative to OEBPS and must match the entry names added below.
  add("OEBPS/content.opf",
      R"(<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" )"
      R"(unique-identifier="uid"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)"
      R"(<dc:identifier id="uid">urn:uuid:8d7f5a9e-3c1b-4d2a-9e8f-1a2b3c4d5e6f</dc:identifier>)"
      R"(<dc:title>A Small Book</dc:title><dc:language>en</dc:language>)"
      R"(<meta property="dcterms:modified">2024-01-01T00:00:00Z</meta></metadata><manifest>)"
      R"(<item id="ch1" href="ch1.xhtml" media-type="application/xhtml+xml"/>)"
      R"(<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>)"
      R"(</manifest><spine><itemref idref="ch1"/></spine></package>)",
      false);
  add("OEBPS/nav.xhtml",
      R"(<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" )"
      R"(xmlns:epub="http://www.idpf.org/2007/ops"><head><title>Contents</title></head><body>)"
      R"(<nav epub:type="toc"><ol><li><a href="ch1.xhtml">One</a></li></ol></nav></body></html>)",
      false);
  add("OEBPS/ch1.xhtml",
      R"(<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" )"
      R"(lang="en"><head><title>One</title></head><body><h1>One</h1><p>The garden was quiet.</p>)"
      R"(<p>Mara waited by the <em>old</em> gate.</p></body></html>)",
      false);
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace orvik::test
