// libFuzzer target over the chapter markup reader: the bytes are a chapter file, read as XHTML or,
// failing that, as HTML. Every text unit is read back in each form the engine uses, replaced by its
// own markup, and the chapter written out; what the engine writes must read again as XHTML (it
// goes into the finished book), before and after the units are put back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "blocks.hpp"

using orvik::engine::Chapter;

namespace {

void must_read_again(const std::string& written, const char* when) {
  if (Chapter::parse(written)) return;
  std::fprintf(stderr, "the chapter written %s does not read again as XHTML:\n%s\n", when, written.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto r = Chapter::read(text);
  if (!r.doc) return 0;
  Chapter& ch = *r.doc;
  (void)ch.label();
  (void)ch.declared_language();
  for (std::size_t i = 0; i < ch.block_count(); ++i) {
    (void)ch.block_text(i);
    (void)ch.block_text_with_code(i);
    (void)ch.block_plain(i);
    (void)ch.block_label_markup(i);
    (void)ch.block_container(i);
  }
  must_read_again(ch.serialize(), "as read");
  for (std::size_t i = 0; i < ch.block_count(); ++i) (void)ch.set_block_inner(i, ch.block_inner(i));
  must_read_again(ch.serialize(), "with its units put back");
  return 0;
}
