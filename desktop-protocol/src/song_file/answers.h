// The answers of the song and library file commands. Written only; every key
// is always written, an absent value as null. A command with nothing to
// report answers with the literal null instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-protocol/src/state/write.h"

namespace vorn_desktop_protocol::song_file {

// Each enumerator's value is its index in the `texts` array of `text` below, so the two orders
// must match: Kit is 1 and gives "kit". A new kind needs its word at the same place and a larger
// array.
enum class LibraryFileKind : std::uint8_t { Instrument, Kit, Chain, Character };
inline std::string_view text(LibraryFileKind v) noexcept {
  constexpr std::array<std::string_view, 4> texts{"instrument", "kit", "chain", "character"};
  // The index is not checked, so `v` must be one of the four enumerators.
  return texts[static_cast<std::size_t>(v)];
}
template <typename Writer>
void put(Writer& out, LibraryFileKind v) {
  out.string(text(v));
}

// Only `revision` and `notice` can be absent. The other members go out with whatever they hold, so
// an unset title is an empty string, not null.
struct SongFileOpened {
  std::string song;
  bool existing = false;
  std::string title;
  // Optional so that revision 0 stays distinct from having no revision to report.
  std::optional<std::uint64_t> revision;
  std::optional<std::string> notice;
};
template <typename Writer>
void put(Writer& out, const SongFileOpened& r) {
  out.begin_object();
  write::member(out, "song", r.song);
  write::member(out, "existing", r.existing);
  write::member(out, "title", r.title);
  write::member(out, "revision", r.revision);
  write::member(out, "notice", r.notice);
  out.end_object();
}

struct SongFileSaved {
  std::string path;
  std::string folder;
  std::uint64_t bytes = 0;
  std::vector<std::string> left_out;
};
template <typename Writer>
void put(Writer& out, const SongFileSaved& r) {
  out.begin_object();
  write::member(out, "path", r.path);
  write::member(out, "folder", r.folder);
  write::member(out, "bytes", r.bytes);
  // The page's key is spelled only in this string. Renaming the C++ member leaves the answer
  // unchanged, while editing the string changes what the page receives.
  write::member(out, "leftOut", r.left_out);
  out.end_object();
}

struct MidiImported {
  std::string song;
  std::string title;
  double bpm = 0;
  bool tempo_changes = false;
  std::vector<std::string> left_out;
  // Unlike the revision in SongFileOpened this one is a plain number, so an answer that never sets
  // it reports 0 and not null.
  std::uint64_t revision = 0;
};
template <typename Writer>
void put(Writer& out, const MidiImported& r) {
  out.begin_object();
  write::member(out, "song", r.song);
  write::member(out, "title", r.title);
  write::member(out, "bpm", r.bpm);
  write::member(out, "tempoChanges", r.tempo_changes);
  write::member(out, "leftOut", r.left_out);
  write::member(out, "revision", r.revision);
  out.end_object();
}

struct InstrumentFileSaved {
  std::string path;
  // Being a plain string, the missing parent is written as an empty string; a reader that tests
  // for null would not notice it.
  std::string folder;  // empty when the path has no parent
  std::uint64_t bytes = 0;
};
template <typename Writer>
void put(Writer& out, const InstrumentFileSaved& r) {
  out.begin_object();
  write::member(out, "path", r.path);
  write::member(out, "folder", r.folder);
  write::member(out, "bytes", r.bytes);
  out.end_object();
}

struct InstrumentFileImported {
  std::string id;
  std::string name;
  bool existing = false;
};
template <typename Writer>
void put(Writer& out, const InstrumentFileImported& r) {
  out.begin_object();
  write::member(out, "id", r.id);
  write::member(out, "name", r.name);
  write::member(out, "existing", r.existing);
  out.end_object();
}

struct LibraryFileImported {
  // The default is a real kind, so an answer that forgets to set it claims to be an instrument.
  LibraryFileKind kind = LibraryFileKind::Instrument;
  std::string id;
  std::string name;
  bool existing = false;
};
template <typename Writer>
void put(Writer& out, const LibraryFileImported& r) {
  out.begin_object();
  write::member(out, "kind", r.kind);
  write::member(out, "id", r.id);
  write::member(out, "name", r.name);
  write::member(out, "existing", r.existing);
  out.end_object();
}

// Holds ready-made text but no instrument id, so whoever asks the question must remember which
// instrument it concerns. InstrumentDeleted, the answer after the deletion, does carry the id.
struct InstrumentDeleteQuestion {
  std::string message;
  std::string detail;
  // A vector has no absent state: when no track is concerned the list is simply empty.
  std::vector<std::uint32_t> tracks;
};
template <typename Writer>
void put(Writer& out, const InstrumentDeleteQuestion& r) {
  out.begin_object();
  write::member(out, "message", r.message);
  write::member(out, "detail", r.detail);
  write::member(out, "tracks", r.tracks);
  out.end_object();
}

struct InstrumentDeleted {
  std::string id;
  std::string name;
  std::vector<std::uint32_t> tracks;
};
template <typename Writer>
void put(Writer& out, const InstrumentDeleted& r) {
  out.begin_object();
  write::member(out, "id", r.id);
  write::member(out, "name", r.name);
  write::member(out, "tracks", r.tracks);
  out.end_object();
}

}  // namespace vorn_desktop_protocol::song_file
