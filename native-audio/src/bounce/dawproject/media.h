// The audio files of a DAWproject archive: each rendered strip, the mix and
// every recording the song plays, known by their entry name and WAV facts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/src/result.h"
#include "native-audio/src/bounce/bounce.h"
#include "native-audio/src/bounce/stems.h"
#include "vorn-file/src/container/write.h"

namespace vorn_native_audio::bounce::dawproject {

struct Media {
  std::string name;  // the entry in the archive, "audio/mix.wav"
  std::filesystem::path path;
  double seconds = 0.0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  // From the file's WAV header.
  static vorn_base::Result<Media> wav(std::string name, const std::filesystem::path& path);
  // The archive's item: the file measured once in 64 KiB chunks (the stop
  // flag read before the first and after every chunk), reopened when the
  // archive writes it.
  vorn_base::Result<vorn_file::container::write::Item> item(const StopFlag& stop) const;
};

struct StripMedia {
  stems::Strip strip;
  Media media;
};

// Recording id to its media, in byte order of the ids.
using Recordings = std::map<std::string, Media>;

}  // namespace vorn_native_audio::bounce::dawproject
