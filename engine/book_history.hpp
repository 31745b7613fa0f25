#pragma once
// What a book folder remembers of the runs that worked on it, as the assessment reports it for a
// book that comes back to the Translate setup: the chapter choice of its latest run, and what
// became of each chapter (translated, left out, failed, kept in the source language).
//
// Files of the book folder read here:
//   chapter_choice.json        the latest run's choice (written by the runs, see runs/history.cpp)
//   translation_state.json(l)  which run translated which chapter, and how many of its
//                              paragraphs never came back (`kept_blocks`)
//   chapters/translated.gz     the translated chapters
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::engine {

// The id the library gives a book file (the name of its folder): 12 hexadecimal characters of the
// BLAKE2b hash of its bytes.
std::string library_book_id(const std::string& bytes);

// The chapter choice of the book's latest run: what the page sent (`overrides`: chapter id →
// translate or not, only the departures from the defaults; `retranslate`: chapters to translate
// again) and what the run made of it (`left_out`: the chapters with text it did not translate).
struct ChapterChoice {
  std::string job_id;
  std::string job_kind;  // "translate", or "glossary" for a glossary-only run
  std::string target;
  Json overrides = Json::object();
  std::vector<std::string> retranslate;
  std::vector<std::string> left_out;
};

std::optional<ChapterChoice> read_chapter_choice(const std::filesystem::path& book_dir);
Status write_chapter_choice(const std::filesystem::path& book_dir, const ChapterChoice& choice);

// One chapter of the book as the assessment read it from the source.
struct HistoryChapter {
  std::string sid;
  std::string path;
  bool parsed = false;
  bool default_skip = false;
  // The texts of its blocks in document order (the document title left out), whitespace-only
  // blocks included, so that they line up with the translated chapter's blocks.
  std::vector<std::string> texts;
};

// What became of one chapter, in the assessment's words: `prior_state` is "missing",
// "unchanged_selected", "unchanged_skipped", "unchanged_unknown", "no_text", "unknown", "gaps" or
// "translated"; the block counts are set where the translation could be compared with the source.
struct ChapterPast {
  std::string prior_state;
  std::optional<std::uint64_t> unchanged_blocks, total_blocks;
};

struct BookHistory {
  // A run translated chapters of this book before: only then do chapters have a state.
  bool translated_before = false;
  // The latest run's overrides, for the chapter picker to start from (an object, maybe empty).
  Json chapter_overrides = Json::object();
  // Chapters the latest run was asked to translate again and did not get to.
  std::vector<std::string> retranslate_pending;
  // One per chapter given, in the same order; empty unless `translated_before`.
  std::vector<ChapterPast> chapters;
};

// The history of the book in `book_dir` (a library book folder) for its chapters as read now.
BookHistory book_history(const std::filesystem::path& book_dir, const std::vector<HistoryChapter>& chapters);

}  // namespace orvik::engine
