/*
 * Pins which parts of a text are replaced by placeholders before it goes into a report, and just
 * as firmly which parts stay. Most tests feed tables of input and expected output to redact_with,
 * which gets the stored keys and the identity as arguments, so the results do not depend on the
 * machine. Book names have their own function and table. The last test uses redact_sensitive_text,
 * which finds the key store and the home folder by itself and therefore needs a fake home.
 */
#include <gtest/gtest.h>

#include "diagnostics/redact.hpp"
#include "keychain/key_store.hpp"
#include "keychain/protect.hpp"
#include "support/test_env.hpp"

namespace orvik::diagnostics {
namespace {

struct Case {
  const char* what;
  std::string in;
  std::string out;
};

// With the default arguments there are no stored keys and no known user, so only the fixed
// patterns can change the text.
void run_cases(const std::vector<Case>& cases, const std::vector<std::string>& keys = {}, const Identity& who = {}) {
  for (const auto& c : cases) EXPECT_EQ(redact_with(c.in, keys, who), c.out) << c.what;
}

TEST(Redact, HomeFolderForms) {
  // The name may hold single blanks, as in "Jane Doe", but must be followed by a separator; this
  // is why "/Users/jane" at the end and a name with two blanks in a row stay. Small letters are
  // accepted in the Windows form, while /HOME is not taken for a home.
  run_cases({
      {"windows, two-word name", R"(C:\Users\Jane Doe\AppData\Local\Orvik)", R"(C:\Users\<USER>\AppData\Local\Orvik)"},
      {"windows, forward slashes, small letters", "c:/users/jane/AppData", "c:/users/<USER>/AppData"},
      {"linux hidden folder", "/home/jane/.local/share/Orvik/state.db", "/home/<USER>/.local/share/Orvik/state.db"},
      {"mac below another top folder", "/Volumes/Disk/Users/jane/Books", "/Volumes/Disk/Users/<USER>/Books"},
      {"mac user at the very end", "open /Users/jane", "open /Users/jane"},
      {"two spaces in the name", "/home/jane  doe/x", "/home/jane  doe/x"},
      {"three single-spaced words", "/home/a b c/x", "/home/<USER>/x"},
      {"doubled backslashes as in JSON", R"(C:\\Users\\jane\\x)", R"(C:\\Users\\jane\\x)"},
      {"capital HOME is not a home", "/HOME/jane/x", "/HOME/jane/x"},
      {"inside a longer text, twice", "a /home/x/1 b /home/y/2", "a /home/<USER>/1 b /home/<USER>/2"},
      {"nothing to do", "plain text, no secrets", "plain text, no secrets"},
  });
}

TEST(Redact, BookNamesAndBookFilesInPaths) {
  // The full file name stands ahead of its stem. Replaced the other way round, "opened Secret
  // Novel.epub" would end as "<REDACTED>.epub" and not as the single placeholder expected below.
  const std::vector<std::string> names = {"Secret Novel.epub", "The Long Winter", "Secret Novel", "Eve"};
  // In a path only the stem goes and the extension stays, in its own case, even when the full name
  // is in the list. The name source.epub is kept because it is the same for each book and tells
  // nothing about it.
  const std::vector<Case> cases = {
      {"a file name in an error", "file <HOME>/Documents/Secret Novel.epub", "file <HOME>/Documents/<REDACTED>.epub"},
      {"a title in a log line", "[run] translating \"The Long Winter\" (12 chapters)",
       "[run] translating \"<REDACTED>\" (12 chapters)"},
      {"the name on its own", "opened Secret Novel.epub, then Secret Novel again", "opened <REDACTED>, then <REDACTED> again"},
      {"names under four bytes are kept", "Eve wrote it", "Eve wrote it"},
      {"an unknown book in a path", "/tmp/x/My Diary (draft).EPUB failed", "/tmp/x/<REDACTED>.EPUB failed"},
      {"a Windows path, a PDF", R"(C:\Books\tax return.pdf)", R"(C:\Books\<REDACTED>.pdf)"},
      {"the book folder's own copy", "/lib/0a1b2c3d4e5f/source.epub", "/lib/0a1b2c3d4e5f/source.epub"},
      {"not a book file", "/lib/0a1b2c3d4e5f/chapters/c1.xhtml and notes.epubx", "/lib/0a1b2c3d4e5f/chapters/c1.xhtml and notes.epubx"},
      {"placeholders are not eaten", "<HOME>/<USER>.epub", "<HOME>/<USER>.epub"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_book_names(c.in, names), c.out) << c.what;
}

TEST(Redact, StoredKeysAreReplacedLiterallyFromEightBytes) {
  // The lengths sit on both sides of the limit: "abcdefg" has seven bytes and is left alone,
  // "zyxwvuts" has eight and is replaced. In the last case 19 characters follow "sk-", enough for
  // the general pattern to catch the whole key.
  std::vector<std::string> keys = {"abcdefg", "zyxwvuts", " padded key "};
  run_cases({{"seven characters stay", "key=abcdefg.", "key=abcdefg."},
             {"eight characters go, also inside a word", "XXzyxwvutsYY zyxwvuts", "XX<API-KEY>YY <API-KEY>"},
             {"value taken as stored, blanks included", "[padded key]", "[padded key]"},
             {"with its blanks", "[ padded key ]", "[<API-KEY>]"},
             {"a short key inside a known form goes by the form", "sk-abcdefgABCDEFGHIJKL", "<API-KEY>"}},
            keys);
}

TEST(Redact, StoredKeyValuesFollowProviderOrderAndSkipBlanks) {
  // The blank gemini entry must be skipped, and so must custom_base_url, which holds a web address
  // and not a key.
  keychain::KeyStrings store = {{"openai", "second-key"}, {"anthropic", "first-key"}, {"gemini", "  "},
                                {"custom_base_url", "http://x"}, {"custom", "third-key"}};
  // The expected order is neither that of the list above nor alphabetical, which would put the
  // custom key second.
  EXPECT_EQ(stored_key_values(store), (std::vector<std::string>{"first-key", "second-key", "third-key"}));
}

TEST(Redact, SecretForms) {
  // The strings are built by count so that each length is exact: 16 characters after "sk-" are the
  // least that is replaced, and 15 stay.
  std::string sk16 = "sk-" + std::string(16, 'a');
  std::string sk15 = "sk-" + std::string(15, 'a');
  // In "task-" the letters "sk-" sit inside a word and must not match. For the cloud key the limit
  // is 30 characters after "AIza". Field names and quotes survive, but the word Bearer is replaced
  // along with its token.
  run_cases({
      {"provider key", "key " + sk16 + " end", "key <API-KEY> end"},
      {"provider key, 15 characters", "key " + sk15 + " end", "key " + sk15 + " end"},
      {"provider key needs a word boundary", "task-" + std::string(20, 'b'), "task-" + std::string(20, 'b')},
      {"cloud key", "k=AIza" + std::string(30, 'Q') + ";", "k=<API-KEY>;"},
      {"cloud key too short", "AIza" + std::string(29, 'Q'), "AIza" + std::string(29, 'Q')},
      {"hosting token", "ghp_" + std::string(20, '1'), "<API-KEY>"},
      {"bearer header", "Authorization: Bearer " + std::string(20, 'T'), "Authorization: <API-KEY>"},
      {"authorization, eleven characters", "authorization=" + std::string(11, 'x'),
       "authorization=" + std::string(11, 'x')},
      {"json api_key", R"({"api_key": "abcdefghijkl"})", R"({"api_key": "<API-KEY>"})"},
      {"x-api-key header", "x-api-key: " + std::string(16, 'k'), "x-api-key: <API-KEY>"},
  });
}

TEST(Redact, LiteralHomeAndLoginNameWhereverTheHomeLies) {
  // The home lies outside /home and /Users, so the path patterns cannot find it and only the
  // literal comparison can.
  Identity who{{"/srv/people/kestrel"}, {"kestrel"}};
  // The home has to be replaced before the login name; otherwise the first case would end as
  // /srv/people/<USER>/books. Both need a boundary behind them, which keeps kestrel2 and kestrels
  // whole. The book a.epub stays, since book names are not handled by this function.
  run_cases({
      {"unusual home", "read /srv/people/kestrel/books/a.epub", "read <HOME>/books/a.epub"},
      {"home at the end", "cd /srv/people/kestrel", "cd <HOME>"},
      {"a longer folder name is another folder", "/srv/people/kestrel2/x", "/srv/people/kestrel2/x"},
      {"login name alone", "user kestrel logged in; (kestrel)", "user <USER> logged in; (<USER>)"},
      {"login name inside a word stays", "kestrels", "kestrels"},
      {"standard home: name by pattern, no trace left", "/home/kestrel/x", "/home/<USER>/x"},
  },
            {}, who);
  // These login names also occur inside the placeholders. Only the bare USER may change, or
  // "<USER>" would grow into "<<USER>>".
  Identity odd{{}, {"USER", "API"}};
  EXPECT_EQ(redact_with("<USER> <API-KEY> USER", {}, odd), "<USER> <API-KEY> <USER>");
}

TEST(Redact, ReadsTheKeyStoreOnEveryCall) {
  test::FakeHome home;
  // Without a bus address, and with the runtime folder moved into the fake home, the test stays
  // away from the desktop session's own key service.
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home.dir.path() / "run").string()};
  // Done at both ends of the test, so that no master key is carried in from an earlier test or on
  // to a later one.
  keychain::forget_master_key_for_tests();
  // The value matches none of the known key forms, so it can only be replaced by being found in
  // the store.
  const std::string key = "plain-looking-secret";
  EXPECT_EQ(redact_sensitive_text("x " + key), "x " + key);
  ASSERT_TRUE(keychain::store_key("mistral", key).has_value());
  EXPECT_EQ(redact_sensitive_text("x " + key), "x <API-KEY>");
  // The home of this process is redacted wherever it lies.
  EXPECT_EQ(redact_sensitive_text(home.dir.path().string() + "/a"), "<HOME>/a");
  // An unreadable store only empties the stored-key pass.
  test::spit(home.app_data() / "api_keys.json", "{not json");
  // The stored key shows again because its list is now empty, while the "sk-" text is still caught
  // by its pattern: a store that cannot be read must not stop the other passes.
  EXPECT_EQ(redact_sensitive_text("x " + key + " sk-" + std::string(20, 'z')), "x " + key + " <API-KEY>");
  keychain::forget_master_key_for_tests();
}

}  // namespace
}  // namespace orvik::diagnostics
