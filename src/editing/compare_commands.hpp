#pragma once
// Compare & Edit's commands: each checks what the page sent, stages a JSON input where it has one,
// runs the engine once and answers the engine's reply unchanged (`ok` false is a success too).
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sidecar/oneshot.hpp"

namespace orvik::dispatch {
class CommandTable;
}

namespace orvik::editing {

void register_compare_commands(dispatch::CommandTable& t);

// The checks and engine arguments, without running anything (tests read them).
// `summary`: the chapters without their XHTML, with their figures; `chapter_ids`: only those
// chapters (all when empty); `texts`: the chapters without their XHTML, with each version's block
// texts.
Result<sidecar::OneShot> comparison_run(const std::string& epub_id, bool summary = false,
                                        const std::vector<std::string>& chapter_ids = {}, bool texts = false);
Result<sidecar::OneShot> clear_edits_run(const std::string& epub_id, const std::string& pass);
// `bilingual_order` only reaches the engine with `bilingual` true and one of the two known values.
Result<sidecar::OneShot> rebuild_run(const std::string& epub_id, const std::string& pass, const std::string& out_path,
                                     bool bilingual, const std::optional<std::string>& bilingual_order);

// A JSON argument staged as `<temp>/orvik-<kind>-<uuid>.json`, byte for byte; removed when this
// goes out of scope.
class StagedInput {
 public:
  static Result<StagedInput> write(const std::string& kind, const std::string& text, const char* failure);
  StagedInput(StagedInput&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  StagedInput(const StagedInput&) = delete;
  StagedInput& operator=(const StagedInput&) = delete;
  StagedInput& operator=(StagedInput&&) = delete;
  ~StagedInput();
  std::string arg() const;

 private:
  explicit StagedInput(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace orvik::editing
