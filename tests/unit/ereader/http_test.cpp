/*
 * Checks how one book is offered to an e-reader over HTTP, from request text to response head,
 * without opening a socket. parse_request_line turns the request and the book's file name into a
 * route; route_request turns that route and the book record into a status, headers and a body or
 * file size; response_head writes out the header bytes. The page, its links and the headers each
 * escape text by their own rule. ResponsesByRoute changes its book as it goes, so the order of its
 * steps matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ereader/http.hpp"
#include "support/test_env.hpp"

using namespace orvik::ereader;
using K = EreaderRoute::Kind;

// The method is judged before the path, so DELETE /x is not allowed rather than not found. The
// path loses its query and is decoded before it is compared; an escape needs two hex digits, so
// %+4 is refused, and the decoded bytes must be UTF-8, so %FF is too.
TEST(EreaderHttp, RequestLines) {
  struct Case {
    const char* request;
    EreaderRoute route;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", {K::Get, Target::Page}},
      {"GET /index.html?from=reader HTTP/1.0\r\n\r\n", {K::Get, Target::Page}},
      {"GET /cover HTTP/1.1\r\n\r\n", {K::Get, Target::Cover}},
      {"GET /Cover HTTP/1.1\r\n\r\n", {K::NotFound}},
      {"GET /%C3%89lan%20vital.epub HTTP/1.1\r\n\r\n", {K::Get, Target::Book}},
      {"HEAD /%C3%89lan%20vital.epub HTTP/1.1\r\n\r\n", {K::Head, Target::Book}},
      {"GET x%C3%89lan%20vital.epub HTTP/1.1\r\n\r\n", {K::NotFound}},
      {"HEAD /nothing HTTP/1.1\r\n\r\n", {K::NotFound}},
      {"POST / HTTP/1.1\r\n\r\n", {K::MethodNotAllowed}},
      {"get / HTTP/1.1\r\n\r\n", {K::MethodNotAllowed}},
      {"DELETE /x HTTP/1.1\r\n\r\n", {K::MethodNotAllowed}},
      {"GET / HTTP/2.0\r\n\r\n", {K::BadRequest}},
      {"GET /\r\n\r\n", {K::BadRequest}},
      {"GET  / HTTP/1.1\r\n\r\n", {K::BadRequest}},
      {"GET /%zz HTTP/1.1\r\n\r\n", {K::BadRequest}},
      {"GET /%4 HTTP/1.1\r\n\r\n", {K::BadRequest}},
      {"GET /%+4 HTTP/1.1\r\n\r\n", {K::BadRequest}},
      {"GET /%FF HTTP/1.1\r\n\r\n", {K::BadRequest}},
      {"", {K::BadRequest}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request_line(c.request, "Élan vital.epub"), c.route) << c.request;
}

TEST(EreaderHttp, EscapingAndEncoding) {
  EXPECT_EQ(html_escape(R"(a&b<c>"d'e)"), "a&amp;b&lt;c&gt;&quot;d&#39;e");
  EXPECT_EQ(percent_encode("Élan vital.epub"), "%C3%89lan%20vital.epub");
  EXPECT_EQ(percent_encode("a&b~-_.z"), "a%26b~-_.z");
  // Replacement goes by character, so the two-byte É becomes one underscore. The line break must
  // go as well, or a file name could start a new header line.
  EXPECT_EQ(sanitize_header_value("Élan \"v\\i\"\r\n.epub"), "_lan _v_i___.epub");
  EXPECT_EQ(sanitize_header_value("a&b.epub"), "a&b.epub");
}

TEST(EreaderHttp, SizeText) {
  // Kilobytes round up, so 1 byte gives 1 kB. Megabytes round to one decimal with ties to the even
  // digit: 1310720 is 1.25 and gives 1.2, 1835008 is 1.75 and gives 1.8.
  std::pair<std::uint64_t, const char*> cases[] = {{0, "0 kB"},          {1, "1 kB"},          {1048575, "1024 kB"},
                                                   {1048576, "1.0 MB"}, {1310720, "1.2 MB"}, {1835008, "1.8 MB"}};
  for (auto [n, text] : cases) EXPECT_EQ(size_text(n), text) << n;
}

TEST(EreaderHttp, PageLinksTheBookAndLeavesOutWhatIsMissing) {
  EreaderBook b;
  b.filename = "a&b.epub";
  b.title = "<T>";
  b.page = {"Send", "Download", "Close"};
  b.size_bytes = 2048;
  const std::string page = render_send_page(b);
  EXPECT_NE(page.find("<a class=\"dl\" href=\"/a%26b.epub\" download=\"a&amp;b.epub\">Download</a>\n"), std::string::npos);
  EXPECT_NE(page.find("\n<p class=\"title\">&lt;T&gt;</p>\n<p class=\"size\">2 kB</p>\n"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<p class=\"author\">"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</body></html>\n"));
}

TEST(EreaderHttp, ResponsesByRoute) {
  orvik::test::TempDir dir;
  const auto book_path = dir.path() / "b.epub";
  { std::ofstream(book_path) << "0123456789"; }
  const auto cover = dir.path() / "c.JPG";
  { std::ofstream(cover) << "jpg"; }
  EreaderBook b;
  b.path = book_path;
  b.filename = "b.epub";
  b.cover = cover;

  auto book = route_request({K::Get, Target::Book}, b);
  EXPECT_EQ(book.status, 200);
  EXPECT_EQ(book.file_size, 10u);
  EXPECT_EQ(response_head(book),
            "HTTP/1.1 200 OK\r\nContent-Type: application/epub+zip\r\nContent-Length: 10\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\nContent-Disposition: attachment; filename=\"b.epub\"; filename*=UTF-8''b.epub\r\n\r\n");
  // HEAD announces the same headers, Content-Length 10 included, and differs in sending no body.
  auto head = route_request({K::Head, Target::Book}, b);
  EXPECT_FALSE(head.send_body);
  EXPECT_EQ(head.headers, book.headers);

  EXPECT_EQ(route_request({K::Get, Target::Cover}, b).headers[0].second, "image/jpeg");
  EXPECT_EQ(cover_content_type("x.bmp"), "application/octet-stream");
  auto nf = route_request({K::NotFound}, b);
  EXPECT_EQ(nf.headers[1].second, "9");
  EXPECT_EQ(nf.body, "not found");
  auto m = route_request({K::MethodNotAllowed}, b);
  EXPECT_EQ(m.status, 405);
  EXPECT_EQ(m.headers.back(), (std::pair<std::string, std::string>{"Allow", "GET, HEAD"}));

  b.cover.reset();
  EXPECT_EQ(route_request({K::Get, Target::Cover}, b).body, "no cover");
  // The record still names the book, so the failure comes from looking at the file when the
  // request is routed.
  std::filesystem::remove(book_path);
  auto gone = route_request({K::Get, Target::Book}, b);
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "cannot read book: No such file or directory");
}
