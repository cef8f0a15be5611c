// Reads the bytes as the raw body the page posts with a film's frames: the
// body is read within its bounds (ASan sees the copy end where the body
// does), a batch is accepted only when its records add up to the body
// exactly, every record's bytes are copied whole, and a batch for the
// running film reaches its picture unchanged; everything else is one of the
// command's sentences.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/fuzz/input.h"
#include "desktop/src/export/video.h"

namespace {
namespace video = vorn_desktop::exports::video;
namespace film = vorn_native_window::exports::film;
using vorn_core::fuzz::require;

bool known(const std::string& error) {
  return error == video::text::cut_short || error == video::text::left_over ||
         error == "Unsupported VORN desktop bridge version" || error == "Stopped. Nothing was saved.";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact copy, so that a read past the body is a read past the buffer.
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view body(copy.get(), size);

  const auto read = video::read_frames(body);
  if (!read) {
    require(known(read.error()), "a refused body gives one of the command's sentences");
  } else {
    std::size_t total = 12;
    for (const film::FilmFrame& f : read->frames) total += 9 + f.bytes.size();
    require(total == size, "an accepted body is exactly its records");
    if (read->frames.size() <= video::reserved_frames)
      require(read->frames.capacity() <= video::reserved_frames, "no more slots than the cap before the records");
  }

  // The same body for the film that is running.
  static const video::Films films;
  video::PagePicture picture(films, nullptr, 6'000'000);
  film::FilmPlan plan;
  plan.frames = 1;
  require(static_cast<bool>(picture.start(plan)), "a new picture starts");
  const std::uint32_t token = films.take_job()->token;
  if (size >= 8) {
    for (int i = 0; i < 4; ++i) copy[4 + i] = static_cast<char>((token >> (8 * i)) & 0xff);
  }
  const auto sent = video::desktop_film_frames(films, body);
  const auto again = video::read_frames(body);
  require(static_cast<bool>(sent) == static_cast<bool>(again), "the command sends what it reads");
  if (sent) {
    const film::FilmBatch batch = picture.next();
    const auto* frames = std::get_if<film::Frames>(&batch);
    require(frames != nullptr && frames->frames.size() == again->frames.size(), "the picture gets the batch whole");
    for (std::size_t i = 0; i < frames->frames.size(); ++i)
      require(frames->frames[i].bytes == again->frames[i].bytes && frames->frames[i].index == again->frames[i].index,
              "each frame arrives as it was read");
  } else {
    require(known(sent.error()), "a refused post gives one of the command's sentences");
  }
  return 0;
}
