// One-shot mode: the table of sub-commands (name to handler) and the frame that runs one of them.
// Each sub-command lives in its own file beside this one (`<sub-command>.cpp`) and is listed in
// the table here (a list, not self-registration: the engine is a static library, whose unreferenced
// objects the linker drops).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "engine.hpp"
#include "oneshot/assess.hpp"
#include "oneshot/compare_commands.hpp"
#include "oneshot/glossary_commands.hpp"
#include "oneshot/polish_checks.hpp"
#include "oneshot/import_commands.hpp"
#include "oneshot/proof.hpp"

namespace orvik::engine {

namespace {
// convert-pdf is read by `orvik-sidecar-pdf` beside this executable, the only one that loads the
// PDF libraries: the process becomes it, with the same arguments and standard streams.
Json hand_over_to_pdf_reader(const std::vector<std::string>& args) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Json{{"ok", false}, {"error", fmt::format("the PDF reader cannot be found: {}", ec.message())}};
  std::string helper = (self.parent_path() / "orvik-sidecar-pdf").string();
  std::vector<std::string> argv = {helper, "convert-pdf"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(helper.c_str(), ptrs.data());
  return Json{{"ok", false}, {"error", fmt::format("the PDF reader {} cannot be started: {}", helper, std::strerror(errno))}};
}
}  // namespace

std::map<std::string, SubCommand>& sub_commands() {
  static std::map<std::string, SubCommand> table{
      {"assess", assess_command},
      {"convert-pdf", hand_over_to_pdf_reader},
      {"kepub", kepub_command},
      {"calibre-list", calibre_list_command},
      {"calibre-book", calibre_book_command},
      {"fetch-article", fetch_article_command},
      {"pile", pile_command},
      {"compare-source", compare_source_command},
      {"edit-source", edit_source_command},
      {"proof-flags", proof_flags_command},
      {"export-source", export_source_command},
      {"structure-pass", structure_pass_command},
      {"detect-chapters", detect_chapters_command},
      {"resplit", resplit_command},
      {"compare", compare_command},
      {"save-chapter-edits", save_chapter_edits_command},
      {"save-book-edits", save_book_edits_command},
      {"clear-book-edits", clear_book_edits_command},
      {"paragraph-action", paragraph_action_command},
      {"export-bilingual", export_bilingual_command},
      {"rebuild-epub", rebuild_epub_command},
      {"save-glossary", save_glossary_command},
      {"count-occurrences", count_occurrences_command},
      {"audit-glossary-names", audit_glossary_names_command},
      {"assess-polish", assess_polish_command},
      {"count-edits", count_edits_command},
  };
  return table;
}

void write_progress(const std::string& phase, std::int64_t done, std::int64_t total) {
  std::string line = "ORVIK-PROGRESS " + to_compact(Json{{"phase", phase}, {"done", done}, {"total", total}}) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

int run_one_shot(int argc, char** argv) {
  std::string sub = argc > 1 ? argv[1] : "";
  std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  Json reply;
  int code = 0;
  auto it = sub_commands().find(sub);
  if (it == sub_commands().end()) {
    reply = {{"ok", false}, {"error", fmt::format("unknown sub-command {}", sub)}};
    code = 2;
  } else {
    try {
      reply = it->second(args);
    } catch (const std::exception& e) {
      reply = {{"ok", false}, {"error", e.what()}};
      code = 1;
    }
  }
  std::string out = to_compact(reply) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return code;
}

}  // namespace orvik::engine
