/*
 * Picks progress records out of standard-error text. Each line is trimmed and tested for the
 * prefix, and what follows is parsed as JSON into a phase and two counts; a line failing any step
 * is dropped without an error.
 */
#include "sidecar/progress.hpp"

#include "common/utf8.hpp"

namespace orvik::sidecar {

namespace {

std::optional<PdfConvertProgress> read_progress(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return std::nullopt;
  // These point into `j`, so the values must be copied out before it goes. One left null, by a
  // missing key or a bare JSON value, rejects the record.
  const Json *phase = nullptr, *done = nullptr, *total = nullptr;
  if (j->is_array()) {
    if (j->size() != 3) return std::nullopt;
    phase = &(*j)[0];
    done = &(*j)[1];
    total = &(*j)[2];
  } else if (j->is_object()) {
    auto f = [&](const char* k) -> const Json* {
      auto it = j->find(k);
      return it == j->end() ? nullptr : &*it;
    };
    phase = f("phase");
    done = f("done");
    total = f("total");
  }
  if (!phase || !done || !total) return std::nullopt;
  auto p = json_str(*phase);
  auto d = json_i64(*done);
  auto t = json_i64(*total);
  if (!p || !d || !t) return std::nullopt;
  return PdfConvertProgress{*p, *d, *t};
}

}  // namespace

std::vector<PdfConvertProgress> collect_progress_lines(std::string_view chunk) {
  std::vector<PdfConvertProgress> out;
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    std::string_view line = chunk.substr(0, nl);
    // The last line counts even without a line feed.
    chunk = nl == std::string_view::npos ? std::string_view{} : chunk.substr(nl + 1);
    std::string_view t = trim_unicode(line);
    if (t.size() < kProgressPrefix.size() || !t.starts_with(kProgressPrefix)) continue;
    if (auto rec = read_progress(t.substr(kProgressPrefix.size()))) out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace orvik::sidecar
