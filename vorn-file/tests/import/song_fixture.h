// One song file bringing a pad sample, a take with notes, a character and an
// instrument, opened from memory, for the planner's and applier's tests.
#pragma once

#include <memory>
#include <string>

#include "vorn-file/src/hash.h"
#include "vorn-file/src/open.h"
#include "vorn-file/tests/fixture.h"
#include "vorn-file/tests/folder_fixture.h"

namespace vorn_file_test {

// The defaults fit the song text that song_file() writes: it names character "warm" and instrument
// "keys", so a replaced text should keep those ids for the references to hold.
struct SongParts {
  std::string take = "RIFF take bytes";
  std::string sample = "RIFF sample bytes";
  std::string notes = R"({"id": "t1", "notes": []})";
  std::string character = character_text("warm");
  std::string definition = instrument_text("keys");
  std::string mix = R"({"sounds": {"keys": {"level": 1}}})";
  std::vector<AssetBytes> extra;
};

// Handed out by unique_ptr so that bytes stays at one address: moving a std::string can move its
// characters, and the archive reads from them.
struct OpenedSong {
  std::string bytes;  // the source of `file`'s archive: kept alive beside it
  std::optional<vorn_file::open::SongFile> file;
};

// "h" and the first 16 hex digits of the take's SHA-256, 17 characters in all.
inline std::string take_name(const std::string& take) { return "h" + vorn_file::hash::sha256(take).substr(0, 16); }

inline std::unique_ptr<OpenedSong> song_file(const SongParts& p = {}) {
  const std::string take_sha = vorn_file::hash::sha256(p.take);
  const std::string sample_sha = vorn_file::hash::sha256(p.sample);
  // The sample is referred to by its full hash, the take by the id "t1"; the take's hash shows up
  // only in its asset path.
  const std::string song = R"({"version": 8, "length": 4, "kinds": ["audio"],
    "layers": [{"track": 0, "notes": [], "span": [0, 4], "audio": {"id": "t1", "at": 0}}],
    "drums": {"samples": [{"hash": ")" + sample_sha + R"("}]},
    "instruments": ["keys"], "mix": )" + p.mix + R"(,
    "sound": {"environment": {"character": "warm"}}})";
  std::vector<AssetBytes> assets{{"audio/" + take_sha + ".wav", p.take, manifest::Role::Take, "t1"},
                                 {"audio/" + take_sha + ".json", p.notes, manifest::Role::TakeNotes, "t1"},
                                 {"samples/" + sample_sha + ".wav", p.sample, manifest::Role::Sample, std::nullopt},
                                 {"characters/warm.json", p.character, manifest::Role::Character, "warm"},
                                 {"instruments/keys/definition.json", p.definition, manifest::Role::Instrument, "keys"}};
  for (const AssetBytes& a : p.extra) assets.push_back(a);
  auto opened = std::make_unique<OpenedSong>();
  // The bytes must be in their final place before open_document() reads from them.
  opened->bytes = zip(document_items(manifest::Kind::Song, song, assets)).value();
  auto file = open_document(opened->bytes, manifest::Kind::Song);
  // A failure to open marks the test failed but still returns, with file empty, so a caller checks
  // file before using it.
  if (!file) ADD_FAILURE() << file.error().text();
  else opened->file.emplace(std::move(*file));
  return opened;
}

}  // namespace vorn_file_test
