// A library root in a fresh temporary folder, and a small stand-in for the
// instrument layer: a definition is any JSON object (its id, name, tags and
// origin are read), "piano" and "lofi" are built in, "vorn-piano" and
// "vorn-bells" are stock, and the folder check refuses a definition whose
// "refuse" member lists issues.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "instrument/src/compile/instrument.h"
#include "mcp/src/library/library.h"

namespace vorn_mcp::library::test {

namespace json = vorn_base::json;

// The extra text is spliced in as raw JSON members, without a leading comma, and the id is not
// escaped, so it must not contain quotes or backslashes.
inline std::string definition(std::string_view id, std::string_view extra = "") {
  return "{\"id\": \"" + std::string(id) + "\", \"name\": \"" + std::string(id) + " sound\"" +
         (extra.empty() ? "" : ", " + std::string(extra)) + "}\n";
}

// Makes the folders on the way and replaces a file that is already there.
inline void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as empty, so a test that must tell the two apart has to check that the file
// exists.
inline std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Unlike a real compile, this asks for nothing beyond a JSON object: absent members become empty
// strings, and the origin keeps its default unless it is "builder". The fixed cost gives tests a
// known number to look for.
inline Compiled fake_compile(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(vorn_instrument::error::DefinitionError::make(vorn_instrument::error::ErrorKind::Json, "$",
                                                                         "not JSON"));
  }
  vorn_instrument::compile::CompiledInstrument out;
  out.metadata.id = parsed->value("id", "");
  out.metadata.name = parsed->value("name", "");
  out.metadata.description = parsed->value("description", "");
  if (parsed->contains("tags")) out.metadata.tags = (*parsed)["tags"].get<std::vector<std::string>>();
  if (parsed->value("origin", "") == "builder") out.metadata.origin = vorn_instrument::compile::Origin::Builder;
  out.cost = 7;
  return out;
}

inline Checked fake_check(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return Rejection{{Issue{"definition.json", "is not valid JSON", std::nullopt}}};
  if (parsed->contains("refuse")) {
    Rejection rejection;
    // Each issue is an array of three: two strings and a third that is a string or null. A shorter
    // array or another type would throw or fail here instead of giving a rejection.
    for (const auto& issue : (*parsed)["refuse"]) {
      rejection.issues.push_back(Issue{issue[0].get<std::string>(), issue[1].get<std::string>(),
                                       issue[2].is_null() ? std::nullopt
                                                          : std::optional<std::string>(issue[2].get<std::string>())});
    }
    return rejection;
  }
  return Playable{text, text};
}

inline Seam fake_seam() {
  // Starts from the standard seam and replaces members one by one, so a member not assigned below
  // keeps its real behaviour. The returned views point at string literals, which live as long as
  // the program.
  Seam s = standard();
  s.bundled = [](std::string_view id) -> std::optional<std::string_view> {
    if (id == "piano") return R"({"id": "piano", "name": "Piano"})";
    if (id == "lofi") return R"({"id": "lofi", "name": "Lofi"})";
    if (id == "wurlitzer") return R"({"id": "wurlitzer", "name": "Wurli"})";
    return std::nullopt;
  };
  s.suite = [](std::string_view id) -> std::optional<std::string_view> {
    if (id == "vorn-piano") return R"({"id": "vorn-piano", "name": "Stock Piano"})";
    if (id == "vorn-bells") return R"({"id": "vorn-bells", "name": "Bells"})";
    return std::nullopt;
  };
  // The gap between 0 and 5 shows whether code sorts by position or wrongly counts on consecutive
  // numbers.
  s.suite_position = [](std::string_view id) -> std::optional<std::size_t> {
    if (id == "vorn-piano") return 0;
    if (id == "vorn-bells") return 5;
    return std::nullopt;
  };
  s.compile = fake_compile;
  // Reads the file anew on each call, so a test can change the folder and see the verdict change.
  // The two checks below judge the candidate's text alone and ignore the folders and files passed
  // along.
  s.check_folder = [](const fs::path& folder) -> Checked {
    std::ifstream in(folder / "definition.json", std::ios::binary);
    if (!in) return Rejection{{Issue{"definition.json", "is missing from the instrument's folder", std::nullopt}}};
    return fake_check({std::istreambuf_iterator<char>(in), {}});
  };
  s.check = [](const Candidate& candidate, const fs::path&, std::vector<MemoryFile>&) -> Checked {
    return fake_check(candidate.definition);
  };
  s.check_staged = [](const Candidate& candidate, const fs::path&, const fs::path&,
                      const std::vector<std::string>&) -> Checked { return fake_check(candidate.definition); };
  return s;
}

// A definition the real compiler and folder check accept.
inline std::string real_definition(std::string_view id, std::string_view name = "Test sine") {
  return R"({"format": "vorn.instrument/1", "id": ")" + std::string(id) + R"(", "name": ")" + std::string(name) +
         R"(", "gm_program": 4, "license": "CC0-1.0",
  "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}],
            "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}},
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}],
  "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}}})";
}

struct LibraryTest : ::testing::Test {
  fs::path dir;
  std::optional<Override> fakes;
  std::optional<Library> lib;
  // Asked from SetUp and not from a constructor, where a derived class's answer would not be
  // reached yet.
  virtual bool real() const { return false; }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorn-mcp-library-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer that can be
    // changed.
    dir = ::mkdtemp(pattern.data());
    // The fakes go in before the library is made, so it meets them from its first call. TearDown
    // works in reverse, dropping the library while they are still in place.
    if (!real()) fakes.emplace(fake_seam());
    lib.emplace(Library::make(dir));
  }
  void TearDown() override {
    lib.reset();
    fakes.reset();
    std::error_code ec;
    // A test may have taken away rights on the root to provoke failures, and without them the
    // removal could not list or delete its contents. Errors are swallowed, since cleaning up
    // should not fail a test.
    fs::permissions(dir, fs::perms::all, ec);
    fs::remove_all(dir, ec);
  }
  fs::path instrument(std::string_view id) const { return lib->instruments() / std::string(id); }
  // A library instrument folder with a definition and the given files.
  void make_instrument(std::string_view id, std::vector<std::pair<std::string, std::string>> files = {}) const {
    put(instrument(id) / "definition.json", definition(id));
    for (const auto& [name, bytes] : files) put(instrument(id) / name, bytes);
  }
  // Every file below `folder`, hidden or not, with its bytes; the writers'
  // lock file, which stays once made, aside.
  static std::vector<std::pair<std::string, std::string>> tree(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    // The error-code forms keep a missing folder from throwing; it gives an empty list.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file() && it->path().filename() != ".vorn.lock") out.emplace_back(fs::relative(it->path(), folder).string(), slurp(it->path()));
    }
    // Directory order is unspecified, so sorting is what lets two snapshots be compared directly.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The instrument layer's own compiler and folder check.
struct RealLibraryTest : LibraryTest {
  bool real() const override { return true; }
};

}  // namespace vorn_mcp::library::test
