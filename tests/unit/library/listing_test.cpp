/*
 * Checks the library listing, which joins each book folder's files with its rows in state.db into
 * one flat record per book. Most tests write a folder, fill job_state and batch_state with plain
 * SQL, and read the result through list() or only_entry(). The database path also fixes the
 * library root, as the books lie beside it. Several tests change a file or row and list again,
 * expecting the change to show. Later tests use read_library, which returns a problem text next to
 * the entries, and a forked child that gives up its rights.
 */
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "library/listing.hpp"
#include "library_fixture.hpp"
#include "support/db_fixture.hpp"

using namespace orvik;
using namespace orvik::library;
namespace fs = std::filesystem;

namespace {

constexpr const char* kId = "0123456789ab";

// Notes a failure but still returns an empty array, so a caller never reads an absent value.
// EXPECT is needed here because ASSERT works only in functions that return void.
Json list(const test::Library& lib) {
  auto r = build_library(lib.db());
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : Json::array();
}

// For tests with a single book. An empty list has already been noted as a failure and gives a null
// Json, so nothing is read past the end.
Json only_entry(const test::Library& lib) {
  Json l = list(lib);
  EXPECT_EQ(l.size(), 1u) << l.dump();
  return l.empty() ? Json() : l[0];
}

}  // namespace

TEST(Listing, WithoutStateDbEveryBookFolderIsADraftAndOddFoldersAreLeftOut) {
  test::Library lib;
  lib.add_book(kId, R"({"title":"Book","author":"A","language":"en","uploaded_at":"2026-01-02T03:04:05Z"})");
  // The presence of meta.json makes the folder a book, not its content: the broken file still
  // gives a record, with a null title.
  lib.add_book("ffffffffffff", "{not json");
  fs::create_directories(lib.book("aaaaaaaaaaaa"));            // no meta.json
  test::write_text(lib.root() / "Notes" / "meta.json", "{}");  // not a book id
  // Twelve hex digits but in upper case, so the name fails the id rule although meta.json is
  // there.
  test::write_text(lib.root() / "ABCDEF012345" / "meta.json", "{}");
  Json l = list(lib);
  ASSERT_EQ(l.size(), 2u) << l.dump();
  for (const auto& e : l) {
    EXPECT_EQ(e["status"], "draft");
    EXPECT_EQ(e["recoverable"], false);
    EXPECT_EQ(e["updated_at"], 0.0);
    for (const char* k : {"target_language", "error", "provider", "model", "output_path", "continue_kind"})
      EXPECT_TRUE(e[k].is_null()) << k;
    // Fixes the width of a record. A new field has to change this number and the one in the
    // columns test.
    EXPECT_EQ(e.size(), 39u);
  }
  // Declared field order, every field present.
  auto it = l[0].begin();
  EXPECT_EQ(it.key(), "epub_id");
  EXPECT_EQ((--l[0].end()).key(), "translate_mode");
  // Both drafts have the same updated_at of 0, so the broken one is looked up by its id and not by
  // its place.
  const Json& broken = l[0]["epub_id"] == "ffffffffffff" ? l[0] : l[1];
  EXPECT_TRUE(broken["title"].is_null());
}

TEST(Listing, MissingRootOrNoParentGivesAnEmptyList) {
  auto r = build_library("/nonexistent-orvik-root/state.db");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto none = build_library("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The status word from the book's batch row and newest job row.
TEST(Listing, StatusWords) {
  // When both rows exist, neither table always wins. A submitted batch outweighs a failed job, but
  // a running job outweighs a failed or cancelling batch. A batch that is ready_to_finalize counts
  // as in progress by itself and as failed once its job row has failed.
  struct Case {
    const char* sql;  // rows for kId
    const char* status;  // nullptr: not listed
  };
  // The job's kind matters as much as its status. A running preview and a failed glossary run take
  // the book off the list, while the finished ones give their own words. A dismissed job reads as
  // interrupted, and a book without rows is a draft.
  const Case cases[] = {
      {"", "draft"},
      {"INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('j','" "0123456789ab" "','running',1)", "in_progress"},
      {"INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('j','0123456789ab','complete',1)", "completed"},
      {"INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('j','0123456789ab','failed',1)", "failed"},
      {"INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('j','0123456789ab','dismissed',1)", "interrupted"},
      {"INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('j','0123456789ab','cancelled',1)", "cancelled"},
      {"INSERT INTO job_state(job_id,epub_id,status,job_kind,updated_at) VALUES('j','0123456789ab','complete','preview',1)", "preview"},
      {"INSERT INTO job_state(job_id,epub_id,status,job_kind,updated_at) VALUES('j','0123456789ab','running','preview',1)", nullptr},
      {"INSERT INTO job_state(job_id,epub_id,status,job_kind,updated_at) VALUES('j','0123456789ab','running','glossary',1)", "in_progress"},
      {"INSERT INTO job_state(job_id,epub_id,status,job_kind,updated_at) VALUES('j','0123456789ab','complete','glossary',1)", "glossary"},
      {"INSERT INTO job_state(job_id,epub_id,status,job_kind,updated_at) VALUES('j','0123456789ab','failed','glossary',1)", nullptr},
      // A newer polish sample changes nothing.
      {"INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('j','0123456789ab','complete',1);"
       "INSERT INTO job_state(job_id,epub_id,status,job_kind,updated_at) VALUES('k','0123456789ab','running','polish_preview',9)", "completed"},
      {"INSERT INTO batch_state(epub_id,status,updated_at) VALUES('0123456789ab','ready_to_finalize',1);"
       "INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('j','0123456789ab','failed',1)", "failed"},
      {"INSERT INTO batch_state(epub_id,status,updated_at) VALUES('0123456789ab','ready_to_finalize',1)", "in_progress"},
      {"INSERT INTO batch_state(epub_id,status,updated_at) VALUES('0123456789ab','submitted',1);"
       "INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('j','0123456789ab','failed',1)", "in_progress"},
      {"INSERT INTO batch_state(epub_id,status,updated_at) VALUES('0123456789ab','failed',1);"
       "INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('j','0123456789ab','running',1)", "in_progress"},
      {"INSERT INTO batch_state(epub_id,status,updated_at) VALUES('0123456789ab','cancelling',1);"
       "INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('j','0123456789ab','running',1)", "in_progress"},
      {"INSERT INTO batch_state(epub_id,status,updated_at) VALUES('0123456789ab','cancelling',1)", "stopping"},
      {"INSERT INTO batch_state(epub_id,status,updated_at) VALUES('0123456789ab','finalized',1)", "completed"},
      {"INSERT INTO batch_state(epub_id,status,updated_at) VALUES('0123456789ab','cancelled',1)", "cancelled"},
      // A cancelled polish batch is judged by its job row.
      {"INSERT INTO batch_state(epub_id,status,kind,updated_at) VALUES('0123456789ab','cancelled','polish',1);"
       "INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('j','0123456789ab','interrupted',1)", "interrupted"},
  };
  for (const Case& c : cases) {
    // A new library for each case, so that no row of an earlier one takes part in the choice of
    // the status.
    test::Library lib;
    lib.add_book(kId);
    test::make_state_db(lib.db(), c.sql);
    Json l = list(lib);
    if (!c.status) {
      EXPECT_TRUE(l.empty()) << c.sql;
      continue;
    }
    ASSERT_EQ(l.size(), 1u) << c.sql;
    EXPECT_EQ(l[0]["status"], c.status) << c.sql;
  }
}

TEST(Listing, CompletedWithGapsAndRecovery) {
  test::Library lib;
  lib.add_book(kId);
  // The blanks around the model name are there on purpose: translate_model must come back trimmed,
  // as "m1".
  lib.file(kId, "production_summary.json", R"({"untranslated_blocks":3,"cost_usd":1.5,"model":"  m1 "})");
  // Six requests for five chapters: r1 and r2 both belong to c1. Chapters are counted once each,
  // which gives the total of 5 below.
  test::make_state_db(lib.db(),
                      "INSERT INTO batch_state(epub_id,status,provider,provider_batch_id,updated_at,extra) VALUES("
                      "'0123456789ab','finalized','openai','b1',5,"
                      "'{\"custom_id_map\":{\"r1\":\"c1\",\"r2\":\"c1\",\"r3\":\"c2\",\"r4\":\"c3\",\"r5\":\"c4\",\"r6\":\"c5\"}}')");
  // The summary already reports three untranslated blocks, but that alone does not make the gaps
  // status: the word changes only after batch_raw holds texts.
  Json e = only_entry(lib);
  EXPECT_EQ(e["status"], "completed");  // no raw results yet
  EXPECT_TRUE(e["reusable_chapters"].is_null());

  // An older result file without texts. Only the newest file may be used, and the three seconds
  // set below make sure which one that is.
  lib.file(kId, "batch_raw/old.json", R"({"text_by_custom_id":{}})");
  // Only r1 and r3 carry usable text: r4 is blank, r5 is a number, r2 and r6 are absent. One text
  // is enough for a chapter, so c1 counts even without r2, and with c2 that makes 2 of 5.
  lib.file(kId, "batch_raw/new.json", R"({"text_by_custom_id":{"r1":"x","r3":"y","r4":"  ","r5":7}})");
  fs::last_write_time(lib.book(kId) / "batch_raw/new.json",
                      fs::last_write_time(lib.book(kId) / "batch_raw/old.json") + std::chrono::seconds(3));
  e = only_entry(lib);
  EXPECT_EQ(e["status"], "completed_with_gaps");
  EXPECT_EQ(e["recoverable"], true);
  EXPECT_EQ(e["recover_kind"], "translate");
  EXPECT_EQ(e["reusable_chapters"], 2);
  EXPECT_EQ(e["total_chapters"], 5);
  EXPECT_EQ(e["untranslated_blocks"], 3);
  EXPECT_EQ(e["translate_cost_usd"], 1.5);
  EXPECT_EQ(e["translate_model"], "m1");
  EXPECT_EQ(e["updated_at"], 5.0);
}

TEST(Listing, FailedBatchRecoverability) {
  struct Case {
    const char* provider;
    const char* kind;
    // Put into the SQL without quotes around it, so a string brings its own and NULL stays a real
    // null.
    const char* batch_id;
    bool recoverable;
    const char* recover_kind;
  };
  // All four batches failed with zero completed requests. For translation the provider decides,
  // and the anthropic batch also needs its batch id; the openai polish batch can be recovered
  // although the openai translation cannot.
  for (const Case& c : {Case{"openai", "translate", "'b1'", false, nullptr},
                        Case{"anthropic", "translate", "'b1'", true, "translate"},
                        Case{"anthropic", "translate", "NULL", false, nullptr},
                        Case{"openai", "polish", "'b1'", true, "polish"}}) {
    test::Library lib;
    lib.add_book(kId);
    test::make_state_db(lib.db(), std::string("INSERT INTO batch_state(epub_id,status,provider,kind,provider_batch_id,"
                                              "last_check_error,updated_at,extra) VALUES('0123456789ab','failed','") +
                                      c.provider + "','" + c.kind + "'," + c.batch_id +
                                      ",'gone',1,'{\"batch_progress\":{\"completed\":0},\"model\":\"m\"}')");
    Json e = only_entry(lib);
    EXPECT_EQ(e["status"], "failed") << c.provider;
    EXPECT_EQ(e["recoverable"], c.recoverable) << c.provider << c.kind << c.batch_id;
    EXPECT_EQ(e["recover_kind"], c.recover_kind ? Json(c.recover_kind) : Json(nullptr));
    // The message comes from last_check_error, and the model from the JSON in the extra column, as
    // the insert sets no other source for either.
    EXPECT_EQ(e["error"], "gone");
    EXPECT_EQ(e["provider"], c.provider);
    EXPECT_EQ(e["model"], "m");
  }
}

TEST(Listing, EmptyCustomIdMapCountsDoneTexts) {
  test::Library lib;
  lib.add_book(kId);
  lib.file(kId, "batch_raw/r.json", R"({"text_by_custom_id":{"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7"}})");
  // With an empty map there are no chapters to group by, so each id with text stands for itself:
  // seven texts give 7 reusable of 7.
  auto c = load_batch_raw(lib.book(kId), {});
  EXPECT_EQ(c.reusable, 7u);
  EXPECT_EQ(c.total, 7u);
}

TEST(Listing, OutputPathMustNameAnExistingFileThatIsNotAPolishedCopy) {
  test::Library lib;
  lib.add_book(kId);
  const std::string real = (lib.root() / "out" / "Book (French).epub").string();
  const std::string polished = (lib.root() / "out" / "Book (Polished).epub").string();
  test::write_text(real, "x");
  test::write_text(polished, "x");
  // Only the first path is kept. The polished copy exists but is refused for its marker, the
  // second last is a folder, and the last names no file; these three give null.
  for (auto [path, expect] : {std::pair{real, Json(real)}, std::pair{polished, Json(nullptr)},
                              std::pair{(lib.root() / "out").string(), Json(nullptr)},
                              std::pair{(lib.root() / "gone.epub").string(), Json(nullptr)}}) {
    // Each path inserts its row under the same job id, so the database of the round before has to
    // go first.
    fs::remove(lib.db());
    test::make_state_db(lib.db(), "INSERT INTO job_state(job_id,epub_id,status,output_path,updated_at) "
                                  "VALUES('j','0123456789ab','complete','" + path + "',1)");
    EXPECT_EQ(only_entry(lib)["output_path"], expect) << path;
  }
}

TEST(Listing, GlossaryFactsCostsRatingsAndContinueKind) {
  test::Library lib;
  lib.add_book(kId, R"({"title":"G"})");
  // The model under names is blank, so the one under terms is used, trimmed to "gm". The voice
  // members are present but empty, which leaves glossary_voice_style false.
  lib.file(kId, "glossary.json",
           R"({"names":[{"source":"Mara"}],"voice_profile":{},"style_examples":[],"extracted_by":{"names":"  ","terms":" gm "}})");
  // The glossary-only cost adds up calibrations from two places, the book folder and
  // calibration/<id> under the root: 0.25 + 0.5 = 0.75. The 9 belongs to a translate run and stays
  // out. These sums are exact in binary, so comparing for equality works.
  lib.file(kId, "calibration_1.json", R"({"job_kind":"glossary","total_cost_usd":0.25})");
  lib.file(kId, "calibration_2.json", R"({"job_kind":"translate","total_cost_usd":9})");
  test::write_text(lib.root() / "calibration" / kId / "x.json", R"({"job_kind":"glossary_two_pass","total_cost_usd":0.5})");
  // A label of blanks only counts as no label, so polish_model_label is null while polish_model is
  // kept.
  lib.file(kId, "polish_summary.json", R"({"cost_usd":0.1,"model":"pm","model_label":" "})");
  // The ratings lie in one file at the root, keyed by book id. The translate rating fills the
  // plain rating field and the polish one has its own.
  test::write_text(lib.root() / "ratings.json", R"({"0123456789ab":{"translate":{"rating":"good","rated_at":1},"polish":{"rating":"bad","rated_at":2}}})");
  test::make_state_db(lib.db(), "INSERT INTO job_state(job_id,epub_id,status,job_kind,updated_at) "
                                "VALUES('j','0123456789ab','cancelled','translate',3)");
  Json e = only_entry(lib);
  EXPECT_EQ(e["status"], "cancelled");
  // Taken from the kind of the cancelled job, so that the book can be continued with the same kind
  // of run.
  EXPECT_EQ(e["continue_kind"], "translate");
  EXPECT_EQ(e["has_glossary"], true);
  EXPECT_EQ(e["glossary_terms"], true);
  EXPECT_EQ(e["glossary_voice_style"], false);
  EXPECT_EQ(e["glossary_only_cost_usd"], 0.75);
  EXPECT_EQ(e["glossary_only_model"], "gm");
  EXPECT_EQ(e["polish_cost_usd"], 0.1);
  EXPECT_EQ(e["polish_model"], "pm");
  EXPECT_TRUE(e["polish_model_label"].is_null());
  EXPECT_EQ(e["rating"], "good");
  EXPECT_EQ(e["polish_rating"], "bad");

  // Any other status still tells that the glossary exists, even one caught mid-write.
  lib.file(kId, "glossary.json", R"({"names":[)");
  {
    test::FixtureDb f(lib.db());
    f.exec("UPDATE job_state SET status='interrupted'");
  }
  e = only_entry(lib);
  EXPECT_EQ(e["status"], "interrupted");
  EXPECT_EQ(e["has_glossary"], true);
  // The cut file cannot be parsed, so no terms are found in it; has_glossary rests on the file
  // being there.
  EXPECT_EQ(e["glossary_terms"], false);
}

// A glossary made on its own for a translated book leaves the book's translation in the list:
// its status, output and cost; the glossary run is only its latest activity.
TEST(Listing, AGlossaryRunOnATranslatedBookKeepsTheTranslation) {
  test::Library lib;
  lib.add_book(kId, R"({"title":"T"})");
  fs::path out = lib.root() / "T (French).epub";
  test::write_text(out, "epub");
  // Carries a glossary cost of its own. The calibration file below holds the same 0.05, which must
  // not appear a second time as glossary_only_cost_usd while the book counts as translated.
  lib.file(kId, "production_summary.json", R"({"cost_usd":0.2,"glossary_cost_usd":0.05,"model":"gpt-4.1"})");
  lib.file(kId, "calibration_g.json", R"({"job_kind":"glossary","total_cost_usd":0.05})");
  // The glossary row is newer (9 against 5) and names another language. Status, output and
  // language must still come from the translate row; only updated_at takes the 9.
  test::make_state_db(lib.db(), fmt::format("INSERT INTO job_state(job_id,epub_id,status,job_kind,output_path,target_language,updated_at) "
                                            "VALUES('t','0123456789ab','complete','translate','{}','French',5),"
                                            "('g','0123456789ab','complete','glossary',NULL,'German',9)",
                                            out.string()));
  Json e = only_entry(lib);
  EXPECT_EQ(e["status"], "completed");
  EXPECT_EQ(e["output_path"], out.string());
  EXPECT_EQ(e["target_language"], "French");
  EXPECT_EQ(e["translate_cost_usd"], 0.2);
  EXPECT_EQ(e["glossary_cost_usd"], 0.05);
  EXPECT_TRUE(e["glossary_only_cost_usd"].is_null());
  EXPECT_EQ(e["updated_at"], 9.0);

  // While it runs, the book is at work; a book never translated is a glossary book.
  test::FixtureDb(lib.db()).exec("UPDATE job_state SET status='running' WHERE job_id='g'");
  EXPECT_EQ(only_entry(lib)["status"], "in_progress");
  test::FixtureDb(lib.db()).exec("UPDATE job_state SET status='complete' WHERE job_id='g'");
  // The summary is what marks the book as translated: the finished translate row and the French
  // file are both still there, yet without it the glossary run decides the status and its cost
  // moves to glossary_only_cost_usd.
  fs::remove(lib.root() / kId / "production_summary.json");
  e = only_entry(lib);
  EXPECT_EQ(e["status"], "glossary");
  EXPECT_EQ(e["glossary_only_cost_usd"], 0.05);
}

TEST(Listing, OneOddRowIsSkippedAndTheRestListed) {
  test::Library lib;
  lib.add_book(kId);
  lib.add_book("ffffffffffff");
  // Two rows that cannot be used: a batch without a book id, and a job whose time is a word, which
  // SQLite stores as text. The first is passed over; the second costs its book the status but not
  // its place, so it is listed as a draft, after the book with time 7.
  test::make_state_db(lib.db(),
                      "INSERT INTO batch_state(epub_id,status,updated_at) VALUES(NULL,'failed',1);"
                      "INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('j','0123456789ab','complete','soon');"
                      "INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('k','ffffffffffff','complete',7)");
  Json l = list(lib);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["epub_id"], "ffffffffffff");
  EXPECT_EQ(l[0]["status"], "completed");
  EXPECT_EQ(l[1]["status"], "draft");
}

TEST(Listing, NewestFirstWithStableTies) {
  test::Library lib;
  for (const char* id : {"aaaaaaaaaaa1", "aaaaaaaaaaa2", "aaaaaaaaaaa3"}) lib.add_book(id);
  // The times 1, 9 and 5 do not follow the order of the ids, and the 5 comes from a batch row. Job
  // and batch times must be compared with each other to give 9, 5, 1.
  test::make_state_db(lib.db(),
                      "INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('1','aaaaaaaaaaa1','complete',1);"
                      "INSERT INTO job_state(job_id,epub_id,status,updated_at) VALUES('2','aaaaaaaaaaa2','complete',9);"
                      "INSERT INTO batch_state(epub_id,status,updated_at) VALUES('aaaaaaaaaaa3','finalized',5)");
  Json l = list(lib);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0]["epub_id"], "aaaaaaaaaaa2");
  EXPECT_EQ(l[1]["epub_id"], "aaaaaaaaaaa3");
  EXPECT_EQ(l[2]["epub_id"], "aaaaaaaaaaa1");
}

TEST(Listing, ColumnsHoldEveryRecordInTheFirstRecordsFieldOrder) {
  test::Library lib;
  lib.add_book(kId, R"({"title":"Book","author":"A","language":"en","uploaded_at":"2026-01-02T03:04:05Z"})");
  lib.add_book("ffffffffffff", R"({"title":"Other"})");
  Json full = list(lib);
  Json c = library_columns(full);
  ASSERT_EQ(c["fields"].size(), 39u);
  ASSERT_EQ(c["rows"].size(), 2u);
  for (std::size_t r = 0; r < full.size(); ++r) {
    // Puts each record together again from the field names and its row. Equality with the full
    // record shows that no value was lost or moved to another field.
    Json back = Json::object();
    for (std::size_t k = 0; k < c["fields"].size(); ++k) back[c["fields"][k].get<std::string>()] = c["rows"][r][k];
    EXPECT_EQ(back, full[r]);
  }
  // A record in another order or short of a member still fills its row by name.
  Json odd = library_columns(Json::parse(R"([{"a":1,"b":2,"c":3},{"c":30,"a":10},{"b":200,"a":100,"c":300}])"));
  EXPECT_EQ(odd["fields"], Json::parse(R"(["a","b","c"])"));
  // The second record {"c":30,"a":10} becomes [10,null,30]: values go to the place of their name,
  // and the missing b leaves a null so that later columns do not shift.
  EXPECT_EQ(odd["rows"], Json::parse(R"([[1,2,3],[10,null,30],[100,200,300]])"));
  // There is no first record to take names from, so fields is empty too, but the three members are
  // still present.
  EXPECT_EQ(library_columns(Json::array()), Json::parse(R"({"fields":[],"rows":[],"problem":null})"));
}

namespace {

// The listing as another user sees it: read in a child that takes the uid and gid of `nobody`.
// Skipped where the test cannot change its user (not root).
std::optional<LibraryListing> listed_as_nobody(const fs::path& db, std::string& why) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // Only the child changes its user, since giving up root cannot be taken back and the test
  // process must still clean up its folders.
  pid_t pid = ::fork();
  // The child has to end with _exit. Returning, or a normal exit, would run the test's cleanup in
  // the copied process as well and could delete the folder the parent still uses.
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The order counts: the extra groups and the group id can be changed only while the process is
    // still root, so the user id goes last. Leaving the groups in place could give the child
    // access that nobody does not have.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      // A leading "!" marks a failed change of user. The normal answer is a JSON object and starts
      // with "{", so the two cannot be confused.
      out = "!" + std::string(std::strerror(errno));
    } else {
      auto l = read_library(db);
      out = Json{{"entries", l.entries}, {"problem", opt_json(l.problem)}}.dump();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now; otherwise the read loop would never see the
  // end of the data and would hang.
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Waits only after the pipe has been read to its end. An answer larger than the pipe's buffer
  // would block the child in write, and waiting first would then never finish.
  int st = 0;
  ::waitpid(pid, &st, 0);
  // An empty answer means that the child ended before it wrote anything. Both cases become a
  // reason to skip, not a failed check.
  if (got.empty() || got[0] == '!') {
    why = "cannot read as another user: " + (got.empty() ? std::string("no answer") : got.substr(1));
    return std::nullopt;
  }
  // Only bytes cross from one process to the other, so the listing is built again from JSON; a
  // null problem stays an absent one.
  Json j = Json::parse(got);
  LibraryListing l;
  l.entries = j["entries"];
  if (j["problem"].is_string()) l.problem = j["problem"].get<std::string>();
  return l;
}

}  // namespace

TEST(Listing, ADamagedDatabaseStillListsTheBookFoldersAndSaysWhatIsWrong) {
  test::Library lib;
  lib.add_book(kId, R"({"title":"Intact"})");
  // One block of "#" is not an SQLite header, so SQLite rejects the file with the text looked for
  // below. The book folder itself is untouched.
  test::write_text(lib.db(), std::string(4096, '#'));
  auto l = read_library(lib.db());
  ASSERT_EQ(l.entries.size(), 1u) << l.entries.dump();
  EXPECT_EQ(l.entries[0]["title"], "Intact");
  // No rows can be read, so the book is listed from its files alone, just as if there were no
  // database.
  EXPECT_EQ(l.entries[0]["status"], "draft");
  ASSERT_TRUE(l.problem);
  EXPECT_NE(l.problem->find("is damaged (file is not a database)"), std::string::npos) << *l.problem;
  // The column form carries it; a sound library has none.
  EXPECT_EQ(library_columns(l.entries, l.problem)["problem"], *l.problem);
  test::Library sound;
  test::make_state_db(sound.db());
  EXPECT_FALSE(read_library(sound.db()).problem);
  EXPECT_TRUE(library_columns(Json::array())["problem"].is_null());
}

TEST(Listing, AnotherUsersFolderListsNothingAndSaysSo) {
  test::Library lib;  // a private folder of ours (0700)
  lib.add_book(kId);
  test::make_state_db(lib.db());
  std::string why;
  auto l = listed_as_nobody(lib.db(), why);
  // GTEST_SKIP returns from the test, so the lines below run only when l holds a listing.
  if (!l) GTEST_SKIP() << why;
  // An empty list alone would look like a library without books, so the problem text has to tell
  // the difference. It must carry both the listing's own words and the system's reason.
  EXPECT_TRUE(l->entries.empty());
  ASSERT_TRUE(l->problem);
  EXPECT_NE(l->problem->find("cannot read its library folder"), std::string::npos) << *l->problem;
  EXPECT_NE(l->problem->find("Permission denied"), std::string::npos) << *l->problem;
}

TEST(Listing, AFolderThatCannotBeWrittenIsReadWithoutWriting) {
  // Readable to all, writable by its owner only: for anyone else a read-only data folder, and its
  // database (in write-ahead-log mode, with no shared-memory file beside it) must still be read.
  test::Library lib;
  lib.add_book(kId);
  test::make_state_db(lib.db(),
                      "PRAGMA journal_mode=WAL; INSERT INTO job_state (job_id, status, epub_id, target_language, "
                      "updated_at) VALUES ('j', 'complete', '0123456789ab', 'German', 3.0);");
  // Makes sure the test proves something. A reader of a write-ahead-log database normally needs
  // this file and creates it when missing, which the other user cannot do in this folder.
  ASSERT_FALSE(fs::exists(lib.root() / "state.db-shm"));
  std::error_code ec;
  // Folders also need the execute bit, or the other user could see their names but not reach the
  // files inside; the database and meta.json only need to be readable.
  for (const auto& p : {lib.root(), lib.book(kId)})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec, ec);
  for (const auto& p : {lib.db(), lib.book(kId) / "meta.json"})
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, ec);
  // The temporary folder above must let others through as well.
  if ((fs::status(lib.root().parent_path()).permissions() & fs::perms::others_exec) == fs::perms::none)
    GTEST_SKIP() << lib.root().parent_path() << " does not let other users through";
  std::string why;
  auto l = listed_as_nobody(lib.db(), why);
  if (!l) GTEST_SKIP() << why;
  // No problem may be reported and the row's status and language must arrive. A listing that fell
  // back to the folders alone would show a draft without a language.
  EXPECT_FALSE(l->problem) << l->problem.value_or("");
  ASSERT_EQ(l->entries.size(), 1u);
  EXPECT_EQ(l->entries[0]["status"], "completed");
  EXPECT_EQ(l->entries[0]["target_language"], "German");
  // Reading must leave the folder as it was, so the shared-memory file is still absent afterwards.
  EXPECT_FALSE(fs::exists(lib.root() / "state.db-shm"));
}
