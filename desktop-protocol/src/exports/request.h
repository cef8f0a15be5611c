// What the page asks for when it starts an export: read strictly from the
// export command's argument, an object (keys in the order the page first
// wrote them, each with the value it wrote last) or an array of the seven
// values in row order, the last four of which may be left off.
//
// Pure; reading allocates only the record and the error text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_desktop_protocol::exports {

enum class ExportKind : std::uint8_t { Midi, Wav, Aiff, Flac, M4a, Mp3, Stems, Dawproject, Video };
std::string_view text(ExportKind kind) noexcept;
vorn_base::Result<ExportKind> read_kind(const vorn_base::json::Value& value);

struct FilmOptions {
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  friend bool operator==(const FilmOptions&, const FilmOptions&) = default;
};

struct ExportRequest {
  ExportKind kind = ExportKind::Midi;
  std::optional<std::string> song;  // none: the open song
  std::string name;
  std::optional<bool> float_samples;  // "float"
  std::optional<std::uint32_t> rate;  // none: the output device's
  std::optional<FilmOptions> film;
  std::optional<std::array<double, 2>> range;  // start, end; none: the whole song
  friend bool operator==(const ExportRequest&, const ExportRequest&) = default;

  // `value` is parsed with `json::Repeats::keep`, so that a key the page
  // wrote twice is read once, with its last value.
  static vorn_base::Result<ExportRequest> read(const vorn_base::json::Value& value);
};

}  // namespace vorn_desktop_protocol::exports
