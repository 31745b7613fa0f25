// The updater's pieces without a network: the minisign check (against keys made here and, where
// the minisign tool is installed, against its own files), version precedence, the feed, the
// update record, and installing a package with its roll-back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/minisign_keys.hpp"
#include "support/test_env.hpp"
#include "support/zip_builder.hpp"
#include "updates/install.hpp"
#include "updates/minisign.hpp"
#include "updates/release.hpp"

namespace fs = std::filesystem;
using namespace orvik;
using namespace orvik::updates;
using orvik::test::MinisignKey;

namespace {

// Runs the three steps in order and returns the first failure, so the error text tells which step
// refused: the key, the form of the signature, or the match with the data.
Status check(const std::string& pub_setting, const std::string& sig_b64, std::string_view data) {
  auto key = parse_public_key(pub_setting);
  if (!key) return fail(key.error());
  auto sig = parse_signature(sig_b64);
  if (!sig) return fail(sig.error());
  return verify_signature(*key, *sig, data);
}

}  // namespace

TEST(UpdateSignature, AcceptsOnlyAnUntouchedPackageUnderTheReleaseKey) {
  const MinisignKey key = MinisignKey::make();
  const MinisignKey other = MinisignKey::make();
  // Sharing the key id gets this key past the id comparison, so only the cryptographic check can
  // refuse its signature.
  MinisignKey same_id_other_key = MinisignKey::make();
  same_id_other_key.id = key.id;
  const std::string data = "PK\x03\x04 the package bytes";

  // A second signature covers the trusted comment, so the package still matches here and only the
  // comment check fails. That works because file_of writes the parts as given and does not sign
  // them again.
  auto tampered_trusted = key.sign_parts(data);
  tampered_trusted.trusted = "timestamp:1 file:other.zip";
  auto flipped = key.sign_parts(data);
  // One changed bit also breaks the signature over the trusted comment. The expected message is
  // the one about the package, so that check has to come first.
  flipped.sig[5] ^= 1;

  struct Case {
    const char* what;
    std::string pub;
    std::string sig;
    std::string data;
    // Matched as part of the message, so a row may give just the piece that tells its failure
    // apart.
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"prehashed", key.public_setting(), key.signature(data, true), data, nullptr},
      {"plain", key.public_setting(), key.signature(data, false), data, nullptr},
      {"package changed", key.public_setting(), key.signature(data), data + "!", "the package does not match its signature"},
      {"signature changed", key.public_setting(), test::to_base64(key.file_of(flipped)), data,
       "the package does not match its signature"},
      {"trusted comment changed", key.public_setting(), test::to_base64(key.file_of(tampered_trusted)), data,
       "the signature's trusted comment does not match its signature"},
      {"signed by another key", key.public_setting(), other.signature(data), data, "not with the release key"},
      {"same key id, other key", key.public_setting(), same_id_other_key.signature(data), data,
       "the package does not match its signature"},
      {"signature not Base64", key.public_setting(), "%%%", data, "the package signature is not valid Base64"},
      {"signature file cut short", key.public_setting(), test::to_base64("untrusted comment: x\nRWQ=\n"), data,
       "the package signature is not a minisign signature"},
      {"key not a key file", test::to_base64("hello\n"), key.signature(data), data,
       "the update public key is not a minisign public key"},
  };
  for (const auto& c : cases) {
    auto r = check(c.pub, c.sig, c.data);
    if (!c.error) {
      // The error is read only on failure, since a successful result holds none.
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    }
  }
}

TEST(UpdateSignature, TheBuiltInKeySettingIsAMinisignPublicKey) {
  // The placeholder of the build has the form of a real key: 152 Base64 characters.
  std::string builtin =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo=";
  EXPECT_EQ(builtin.size(), 152u);
  auto key = parse_public_key(builtin);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key_id_text(key->key_id), "0000000000000000");
  // A key made by the test helper has the same length, which ties the helper's output to the form
  // of the setting.
  EXPECT_EQ(MinisignKey::make().public_setting().size(), 152u);
}

// Checks the parser against files from an independent implementation, so a misreading shared by
// the test helper and the parser cannot go unnoticed. It is skipped where the tool is missing.
TEST(UpdateSignature, ReadsTheFilesOfTheMinisignTool) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  test::TempDir dir;
  auto pub = dir / "k.pub", sec = dir / "k.key", pkg = dir / "p.zip";
  test::write_bytes(pkg, std::string(200000, 'x') + "end");
  // -W creates the key without a password, so the command does not stop at a prompt. The signature
  // lands beside the package as p.zip.minisig, the tool's default name.
  std::string cmd = "minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "' >/dev/null 2>&1 && minisign -S -s '" +
                    sec.string() + "' -m '" + pkg.string() + "' -t 'orvik test' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto key = parse_public_key(test::to_base64(test::read_bytes(pub)));
  ASSERT_TRUE(key) << key.error();
  auto sig = parse_signature(test::to_base64(test::read_bytes(dir / "p.zip.minisig")));
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_EQ(sig->trusted_comment, "orvik test");
  EXPECT_TRUE(verify_file_signature(*key, *sig, pkg));
  // Only the last byte changes and the length stays the same, so a check that stopped before the
  // end of the file would still accept it.
  test::write_bytes(pkg, std::string(200000, 'x') + "enD");
  EXPECT_FALSE(verify_file_signature(*key, *sig, pkg));
}

TEST(UpdateVersion, SemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"0.4.7", "0.4.6", 1},        {"0.4.6", "0.4.6", 0},          {"0.4.10", "0.4.9", 1},
      {"1.0.0", "0.99.99", 1},      {"1.0.0-alpha", "1.0.0", -1},   {"1.0.0-alpha.1", "1.0.0-alpha", 1},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1}, {"1.0.0-beta.11", "1.0.0-beta.2", 1}, {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.9", "1.0.0+build.1", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto order = compare_semver(*a, *b);
    // Reduces the ordering to -1, 0 or 1 so that it can be compared with the table.
    int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.sign) << c.a << " vs " << c.b;
  }
  // Refused forms include missing or extra parts, a leading "v", leading zeros such as 01 and an
  // empty pre-release after the dash.
  for (const char* bad : {"", "1", "1.2", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3.4", "1.2.x"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

// Follows the path of an update offer: parse_feed picks the package for one platform,
// newer_release compares it with the running version, and update_record builds the JSON for the
// offer.
TEST(UpdateFeed, ReadsTheReleaseForThisPlatformAndOffersOnlyANewerOne) {
  const std::string plat = platform_key();
  Json feed = {{"version", "0.4.7"},
               {"notes", "Faster.\nSafer."},
               {"pub_date", "2026-12-01T10:00:00Z"},
               {"platforms", {{plat, {{"url", "https://u.example/p.zip"}, {"signature", "c2ln"}}}}}};
  auto r = parse_feed(feed.dump(), plat);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, "https://u.example/p.zip");
  auto newer = newer_release(*r, "0.4.6");
  // Two layers are tested: the outer result fails when a version cannot be read, and the inner
  // optional is empty when there is nothing newer.
  ASSERT_TRUE(newer && *newer);
  Json rec = update_record(3, "0.4.6", **newer);
  EXPECT_EQ(rec.dump(), Json({{"rid", 3}, {"currentVersion", "0.4.6"}, {"version", "0.4.7"}, {"date", "2026-12-01T10:00:00Z"},
                              {"body", "Faster.\nSafer."}, {"rawJson", feed}, {"installBlocked", nullptr}})
                            .dump());
  // A copy that cannot install it says why with the offer.
  EXPECT_EQ(update_record(3, "0.4.6", **newer, "kept by the package manager")["installBlocked"], "kept by the package manager");
  // An equal version is a success without an offer, not an error.
  auto same = newer_release(*r, "0.4.7");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);

  // Notes and date are optional in the feed and become null in the record, whereas a missing
  // version, url or signature is refused below.
  Json bare = {{"version", "0.4.7"}, {"platforms", {{plat, {{"url", "https://u.example/p.zip"}, {"signature", "c2ln"}}}}}};
  Json rec2 = update_record(1, "0.4.6", *parse_feed(bare.dump(), plat));
  EXPECT_TRUE(rec2["date"].is_null());
  EXPECT_TRUE(rec2["body"].is_null());

  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {"not json", "the update feed is not a JSON object"},
      {R"({"platforms":{}})", "the update feed gives no version"},
      {R"({"version":"0.4.7","platforms":{"windows-x86_64":{"url":"https://a/b","signature":"x"}}})",
       "the update feed has no package for"},
      {Json({{"version", "0.4.7"}, {"platforms", {{plat, {{"url", "http://u.example/p.zip"}, {"signature", "x"}}}}}}).dump(),
       "the update package is not offered over HTTPS"},
      {Json({{"version", "0.4.7"}, {"platforms", {{plat, {{"url", "https://u.example/p.zip"}}}}}}).dump(), "lacks its url or signature"},
  };
  for (const auto& c : cases) {
    auto bad = parse_feed(c.body, plat);
    ASSERT_FALSE(bad) << c.body;
    EXPECT_NE(bad.error().find(c.error), std::string::npos) << bad.error();
  }
  // A version that is not a semantic version has to give an error. Treating it as "nothing newer"
  // would hide a broken feed.
  Release odd = *r;
  odd.version = "latest";
  EXPECT_FALSE(newer_release(odd, "0.4.6"));
}

namespace {

// A throwaway program folder with three installed files, and a place for the package beside it.
// The members must stay in this order, because bin and pkg are initialised from dir. Old and new
// contents carry the file's name, so a swapped or half-replaced file shows in the text.
struct Install {
  test::TempDir dir;
  fs::path bin = dir / "bin";
  fs::path pkg = dir / "pkg.zip";
  Install() {
    fs::create_directories(bin);
    for (std::string name : {"orvik", "orvik-sidecar", "orvik-gtk.so"}) test::write_bytes(bin / name, "old " + name);
  }
  std::string read(const std::string& name) const { return test::read_bytes(bin / name); }
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bin)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  void package(std::vector<test::ZipEntry> entries) { test::write_zip(pkg, entries); }
  static std::vector<test::ZipEntry> full() {
    return {{"orvik", "new orvik"}, {"orvik-sidecar", "new orvik-sidecar"}, {"orvik-gtk.so", "new orvik-gtk.so"}};
  }
};

}  // namespace

// Installing takes two steps: stage_package unpacks and checks while the old files stay in place,
// and commit_install then swaps them.
TEST(UpdateInstall, ReplacesEveryProgramFileAndLeavesNothingBehind) {
  Install in;
  in.package(Install::full());
  auto staged = stage_package(in.pkg, in.bin);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(in.read("orvik"), "old orvik") << "staging changes nothing that runs";
  ASSERT_TRUE(commit_install(*staged));
  for (std::string name : {"orvik", "orvik-sidecar", "orvik-gtk.so"}) {
    EXPECT_EQ(in.read(name), "new " + name);
    struct stat st;
    ASSERT_EQ(::stat((in.bin / name).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must let everyone run
    // the files.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << name;
  }
  // The staged object is still alive here, so the commit itself must have cleared its temporary
  // files, without waiting for the destructor.
  EXPECT_EQ(in.listing(), (std::vector<std::string>{"orvik", "orvik-gtk.so", "orvik-sidecar"}));
}

TEST(UpdateInstall, RefusesAPackageThatIsNotExactlyTheProgram) {
  struct Case {
    const char* what;
    std::vector<test::ZipEntry> entries;
    const char* error;
  } cases[] = {
      {"a file outside the program", {{"orvik", "x"}, {"orvik-sidecar", "x"}, {"orvik-gtk.so", "x"}, {"../evil", "x"}},
       "not part of the program: ../evil"},
      {"a folder path", {{"bin/orvik", "x"}, {"orvik-sidecar", "x"}}, "not part of the program: bin/orvik"},
      {"no engine", {{"orvik", "x"}, {"orvik-gtk.so", "x"}}, "the package lacks orvik-sidecar"},
      {"no window back end where one is installed", {{"orvik", "x"}, {"orvik-sidecar", "x"}}, "the package lacks orvik-gtk.so"},
  };
  for (const auto& c : cases) {
    Install in;
    in.package(c.entries);
    auto staged = stage_package(in.pkg, in.bin);
    ASSERT_FALSE(staged) << c.what;
    EXPECT_NE(staged.error().find(c.error), std::string::npos) << c.what << ": " << staged.error();
    // A refused package must leave no partly unpacked files in the program folder.
    EXPECT_EQ(in.listing(), (std::vector<std::string>{"orvik", "orvik-gtk.so", "orvik-sidecar"})) << c.what;
  }
  Install in;
  test::write_bytes(in.pkg, "not a zip");
  auto staged = stage_package(in.pkg, in.bin);
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().find("not a readable ZIP archive"), std::string::npos) << staged.error();
}

TEST(UpdateInstall, AFailedCommitPutsBackWhatItReplaced) {
  Install in;
  in.package(Install::full());
  auto staged = stage_package(in.pkg, in.bin);
  ASSERT_TRUE(staged) << staged.error();
  // The executable is replaced last; make that step fail after the engine and the module moved.
  fs::remove(in.bin / "orvik");
  // Swapped in after staging, so staging succeeds and only the commit meets a directory where it
  // expects a file.
  fs::create_directory(in.bin / "orvik");
  auto st = commit_install(*staged);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("is not a regular file"), std::string::npos) << st.error();
  // Old contents here mean the roll-back restored files that had already been replaced.
  EXPECT_EQ(in.read("orvik-sidecar"), "old orvik-sidecar");
  EXPECT_EQ(in.read("orvik-gtk.so"), "old orvik-gtk.so");
  EXPECT_TRUE(fs::is_directory(in.bin / "orvik"));
  { auto dropped = std::move(*staged); }
  // The block above destroyed the staged object, so its leftovers must be gone as well. The
  // "orvik" in this list is the directory made earlier, since the listing holds names only.
  EXPECT_EQ(in.listing(), (std::vector<std::string>{"orvik", "orvik-gtk.so", "orvik-sidecar"}));
}

// Dropping the staged object without a commit is the way to cancel, and its destructor does the
// cleaning up.
TEST(UpdateInstall, AnAbandonedStagingRemovesItsFiles) {
  Install in;
  in.package(Install::full());
  {
    auto staged = stage_package(in.pkg, in.bin);
    ASSERT_TRUE(staged) << staged.error();
    // Three installed files plus three staged ones make six, which shows that staging unpacks into
    // the program folder itself.
    EXPECT_EQ(in.listing().size(), 6u);
  }
  EXPECT_EQ(in.listing(), (std::vector<std::string>{"orvik", "orvik-gtk.so", "orvik-sidecar"}));
  EXPECT_EQ(in.read("orvik"), "old orvik");
}
