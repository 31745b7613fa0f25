// `edit-source --epub-id <id> --root <root> <ops file>`: applies Proof & Fix's corrections, in
// order, to the book's source.epub and answers the whole book as it then stands. A correction that
// names a block that is not there (or cannot be done) is refused and counted; the others still
// apply.
#include <fmt/format.h>

#include "common/utf8.hpp"
#include "epub.hpp"
#include "oneshot/args.hpp"
#include "oneshot/block_edits.hpp"
#include "oneshot/proof.hpp"
#include "oneshot/source_book.hpp"
#include "oneshot/text.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

// Thrown to turn down a single correction. The loop in edit_source_command catches it, counts it
// and moves on to the next one.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string str_of(const Json& op, const char* key) {
  if (!op.contains(key) || !op[key].is_string()) throw Refused(fmt::format("the correction has no {}", key));
  return op[key].get<std::string>();
}

// Tells apart blocks with the same text; a correction that gives no occurrence means 0.
std::int64_t occurrence_of(const Json& op) {
  if (op.contains("occurrence") && op["occurrence"].is_number_integer()) return op["occurrence"].get<std::int64_t>();
  return 0;
}

// The reference points into b.chapters, so it must not be used once chapters have been joined, cut
// or reloaded.
SourceChapter& chapter_of(SourceBook& b, const Json& op) {
  std::size_t i = chapter_index(b, str_of(op, "chapter_id"));
  if (i >= b.chapters.size()) throw Refused("That chapter is no longer in the book.");
  return b.chapters[i];
}

// The block is looked up by the text the page last showed, not by position, so a correction made
// against an outdated page is refused rather than applied to a different paragraph.
pugi::xml_node block_of(SourceChapter& c, const Json& op) {
  auto n = find_block(*c.doc, str_of(op, "was"), occurrence_of(op));
  if (!n) throw Refused("That paragraph has changed since it was shown; nothing was done to it.");
  return n;
}

// UTF-16 length of a UTF-8 text (the page counts offsets that way).
std::size_t utf16_len(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    // Characters of four UTF-8 bytes take two UTF-16 units, the others one: "é" adds 1 and an
    // emoji adds 2.
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// The byte position of UTF-16 unit `units` in a UTF-8 text.
std::size_t byte_at(std::string_view s, std::size_t units) {
  std::size_t n = 0, i = 0;
  while (i < s.size() && n < units) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A whole character is stepped over at a time, so an offset that falls inside a surrogate pair
    // ends up after the character: for an emoji followed by "b", unit 1 gives byte 4.
    n += c >= 0xF0 ? 2 : 1;
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// Breaks a block in two at UTF-16 unit `offset` of its trimmed text.
void split_at(pugi::xml_node block, std::size_t offset) {
  std::string full = node_text(block);
  std::string_view trimmed = trim_unicode(full);
  // `trimmed` is a view into `full`, so the distance between their data pointers is the leading
  // blank in bytes. Adding it turns an offset in the trimmed text into one in the untrimmed text
  // nodes.
  std::size_t lead = utf16_len(std::string_view(full).substr(0, static_cast<std::size_t>(trimmed.data() - full.data())));
  // A break at either end would leave one of the halves without text.
  if (offset == 0 || offset >= utf16_len(trimmed)) throw Refused("Put the caret inside the paragraph to break it.");
  std::size_t target = lead + offset;
  std::vector<pugi::xml_node> texts;
  text_nodes(block, texts);
  pugi::xml_node t;
  std::size_t pos = 0;
  for (auto n : texts) {
    std::size_t len = utf16_len(n.value());
    if (target < len || (target == len && &n == &texts.back())) {
      t = n;
      pos = byte_at(n.value(), target);
      break;
    }
    // `target` becomes relative to the next text node. With nodes "Hello " and "world", a target
    // of 8 passes the first node as 2 and falls before the "r" of the second.
    target -= len;
  }
  if (!t) throw Refused("Put the caret inside the paragraph to break it.");
  pugi::xml_node second = block.parent().insert_child_after(block.name(), block);
  copy_attributes(second, block);
  // The inline elements between the block and the split text node, turned round to run from the
  // outermost inwards. They are rebuilt in the new block so that bold or linked text stays so on
  // both sides of the break.
  std::vector<pugi::xml_node> chain;
  for (pugi::xml_node n = t.parent(); n != block; n = n.parent()) chain.push_back(n);
  std::reverse(chain.begin(), chain.end());
  // dst[0] is the new block and dst[k] the copy of chain[k-1]; the loop that moves the siblings
  // depends on this pairing.
  std::vector<pugi::xml_node> dst{second};
  for (auto& e : chain) {
    auto m = dst.back().append_child(e.name());
    copy_attributes(m, e);
    dst.push_back(m);
  }
  // Copied first, because set_value below replaces the text that t.value() points to.
  std::string value = t.value();
  t.set_value(value.substr(0, pos).c_str());
  // The tail goes in before the siblings are moved, so that they are appended after it in reading
  // order.
  dst.back().append_child(pugi::node_pcdata).set_value(value.substr(pos).c_str());
  pugi::xml_node child = t;
  // Works outwards from the text node, moving what follows `child` at each level into the copy of
  // that level. Breaking `<p>one <b>two three</b> four</p>` at offset 8 leaves `one <b>two </b>`
  // and gives the new block `<b>three</b> four`.
  for (std::size_t level = chain.size();; --level) {
    pugi::xml_node d = dst[level];
    for (pugi::xml_node n = child.next_sibling(); n;) {
      // Fetched before the move, because afterwards the node's next sibling is looked up under its
      // new parent.
      pugi::xml_node next = n.next_sibling();
      d.append_move(n);
      n = next;
    }
    if (level == 0) break;
    child = chain[level - 1];
  }
}

// Where a break without an offset goes: the sentence end nearest the middle, else the blank
// nearest it.
std::size_t middle_break(const std::string& text) {
  // Offsets are in UTF-16 units, as split_at expects. Zero can stand for "none yet" because a
  // blank at the very start is not considered, which makes the smallest candidate 2.
  std::size_t mid = utf16_len(text) / 2, best = 0, best_blank = 0;
  auto dist = [&](std::size_t x) { return x > mid ? x - mid : mid - x; };
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    if (c == ' ' && units > 0) {
      if (i > 0 && (text[i - 1] == '.' || text[i - 1] == '!' || text[i - 1] == '?') && (!best || dist(units + 1) < dist(best)))
        best = units + 1;
      if (!best_blank || dist(units + 1) < dist(best_blank)) best_blank = units + 1;
    }
    units += c >= 0xF0 ? 2 : 1;
  }
  // A sentence end wins even when a blank is closer. "Hi. You are here." has its middle at 8 and a
  // blank ending there, yet the result is 4. Text without a usable blank gives 0, which split_at
  // refuses.
  return best ? best : best_blank;
}

std::string unique_manifest_id(const SourceBook& b, const std::string& base) {
  for (int n = 2;; ++n) {
    std::string id = fmt::format("{}-{}", base, n);
    // Both places are searched, since a chapter cut earlier in the same run has an id that the
    // book as read need not list.
    bool used = std::any_of(b.chapters.begin(), b.chapters.end(), [&](auto& c) { return c.manifest_id == id; }) ||
                b.book.item(id) != nullptr;
    if (!used) return id;
  }
}

std::string unique_path(const SourceBook& b, const std::string& folder, const std::string& stem) {
  for (int n = 2;; ++n) {
    std::string p = fmt::format("{}{}-{}.xhtml", folder, stem, n);
    // Paths added in this run are not in the opened archive, so they are checked separately.
    if (!b.zip->has(p) && !b.added.count(p)) return p;
  }
}

// Compares the chapters' order, ids and serialized documents, not the EPUB files, so a difference
// elsewhere in the archive does not show here.
bool same_text(const SourceBook& a, const SourceBook& b) {
  if (a.chapters.size() != b.chapters.size()) return false;
  for (std::size_t i = 0; i < a.chapters.size(); ++i)
    if (a.chapters[i].sid != b.chapters[i].sid ||
        serialize_document(*a.chapters[i].doc) != serialize_document(*b.chapters[i].doc))
      return false;
  return true;
}

}  // namespace

Json edit_source_command(const std::vector<std::string>& args) {
  NamedArgs a = named_args(args, {"--epub-id", "--root"});
  if (a.positional.size() != 1) throw std::runtime_error("usage: edit-source --epub-id <id> --root <folder> <ops file>");
  auto dir = proof_folder(a.named["--epub-id"], a.named["--root"]);
  if (!dir) return Json{{"ok", false}, {"error", dir.error()}};
  Json input = read_json_argument(a.positional[0]);
  if (!input.is_object() || !input.contains("ops") || !input["ops"].is_array())
    return Json{{"ok", false}, {"error", "The corrections are not a list."}};

  ProofLock lock(*dir);
  fs::path source = *dir / "source.epub";
  fs::path original = *dir / "proof" / "original.epub";
  auto loaded = load_source_book(source);
  if (!loaded) return Json{{"ok", false}, {"error", loaded.error()}};
  SourceBook b = std::move(*loaded);
  // True while `b` holds corrections that source.epub does not have yet.
  bool changed = false;
  std::int64_t failed = 0;
  Json detail = Json::array();

  for (const Json& op : input["ops"]) {
    try {
      if (!op.is_object()) throw Refused("A correction is not an object.");
      std::string kind = str_of(op, "op");
      if (kind == "revert_all" || kind == "undo_structure") {
        fs::path from = kind == "revert_all" ? original : *dir / "proof" / "before_structure.epub";
        std::error_code ec;
        if (!fs::is_regular_file(from, ec)) {
          if (kind == "revert_all") continue;  // never changed: already as imported
          throw Refused("There is no structure pass to undo.");
        }
        // Corrections held in memory go to disk before the copy replaces the file; if that save
        // fails, the command ends with nothing copied.
        if (changed)
          if (auto st = save_source_book(b, source); !st) return Json{{"ok", false}, {"error", st.error()}};
        if (auto st = copy_file_atomic(from, source); !st) return Json{{"ok", false}, {"error", st.error()}};
        // The snapshot is used up by the undo, so a second undo_structure with no new structure
        // pass in between is refused.
        if (kind == "undo_structure") fs::remove(from, ec);
        auto again = load_source_book(source);
        if (!again) return Json{{"ok", false}, {"error", again.error()}};
        // The documents in memory predate the copy, so the book is read again. Later corrections
        // then apply to the restored text, and `changed` drops back to false because memory and
        // disk agree.
        b = std::move(*again);
        changed = false;
        continue;
      }
      // Comes before the first correction since the last load, so that revert_all has an original
      // to go back to before source.epub is overwritten.
      if (!changed)
        if (auto st = keep_original(*dir); !st) return Json{{"ok", false}, {"error", st.error()}};
      SourceChapter& c = chapter_of(b, op);
      // Set before the change: the chapter joins and cuts below replace `c` itself.
      c.changed = true;
      if (kind == "set_block") {
        auto n = block_of(c, op);
        if (!set_inner_html(n, str_of(op, "html"))) throw Refused("That paragraph's new text could not be read.");
      } else if (kind == "split_block") {
        auto n = block_of(c, op);
        // A negative offset becomes 0, which split_at refuses instead of seeing it wrap into a
        // huge number.
        std::size_t offset = op.contains("offset") && op["offset"].is_number_integer()
                                 ? static_cast<std::size_t>(std::max<std::int64_t>(0, op["offset"].get<std::int64_t>()))
                                 : middle_break(block_was(n));
        split_at(n, offset);
      } else if (kind == "merge_block") {
        auto n = block_of(c, op);
        auto blocks = edit_blocks(body_of(*c.doc));
        auto it = std::find(blocks.begin(), blocks.end(), n);
        if (it == blocks.end() || it + 1 == blocks.end()) throw Refused("There is no paragraph after this one to join.");
        merge_into(n, *(it + 1));
      } else if (kind == "delete_block") {
        remove_pruned(block_of(c, op));
      } else if (kind == "insert_block") {
        auto n = block_of(c, op);
        std::string tag = str_of(op, "tag");
        // The tag is used directly as an element name, so it is limited to lower-case ASCII
        // letters and digits: "h2" passes, "P" and "svg:p" do not.
        bool plain = !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char ch) {
          return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
        });
        if (!plain) throw Refused("That paragraph's element name is not allowed.");
        auto fresh = str_of(op, "where") == "before" ? n.parent().insert_child_before(tag.c_str(), n)
                                                     : n.parent().insert_child_after(tag.c_str(), n);
        if (!set_inner_html(fresh, str_of(op, "html"))) {
          n.parent().remove_child(fresh);
          throw Refused("That paragraph's text could not be read.");
        }
      } else if (kind == "set_kind") {
        set_kind(block_of(c, op), str_of(op, "kind"));
      } else if (kind == "rename_chapter") {
        std::string title(trim_unicode(str_of(op, "title")));
        if (title.empty()) throw Refused("A chapter needs a name.");
        set_chapter_name(c, title);
        // The contents list names the chapter too.
        b.contents_changed = true;
      } else if (kind == "split_chapter") {
        auto n = block_of(c, op);
        std::string title(trim_unicode(str_of(op, "title")));
        if (title.empty()) throw Refused("A chapter needs a name.");
        auto blocks = edit_blocks(body_of(*c.doc));
        // Blank blocks at the top are passed over, so a cut at the first block with text is
        // refused; it would leave the earlier chapter with nothing to read.
        auto first = std::find_if(blocks.begin(), blocks.end(), [](auto& x) { return !block_was(x).empty(); });
        if (first != blocks.end() && *first == n) throw Refused("This paragraph already starts its chapter.");
        std::size_t index = chapter_index(b, c.sid);
        // Copied out of `c` because cut_chapter replaces the chapter that `c` refers to while the
        // callback still needs these values.
        std::string folder = folder_of(c.path), own_id = c.manifest_id, own_path = c.path;
        std::string new_id = unique_manifest_id(b, own_id);
        std::string new_path = unique_path(b, folder, fs::path(own_path).stem().string());
        if (!cut_chapter(b, index, {n}, true, {title}, [&](std::size_t k) {
              // The first part keeps the old id and path, so existing references to the chapter
              // still lead to its beginning; the new part gets the fresh pair.
              return k == 0 ? std::pair{own_id, own_path} : std::pair{new_id, new_path};
            }))
          throw Refused("A new chapter cannot start at this paragraph.");
      } else if (kind == "merge_chapter") {
        std::size_t index = chapter_index(b, c.sid);
        std::size_t prev = chapter_index(b, str_of(op, "previous_id"));
        // Index 0 is ruled out first, as index - 1 would wrap around. The page must also name the
        // previous chapter correctly, which catches an outdated chapter order.
        if (index == 0 || prev != index - 1) throw Refused("That chapter is not the one before it.");
        join_chapter_into_previous(b, index);
      } else {
        throw Refused(fmt::format("unknown correction {}", kind));
      }
      changed = true;
    } catch (const std::invalid_argument& e) {
      // An invalid_argument thrown by a helper counts as a refusal as well. Other exceptions are
      // not caught here and end the whole command.
      ++failed;
      detail.push_back(e.what());
    } catch (const Refused& e) {
      ++failed;
      detail.push_back(e.what());
    }
  }
  // The corrections since the last load or restore are saved together here, so an early return on
  // an error before this point leaves them unwritten.
  if (changed)
    if (auto st = save_source_book(b, source); !st) return Json{{"ok", false}, {"error", st.error()}};
  if (auto st = sync_source_copies(b, *dir); !st) return Json{{"ok", false}, {"error", st.error()}};

  // With no kept original the book has not been changed and counts as reverted. An original that
  // cannot be loaded gives false.
  bool reverted = true;
  std::error_code ec;
  if (fs::is_regular_file(original, ec)) {
    auto orig = load_source_book(original);
    reverted = orig && same_text(*orig, b);
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["chapters"] = chapter_records(b);
  reply["dismissed"] = read_dismissed(*dir);
  reply["reverted"] = reverted;
  // The reply stays ok even if corrections were refused; the caller has to look at this count and
  // the messages beside it.
  reply["edit_failed"] = failed;
  reply["edit_detail"] = std::move(detail);
  return reply;
}

}  // namespace orvik::engine
