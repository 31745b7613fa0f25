// Web pages in the encodings browsers read: a windows-1251 and a Shift_JIS page come through with
// their letters whether the charset stands in the HTTP header, a <meta charset>, an http-equiv
// or nowhere.
#include <gtest/gtest.h>
#include <iconv.h>

#include "engine_support.hpp"
#include "oneshot/import_commands.hpp"
#include "support/fake_http.hpp"
#include "text_encoding.hpp"

namespace orvik {
namespace {

std::string encode(const std::string& utf8, const char* to) {
  // iconv_open takes the target encoding first and the source second.
  iconv_t cd = ::iconv_open(to, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << to;
  // Four bytes of room per input byte is more than either target needs: windows-1251 uses one byte
  // a character and CP932 at most two. <p>Привет, мир</p> is 27 bytes in UTF-8, so the buffer is
  // 108.
  std::string out(utf8.size() * 4, '\0');
  char* src = const_cast<char*>(utf8.data());
  std::size_t left = utf8.size(), room = out.size();
  char* dst = out.data();
  EXPECT_NE(::iconv(cd, &src, &left, &dst, &room), static_cast<std::size_t>(-1)) << to;
  ::iconv_close(cd);
  // iconv counts room down as it writes, so size minus room is the length used. In the 27-byte
  // example 18 bytes are written, 90 are left, and the string is cut to 18.
  out.resize(out.size() - room);
  return out;
}

// With no label the bytes are the only clue to the encoding, so the sample has to be a good
// stretch of ordinary prose.
const std::string kRussian =
    "Колокол отливали всю ночь, и к утру вся деревня собралась у ямы, чтобы посмотреть, как мастер "
    "вынимает его из земли. Когда он впервые зазвонил, звук поплыл над рекой и полями, и старики "
    "сказали, что такого чистого голоса они не слышали никогда. Дети бегали вокруг колокольни, а "
    "мастер молча сидел на скамье и слушал, как медь поёт над долиной.";
const std::string kJapanese =
    "鐘は一晩中かけて鋳造され、朝になると村中の人々が穴のまわりに集まって、職人がそれを土から"
    "取り出すのを見守った。初めて鳴ったとき、その音は川と畑の上をゆっくりと流れていき、老人たちは"
    "こんなに澄んだ声は一度も聞いたことがないと言った。子どもたちは鐘楼のまわりを走り回り、職人は"
    "黙って長椅子に座り、谷の上で銅が歌うのを聞いていた。";

}  // namespace

TEST(WebPageEncoding, Windows1251AndShiftJisPagesKeepTheirLetters) {
  struct Script {
    const char* encoding;  // as pages label it
    // The name iconv knows, which can differ from the label: browsers read Shift_JIS with the
    // Windows extensions, and that is CP932.
    const char* iconv_name;
    const std::string& text;
    const char* title;
  };
  const Script scripts[] = {{"windows-1251", "WINDOWS-1251", kRussian, "Колокол"},
                            {"Shift_JIS", "CP932", kJapanese, "鐘の歌"}};
  // Where the page says what it is.
  enum class Label { kHeader, kMetaCharset, kHttpEquiv, kNone };
  const std::pair<Label, const char*> labels[] = {
      {Label::kHeader, "header"}, {Label::kMetaCharset, "meta charset"}, {Label::kHttpEquiv, "http-equiv"}, {Label::kNone, "none"}};
  test::FakeHttp site;
  for (const auto& s : scripts) {
    for (const auto& [label, name] : labels) {
      SCOPED_TRACE(std::string(s.encoding) + ", " + name);
      std::string head = std::string("<title>") + s.title + "</title>";
      if (label == Label::kMetaCharset) head = std::string("<meta charset=\"") + s.encoding + "\">" + head;
      if (label == Label::kHttpEquiv)
        head = std::string("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=") + s.encoding + "\">" + head;
      // The page is put together in UTF-8 and encoded as a whole afterwards. Its markup is ASCII,
      // which both encodings keep as the same bytes.
      std::string page = "<!DOCTYPE html><html><head>" + head + "</head><body><article><p>" + s.text + "</p><p>" +
                         s.text + "</p></article></body></html>";
      std::string type = label == Label::kHeader ? std::string("text/html; charset=") + s.encoding : "text/html";
      site.reply(200, encode(page, s.iconv_name), {{"Content-Type", type}});
      Json r = engine::fetch_article_command({site.base() + "/bell"});
      ASSERT_EQ(r["ok"], true) << r.dump();
      std::string html = r["html"];
      // The comparison is by bytes: 60 of them are 20 Japanese characters, while the Russian cut
      // falls inside a two-byte letter and still matches.
      EXPECT_NE(html.find(s.text.substr(0, 60)), std::string::npos) << html.substr(0, 400);
      EXPECT_EQ(html.find("\xEF\xBF\xBD"), std::string::npos) << "no replacement characters";
      EXPECT_EQ(r["title"], s.title);
    }
  }
}

TEST(WebPageEncoding, WhatDecidesTheEncoding) {
  // These Cyrillic bytes are not valid UTF-8, so wrongly following a utf-8 label would show up as
  // replacement characters.
  const std::string cyr = encode("<p>Привет, мир</p>", "WINDOWS-1251");
  struct Case {
    const char* what;
    std::string bytes;
    std::string http_charset;
    const char* encoding;
  };
  // An empty http_charset stands for a header without one. The 1,100 spaces push the koi8-r label
  // beyond the limit, and the plain ASCII left over comes out as UTF-8.
  const Case cases[] = {
      // A byte-order mark is the bytes' own word, over any label.
      {"mark over header", "\xEF\xBB\xBF<p>x</p>", "windows-1251", "UTF-8"},
      {"header over meta", "<meta charset=\"utf-8\">" + cyr, "windows-1251", "WINDOWS-1251"},
      {"unknown header label falls through to meta", "<meta charset=\"windows-1251\">" + cyr, "x-no-such", "WINDOWS-1251"},
      // Browsers look for the meta only in the first 1,024 bytes.
      {"meta past 1,024 bytes is not looked at", std::string(1100, ' ') + "<meta charset=\"koi8-r\"><p>plain</p>", "",
       "UTF-8"},
      // Labels mean what they mean to a browser.
      {"latin1 is windows-1252", "<p>\x93quoted\x94</p>", "iso-8859-1", "WINDOWS-1252"},
      {"a page cannot call itself UTF-16", "<meta charset=\"utf-16\"><p>plain</p>", "", "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = engine::decode_web_page(c.bytes, c.http_charset);
    EXPECT_EQ(d.encoding, c.encoding);
    EXPECT_EQ(d.utf8.find("\xEF\xBF\xBD"), std::string::npos) << d.utf8;
  }
  // The name of the encoding is not enough: in windows-1252 the bytes 93 and 94 are curly quotes,
  // while in true Latin-1 they are control codes.
  EXPECT_NE(engine::decode_web_page("<p>\x93quoted\x94</p>", "iso-8859-1").utf8.find("\xE2\x80\x9Cquoted\xE2\x80\x9D"),
            std::string::npos);
}

}  // namespace orvik
