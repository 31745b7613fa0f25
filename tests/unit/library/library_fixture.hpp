#pragma once
// Small library folders for the library tests: a root with book folders and files written by hand.
#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.hpp"
#include "support/test_env.hpp"

namespace orvik::test {

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A library root with state.db beside the books (the database is created only when asked).
struct Library {
  TempDir dir;
  std::filesystem::path root() const { return dir.path(); }
  std::filesystem::path db() const { return dir / "state.db"; }
  std::filesystem::path book(const std::string& id) const { return dir / id; }
  // A book folder holding meta.json (its text given whole).
  std::filesystem::path add_book(const std::string& id, const std::string& meta = R"({"title":"T"})") const {
    write_text(book(id) / "meta.json", meta);
    return book(id);
  }
  void file(const std::string& id, const std::string& name, const std::string& text) const {
    write_text(book(id) / name, text);
  }
};

}  // namespace orvik::test
