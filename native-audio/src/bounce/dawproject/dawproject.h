// The DAWproject export: one archive another music program opens as an
// editable project. Each strip rendered alone as one long clip, its source
// material (notes, drum bars, recorded clips) on a muted companion track,
// the reference mix on a muted track, and every recording the song plays.
//
// Rendered into a stems staging folder, packed there, and moved to the
// destination without ever replacing anything. Runs on the caller's thread;
// the stop flag is read before the work, by each render, per 64 KiB of
// every media file measured, at every archive write and before publishing.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/src/result.h"
#include "native-audio/src/bounce/bounce.h"
#include "native-audio/src/bounce/dawproject/media.h"
#include "native-audio/src/bounce/song.h"
#include "vorn-file/src/container/io.h"

namespace vorn_native_audio::bounce::dawproject {

inline constexpr const char* taken_text = "A file already exists here. Choose another name for the editable project.";

// The archive's output: every write first reads the stop flag.
class StoppableWriter final : public vorn_file::container::io::Sink {
 public:
  StoppableWriter(int fd, StopFlag stop) noexcept : fd_(fd), stop_(std::move(stop)) {}
  std::expected<void, vorn_file::container::io::Failure> write(std::string_view bytes) override;

 private:
  int fd_;
  StopFlag stop_;
};

// (steps done, steps total)
using StepProgress = std::function<void(std::uint64_t, std::uint64_t)>;

vorn_base::Result<Rendered> write_dawproject(song::Song song, const song::Setup& setup, std::string_view title,
                                             const std::filesystem::path& destination, StopFlag stop,
                                             const StepProgress& progress);

}  // namespace vorn_native_audio::bounce::dawproject
