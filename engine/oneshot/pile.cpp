// `pile <action> …`: the article pile. Each article is a conversion folder directly inside
// `clippings` under the library root (its `source.epub`); the pile's order, names and marks live
// in `clippings/pile.json`, its cover in `clippings/cover.<ext>`; bound books go directly inside
// `bound`. Every action holds the pile's lock file, so two runs never interleave their writes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fmt/format.h>
#include <set>

#include <pugixml.hpp>

#include "common/atomic_store.hpp"
#include "common/ids.hpp"
#include "db/locations.hpp"
#include "epub.hpp"
#include "html_reader.hpp"
#include "markup_depth.hpp"
#include "oneshot/book_build.hpp"
#include "oneshot/import_commands.hpp"
#include "oneshot/markdown.hpp"
#include "oneshot/option_args.hpp"
#include "oneshot/web_fetch.hpp"
#include "xhtml_writer.hpp"
#include "common/time.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

// Lenient Base64 (white space skipped) for data URLs inside pasted HTML.
std::string base64_decode_lenient(std::string_view in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    // Padding marks the end of the data, so whatever follows the first '=' is ignored.
    if (c == '=') break;
    auto p = chars.find(c);
    if (p == std::string::npos) continue;
    buf = (buf << 6) | static_cast<unsigned>(p);
    bits += 6;
    // Six bits arrive per character and a byte leaves as soon as eight are waiting. For "TW" the
    // values are 19 and 22: 19 * 64 + 22 = 1238 holds 12 bits, 1238 >> 4 = 77 gives 'M', and 4
    // bits stay for the next character. The mask drops bits already written out, and fewer than
    // eight bits left at the end are discarded.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

// A failure to be told to the user: pile_command catches this type and turns it into an `ok:
// false` reply. Other exceptions pass through to its caller.
struct PileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string now_iso() { return utc_now_text("%Y-%m-%dT%H:%M:%SZ"); }

// Twelve lowercase hex digits from six random bytes. Two digits per byte keep the length fixed (5
// prints as "05"). The id is also the name of the folder, so it must stay valid as a path
// component.
std::string new_article_id() {
  unsigned char b[6];
  if (!random_bytes(b, sizeof b)) throw PileError("no random numbers");
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// Text of nothing but white space gives an empty string. Past that check a last non-blank
// character must exist, so the length cannot underflow.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Waits until no other run holds the lock, then keeps it for the object's lifetime; closing the
// descriptor releases it.
struct Lock {
  int fd = -1;
  explicit Lock(const fs::path& p) {
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor, which would hold
    // the lock beyond the close below.
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
  ~Lock() {
    if (fd >= 0) ::close(fd);
  }
};

// The pile in memory. Actions change `items` and `cover` here, and nothing reaches pile.json until
// save(). `cover` is null or the path of the picture as a string.
struct Store {
  fs::path library, clippings, bound, file;
  Json items = Json::array();
  Json cover = nullptr;

  // Each member is taken only when it has the expected type, so the other methods may count on
  // `items` being an array and `cover` being a string or null. Without a usable file the empty
  // defaults stand, as on the first run.
  void load() {
    auto text = read_file(file);
    if (!text) return;
    auto j = parse_lenient(*text);
    if (!j || !j->is_object()) return;
    if (j->contains("items") && (*j)["items"].is_array()) items = (*j)["items"];
    if (j->contains("cover") && (*j)["cover"].is_string()) cover = (*j)["cover"];
  }
  void save() {
    if (auto st = write_json_store(file, Json{{"items", items}, {"cover", cover}}); !st) throw PileError(st.error());
  }
  // The pointer leads into `items` itself, so changes through it are saved with the pile.
  // Appending to `items` or replacing it makes the pointer invalid.
  Json* find(const std::string& id) {
    for (auto& i : items)
      if (i["id"] == id) return &i;
    return nullptr;
  }
  // The find() for ids the user named: an unknown one ends the action with a message. The returned
  // reference is bound by the same lifetime as find()'s pointer.
  Json& need(const std::string& id) {
    auto* i = find(id);
    if (!i) throw PileError(fmt::format("There is no article {} in the pile.", id));
    return *i;
  }
  // Answers with the whole pile after the action, so the caller need not ask for the list again.
  // Members of `extra` go in last and replace any of the same name.
  Json reply(Json extra = Json::object()) const {
    Json r = Json::object();
    r["ok"] = true;
    r["pile"] = items;
    r["cover"] = cover;
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
};

// Creates `clippings` but reads nothing yet: the lock file lives in that folder, so the folder
// must exist before the lock can be taken, and pile.json may be read only after that. `bound` is
// left to action_bind.
Store open_store() {
  auto root = db::library_root(db::kNoParent);
  if (!root) throw PileError(root.error());
  Store s;
  s.library = *root;
  s.clippings = *root / "clippings";
  s.bound = *root / "bound";
  std::error_code ec;
  fs::create_directories(s.clippings, ec);
  if (ec) throw PileError(fmt::format("cannot create {}: {}", s.clippings.string(), ec.message()));
  s.file = s.clippings / "pile.json";
  return s;
}

// The text, words and characters of an EPUB's spine chapters.
struct EpubCount {
  std::string title, author, language;
  // `chapters` counts the chapters that could be read and not the length of the spine.
  std::size_t words = 0, chars = 0, chapters = 0;
};

// The space after each text node keeps neighbouring blocks apart for the word count:
// `<p>one</p><p>two</p>` gives "one two " and not "onetwo".
std::string body_text(const pugi::xml_node& body) {
  std::string t;
  for (auto d : body.select_nodes(".//text()")) {
    t += d.node().value();
    t += ' ';
  }
  return t;
}

// Tries the text as XML first and turns to the HTML reader only when that fails. Counting and
// binding both skip a chapter for which this returns false.
bool load_chapter(const std::string& text, pugi::xml_document& doc) {
  try {
    if (load_markup(doc, text, pugi::parse_default)) return true;
    return read_html_document(text, doc);
  } catch (const MarkupTooDeep&) {
    return false;  // counted as an unreadable chapter
  }
}

// Looks for a plain `body` under the root first; the search by local name also finds one with a
// namespace prefix, such as `<h:body>`. The node is null when there is none.
pugi::xml_node body_of(pugi::xml_document& doc) {
  auto b = doc.document_element().child("body");
  if (!b) b = doc.select_node("//*[local-name()='body']").node();
  return b;
}

// Fails only when the archive or its package cannot be read. A chapter that is absent or
// unreadable is left out of the totals, so a book can succeed with zero chapters.
Result<EpubCount> count_epub(const fs::path& path) {
  auto zip = ZipArchive::open(path);
  if (!zip) return fail(zip.error());
  auto book = read_epub(**zip);
  if (!book) return fail(book.error());
  EpubCount c{book->title, book->author, book->language};
  for (const auto& ch : spine_chapters(*book)) {
    // A navigation document listed in the spine would add its link texts to the word count.
    if (book->nav_path && ch.path == *book->nav_path) continue;
    auto text = (*zip)->read(ch.path);
    if (!text) continue;
    pugi::xml_document doc;
    if (!load_chapter(*text, doc)) continue;
    std::string t = body_text(body_of(doc));
    c.words += count_words(t);
    c.chars += count_chars(t);
    ++c.chapters;
  }
  return c;
}

// Puts every common member in place with a default, so later actions can read them without
// checking. `id` must equal the last part of `root`: the remove action deletes the folder only
// when they match.
Json new_item(const std::string& id, const fs::path& root, const std::string& origin) {
  Json i = Json::object();
  i["id"] = id;
  i["title"] = "";
  i["source_url"] = nullptr;
  i["origin"] = origin;
  i["language"] = "";
  i["words"] = 0;
  i["chars"] = 0;
  i["chapters"] = 1;
  i["added_at"] = now_iso();
  i["bound_at"] = nullptr;
  i["keep_original"] = false;
  i["dropped"] = Json::array();
  i["warnings"] = Json::array();
  i["root"] = root.string();
  return i;
}

// The first heading of an article's HTML, else its first words.
std::string title_from(const std::string& xhtml) {
  pugi::xml_document doc;
  // XML allows one root element, while an article may have several blocks at its top level.
  std::string wrapped = "<div>" + xhtml + "</div>";
  if (load_markup(doc, wrapped)) {
    // The level counts before the position: an h1 far down wins over an h2 at the start. Only the
    // first heading of each level is tried, and one without text passes the turn to the next
    // level.
    for (const char* h : {"h1", "h2", "h3"}) {
      auto n = doc.select_node((std::string(".//") + h).c_str()).node();
      if (n) {
        std::string t = trim(body_text(n));
        if (!t.empty()) return t.substr(0, 160);
      }
    }
    std::string t = trim(body_text(doc.document_element()));
    // `cut` ends at the eighth space. For "a b c d e f g h i" that is index 15, so the title
    // becomes "a b c d e f g h…". Text with fewer than eight spaces is returned whole.
    std::size_t cut = 0, words = 0;
    for (std::size_t i = 0; i < t.size() && words < 8; ++i)
      if (t[i] == ' ') ++words, cut = i;
    if (!t.empty()) return words < 8 ? t : t.substr(0, cut) + "…";
  }
  return "Untitled";
}

// What compose and add-text hand to add_article. An empty title is taken from the text, and an
// empty `source_url` means picture addresses are used as they stand.
struct Article {
  std::string title, author, language, source_url, xhtml;
  bool fetch_pictures = true;
};

// An article's own book: one chapter, its pictures fetched (or markers left where they stood).
Json add_article(Store& s, const Article& a, const std::string& origin, const std::string& file_kind = "") {
  std::string id = new_article_id();
  fs::path root = s.clippings / id;
  // mkdir fails when the folder already exists, so a repeated id stops here and cannot write into
  // another article's folder.
  if (::mkdir(root.c_str(), 0700) != 0) throw PileError(fmt::format("cannot create {}: {}", root.string(), std::strerror(errno)));
  BuiltBook book;
  std::size_t missing = 0, fetched = 0;
  // An article from a private host may load pictures from private hosts; for one with a public
  // address `allow_private` stays false.
  bool private_ok = !a.source_url.empty() && names_private_host(a.source_url);
  // Called for the article's pictures; it returns the new reference, or an empty string for a
  // picture that is not kept. Pictures lie in `images/` and the chapter one folder down, hence the
  // "../" in front of each path.
  auto rewritten = clean_article_html(a.xhtml, [&](const std::string& src, const std::string&) -> std::string {
    if (src.starts_with("data:")) {
      auto comma = src.find(',');
      if (comma == std::string::npos || src.substr(0, comma).find(";base64") == std::string::npos) return "";
      auto bytes = base64_decode_lenient(src.substr(comma + 1));
      // The type comes from the bytes themselves, and the type the data URL declares is not
      // consulted.
      std::string type = sniff_image_type(bytes);
      if (type.empty()) return "";
      // Embedded and downloaded pictures share one counter, so their names p1, p2 and so on cannot
      // collide.
      std::string path = fmt::format("images/p{}.{}", ++fetched, image_extension(type));
      book.assets.push_back(BuiltAsset{path, type, std::move(bytes)});
      return "../" + path;
    }
    // With --no-pictures nothing is downloaded, but embedded data: pictures were already handled
    // above and stay. The skipped ones count as missing and show up in the warning.
    if (!a.fetch_pictures) {
      ++missing;
      return "";
    }
    std::string url = a.source_url.empty() ? src : resolve_web_address(a.source_url, src);
    // These limits hold per picture. The pile's lock is held during the downloads, so another run
    // waits for them all.
    WebLimits lim;
    lim.max_bytes = 16u << 20;
    lim.timeout_s = 20;
    lim.allow_private = private_ok || (a.source_url.empty() && names_private_host(url));
    auto r = url.empty() ? Result<WebReply>(fail("bad address")) : fetch_web(url, lim);
    // An error page may arrive with a body, so both the status and the bytes must be right;
    // anything else counts as missing.
    std::string type = r && r->status < 400 ? sniff_image_type(r->body) : "";
    if (type.empty()) {
      ++missing;
      return "";
    }
    std::string path = fmt::format("images/p{}.{}", ++fetched, image_extension(type));
    book.assets.push_back(BuiltAsset{path, type, std::move(r->body)});
    return "../" + path;
  }, /*mark_dropped=*/true);
  // Pictures alone are enough for an article. With neither words nor pictures the new folder is
  // removed again, and the pile has not been touched yet.
  if (rewritten.words == 0 && rewritten.pictures == 0) {
    std::error_code ec;
    fs::remove_all(root, ec);
    throw PileError("There is no text in that article.");
  }
  // Each picture that did not arrive left its marker where it stood.
  std::string body = rewritten.xhtml;
  book.title = trim(a.title).empty() ? title_from(rewritten.xhtml) : trim(a.title);
  book.author = a.author;
  // "und" is the standard tag for an undetermined language. The pile's item keeps the empty string
  // instead, which action_bind leaves out when it compares languages.
  book.language = a.language.empty() ? "und" : a.language;
  book.chapters.push_back(BuiltChapter{"c001", book.title, body});
  // The book is written before the item is listed, so a failed write leaves no entry without a
  // book.
  if (auto st = write_built_epub(book, root / "source.epub"); !st) {
    std::error_code ec;
    fs::remove_all(root, ec);
    throw PileError(st.error());
  }
  Json item = new_item(id, root, origin);
  item["title"] = book.title;
  // A file's own kind ("markdown" or "text"), so that the pile can name it.
  if (!file_kind.empty()) item["file_kind"] = file_kind;
  item["source_url"] = a.source_url.empty() ? Json(nullptr) : Json(a.source_url);
  item["language"] = a.language;
  item["words"] = rewritten.words;
  item["chars"] = rewritten.chars;
  if (missing) item["warnings"].push_back(fmt::format("{} picture(s) could not be fetched", missing));
  s.items.push_back(item);
  s.save();
  return s.reply(Json{{"added", {{"title", book.title}, {"words", rewritten.words}, {"warnings", item["warnings"]}, {"missing_pictures", missing}}}});
}

// The size is checked before reading, so a file over the cap is not loaded. A file of exactly
// `cap` bytes passes. The cover action uses this for picture bytes too.
std::string read_text_file(const fs::path& p, std::size_t cap) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) throw PileError(fmt::format("That file cannot be read: {}", ec.message()));
  if (size > cap) throw PileError("That file is too large for the pile.");
  auto t = read_file(p);
  if (!t) throw PileError("That file cannot be read.");
  return *t;
}

Json action_add(Store& s, const std::vector<std::string>& pos) {
  if (pos.size() != 1) throw PileError("add takes one EPUB");
  fs::path src = pos[0];
  // Counting comes first because it also proves the EPUB readable: a bad file is refused before
  // any folder is made.
  auto count = count_epub(src);
  if (!count) throw PileError(fmt::format("That EPUB cannot be read: {}", count.error()));
  std::string id = new_article_id();
  fs::path root = s.clippings / id;
  if (::mkdir(root.c_str(), 0700) != 0) throw PileError(fmt::format("cannot create {}: {}", root.string(), std::strerror(errno)));
  if (auto st = copy_file_atomic(src, root / "source.epub"); !st) {
    std::error_code ec;
    fs::remove_all(root, ec);
    throw PileError(st.error());
  }
  Json item = new_item(id, root, "epub");
  item["title"] = count->title.empty() ? src.stem().string() : count->title;
  item["language"] = count->language;
  item["words"] = count->words;
  item["chars"] = count->chars;
  item["chapters"] = count->chapters;
  s.items.push_back(item);
  s.save();
  return s.reply(Json{{"added", {{"title", item["title"]}, {"words", count->words}, {"warnings", Json::array()}}}});
}

// The arguments after the first `from`. The min() keeps the start within the list, so too few
// arguments give an empty list and not an iterator past the end.
std::vector<std::string> ids_of(const std::vector<std::string>& pos, std::size_t from) {
  return {pos.begin() + static_cast<std::ptrdiff_t>(std::min(from, pos.size())), pos.end()};
}

// ---- binding ----

struct BoundChapter {
  std::string body;
};

// An article's chapters moved into the bound book: ids prefixed a<k>_, pictures copied under
// images/a<k>/ with their references rewritten.
void bind_article(BuiltBook& out, const Json& item, std::size_t k) {
  fs::path epub = fs::path(item["root"].get<std::string>()) / "source.epub";
  auto zip = ZipArchive::open(epub);
  if (!zip) throw PileError(fmt::format("{}: {}", item["title"].get<std::string>(), zip.error()));
  auto book = read_epub(**zip);
  if (!book) throw PileError(fmt::format("{}: {}", item["title"].get<std::string>(), book.error()));
  // Articles made here all call their chapter "c001", so the prefix keeps ids apart: for k = 2 the
  // chapter becomes "a002_c001" and its first picture "images/a002_1" plus the extension.
  std::string prefix = fmt::format("a{:03}_", k);
  std::map<std::string, std::string> copied;  // archive path → new package path
  bool first = true;
  for (const auto& ch : spine_chapters(*book)) {
    if (book->nav_path && ch.path == *book->nav_path) continue;
    auto text = (*zip)->read(ch.path);
    if (!text) continue;
    pugi::xml_document doc;
    if (!load_chapter(*text, doc)) continue;
    pugi::xml_node body = body_of(doc);
    if (!body) continue;
    // Keeps the slash: "text/c1.xhtml" gives "text/". Without a slash rfind returns npos, npos + 1
    // wraps to 0, and the folder is empty.
    std::string dir = ch.path.substr(0, ch.path.rfind('/') + 1);
    // The node set is complete before the loop begins, so removing an img does not disturb the
    // iteration.
    for (auto x : body.select_nodes(".//*[local-name()='img']")) {
      auto attr = x.node().attribute("src");
      std::string target = resolve_href(dir, attr.value());
      if (target.empty() || !(*zip)->has(target)) {
        x.node().parent().remove_child(x.node());
        continue;
      }
      // A picture used several times is stored once. It is entered in `copied` only after its
      // bytes proved to be a picture, so the numbers taken from the map's size have no gaps.
      if (!copied.count(target)) {
        auto bytes = (*zip)->read(target);
        std::string type = bytes ? sniff_image_type(*bytes) : "";
        if (type.empty()) {
          x.node().parent().remove_child(x.node());
          continue;
        }
        std::string path = fmt::format("images/{}{}.{}", prefix, copied.size() + 1, image_extension(type));
        out.assets.push_back(BuiltAsset{path, type, std::move(*bytes)});
        copied[target] = path;
      }
      attr.set_value(("../" + copied[target]).c_str());
    }
    std::string inner;
    for (auto c : body.children()) inner += xhtml_string(c);
    // Clean again: the article's own markup may hold what a bound book does not carry.
    auto cleaned = clean_article_html(inner, [](const std::string& src, const std::string&) { return src; });
    BuiltChapter bc;
    bc.id = prefix + ch.sid;
    // Only the first chapter actually bound carries the article's title; the later ones have none.
    // Skipped chapters do not use the title up.
    bc.title = first ? item["title"].get<std::string>() : "";
    bc.body = cleaned.xhtml;
    out.chapters.push_back(std::move(bc));
    first = false;
  }
}

// Checks all ids, builds the book in memory in the order they were given, writes it, and only then
// marks the articles as bound. A failure on the way leaves pile.json as it was.
Json action_bind(Store& s, const std::vector<std::string>& ids, const OptionArgs& opt) {
  if (ids.empty()) throw PileError("There is nothing to bind.");
  std::set<std::string> seen;
  for (const auto& id : ids) {
    s.need(id);
    if (!seen.insert(id).second) throw PileError(fmt::format("Article {} is named twice.", id));
  }
  BuiltBook book;
  book.title = trim(opt.value("--title"));
  if (book.title.empty()) book.title = "Reading pile";
  book.language = trim(opt.value("--language"));
  std::size_t words = 0;
  std::set<std::string> languages;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const Json& item = s.need(ids[k]);
    bind_article(book, item, k + 1);
    // Taken from the pile's record and not counted again; the refresh action brings that record up
    // to date.
    words += item["words"].get<std::size_t>();
    std::string l = item["language"].is_string() ? item["language"].get<std::string>() : "";
    // Only the part before the first hyphen is compared: "en-GB" and "en-US" both count as "en"
    // and the book is "en", while "en" with "de" makes it "und". A --language option overrides
    // this.
    if (!l.empty()) languages.insert(l.substr(0, l.find('-')));
  }
  if (book.language.empty()) book.language = languages.size() == 1 ? *languages.begin() : "und";
  if (book.chapters.empty()) throw PileError("The articles hold no text to bind.");
  if (s.cover.is_string()) {
    // A cover that cannot be read or recognised is left out; the book is bound without it.
    auto bytes = read_file(s.cover.get<std::string>());
    std::string type = bytes ? sniff_image_type(*bytes) : "";
    if (!type.empty()) book.cover = BuiltAsset{"images/cover." + image_extension(type), type, std::move(*bytes)};
  }
  std::error_code ec;
  // The error code is not looked at here, because without the folder the mkdir below fails and
  // reports it.
  fs::create_directories(s.bound, ec);
  std::string id = new_article_id();
  fs::path root = s.bound / id;
  if (::mkdir(root.c_str(), 0700) != 0) throw PileError(fmt::format("cannot create {}: {}", root.string(), std::strerror(errno)));
  fs::path epub = root / "source.epub";
  if (auto st = write_built_epub(book, epub); !st) {
    fs::remove_all(root, ec);
    throw PileError(st.error());
  }
  std::string when = now_iso();
  for (const auto& i : ids) s.need(i)["bound_at"] = when;
  s.save();
  // `chapters` is the number of articles bound, however many chapters each of them holds.
  return s.reply(Json{{"epub_path", epub.string()}, {"title", book.title}, {"chapters", ids.size()}, {"words", words},
                      {"preview_root", root.string()}});
}

}  // namespace

// Runs one action and returns its reply. Apart from render, the actions work on a Store loaded
// under the lock, and those that change it save before they reply.
Json pile_command(const std::vector<std::string>& raw) {
  if (raw.empty()) throw std::runtime_error("pile takes an action");
  const std::string action = raw[0];
  auto opt = parse_option_args({raw.begin() + 1, raw.end()}, {"--title", "--language", "--author", "--source-url"}, {"--no-pictures"});
  const auto& pos = opt.positional;
  try {
    // Rendering needs neither the library nor the lock, so it comes before both and does not wait
    // for another run.
    if (action == "render") {
      if (pos.size() != 1) throw PileError("render takes one file");
      return Json{{"ok", true}, {"html", render_markdown(read_text_file(pos[0], 8u << 20))}};
    }
    Store s = open_store();
    // Loading must follow the lock: a pile read earlier could miss what another run saved in the
    // meantime, and the next save would undo it.
    Lock lock(s.clippings / ".pile.lock");
    s.load();
    if (action == "list") return s.reply();
    if (action == "add") return action_add(s, pos);
    if (action == "add-text" || action == "compose") {
      if (pos.size() != 1) throw PileError(action + " takes one file");
      fs::path file = pos[0];
      std::string text = read_text_file(file, 16u << 20);
      Article a;
      a.fetch_pictures = !opt.flags.count("--no-pictures");
      // compose takes the file as HTML already, while add-text renders it first. Only compose
      // reads --author and --source-url.
      if (action == "compose") {
        a.xhtml = text;
        a.title = opt.value("--title");
        a.language = trim(opt.value("--language"));
        a.author = trim(opt.value("--author"));
        a.source_url = trim(opt.value("--source-url"));
        return add_article(s, a, "paste");
      }
      std::string ext = file.extension().string();
      // tolower is undefined for negative values, which a plain char may hold; hence the unsigned
      // char. Lowering lets ".TXT" count as ".txt".
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      a.xhtml = ext == ".txt" ? render_plain_text(text) : render_markdown(text);
      a.title = opt.value("--title");
      // Plain text falls back to its file name. Markdown keeps the empty title, so add_article
      // takes one from its headings or first words.
      if (trim(a.title).empty() && ext == ".txt") a.title = file.stem().string();
      a.language = trim(opt.value("--language"));
      return add_article(s, a, "text", ext == ".txt" ? "text" : "markdown");
    }
    if (action == "keep") {
      if (pos.empty() || (pos[0] != "on" && pos[0] != "off")) throw PileError("keep takes on or off, then ids");
      // An unknown id throws before the save, so the file on disk keeps all its earlier marks.
      for (const auto& id : ids_of(pos, 1)) s.need(id)["keep_original"] = pos[0] == "on";
      s.save();
      return s.reply();
    }
    if (action == "order") {
      std::vector<std::string> want(pos.begin(), pos.end());
      std::set<std::string> a(want.begin(), want.end()), b;
      for (auto& i : s.items) b.insert(i["id"].get<std::string>());
      // Comparing the sets alone would let a repeated id through: for a pile of a and b, "a a b"
      // gives equal sets but three names against two articles.
      if (a != b || want.size() != s.items.size()) throw PileError("The new order must name every article once.");
      // Built apart from `s.items`, since need() still searches the old array while the new one
      // grows.
      Json next = Json::array();
      for (const auto& id : want) next.push_back(s.need(id));
      s.items = next;
      s.save();
      return s.reply();
    }
    if (action == "rename") {
      if (pos.size() != 1) throw PileError("rename takes one id");
      std::string t = trim(opt.value("--title"));
      if (t.empty()) throw PileError("An article needs a name.");
      s.need(pos[0])["title"] = t;
      s.save();
      return s.reply();
    }
    if (action == "remove") {
      for (const auto& id : pos) {
        Json& item = s.need(id);
        fs::path root = item["root"].get<std::string>();
        std::error_code ec;
        // Only a folder of ours, directly inside clippings.
        if (root.parent_path() == s.clippings && root.filename() == id) fs::remove_all(root, ec);
      }
      // The list is filtered only after the loop, so an id named twice is still found the second
      // time.
      Json next = Json::array();
      std::set<std::string> gone(pos.begin(), pos.end());
      for (auto& i : s.items)
        if (!gone.count(i["id"].get<std::string>())) next.push_back(i);
      s.items = next;
      s.save();
      return s.reply();
    }
    if (action == "refresh") {
      if (pos.size() != 1) throw PileError("refresh takes one id");
      // Counts again from the article's current `source.epub`; its title and language stay as they
      // are.
      Json& item = s.need(pos[0]);
      auto c = count_epub(fs::path(item["root"].get<std::string>()) / "source.epub");
      if (!c) throw PileError(c.error());
      item["words"] = c->words;
      item["chars"] = c->chars;
      item["chapters"] = c->chapters;
      s.save();
      return s.reply();
    }
    if (action == "cover") {
      if (pos.size() != 1) throw PileError("cover takes one picture");
      std::string bytes = read_text_file(pos[0], 16u << 20);
      std::string type = sniff_image_type(bytes);
      if (type.empty() || type == "image/svg+xml") throw PileError("That file is not a picture Orvik can use as a cover.");
      fs::path dest = s.clippings / ("cover." + image_extension(type));
      // The extension follows the type, so a new PNG does not overwrite an old JPEG cover; the old
      // file has to be deleted by itself. With the same name the write replaces it.
      if (s.cover.is_string() && s.cover.get<std::string>() != dest.string()) {
        std::error_code ec;
        fs::remove(s.cover.get<std::string>(), ec);
      }
      if (auto st = write_text_atomic(dest, bytes); !st) throw PileError(st.error());
      s.cover = dest.string();
      s.save();
      return s.reply();
    }
    if (action == "uncover") {
      if (s.cover.is_string()) {
        // The error code keeps a failed delete from throwing, so the cover is cleared from the
        // pile in any case.
        std::error_code ec;
        fs::remove(s.cover.get<std::string>(), ec);
      }
      s.cover = nullptr;
      s.save();
      return s.reply();
    }
    if (action == "bind") return action_bind(s, pos, opt);
    return Json{{"ok", false}, {"error", fmt::format("unknown pile action {}", action)}};
  } catch (const PileError& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace orvik::engine
