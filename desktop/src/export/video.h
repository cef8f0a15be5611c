// Films of the open song whose pictures the page draws: the host renders the
// sound and collects the visual events; the page asks for the job, encodes
// each frame as H.264 and hands the frames back, which the film writer puts
// beside the sound in one MP4.
//
// `Films` is the application's one table of the film the page can serve: a
// slot for at most one session and the token counter, shared with every
// `PagePicture`. The page's four film commands run on the main thread; the
// picture's `start` and `next` run on "vorn-export-video". Every operation on
// the slot holds its mutex throughout, and `send` queues the message while
// holding it, so no message reaches a film whose session was replaced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.h"
#include "desktop-protocol/src/exports/film_job.h"
#include "desktop-protocol/src/exports/request.h"
#include "desktop/src/export/progress.h"
#include "native-window/src/export/film.h"
#include "native-window/src/export/render.h"
#include "platform/src/channel.h"
#include "platform/src/clock.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::exports::video {

namespace text {
inline constexpr std::string_view size = "Choose 1080p or 720p, at 30 or 60 frames a second.";
inline constexpr std::string_view not_open = "Open this song to export its video: the visual films the open song.";
inline constexpr std::string_view started_twice = "The film started twice.";
inline constexpr std::string_view silent =
    "The visual stopped answering while the film was made. Keep VORN open and try exporting again.";
inline constexpr std::string_view not_filmed = "The visual could not be filmed.";
inline constexpr std::string_view as_json = "The film's frames come as bytes.";
inline constexpr std::string_view cut_short = "The film's frames were cut short.";
inline constexpr std::string_view left_over = "The film's frames do not add up.";
}  // namespace text

// How long the page may stay silent before the film gives up, and how often
// the waiting picture looks at the stop flag.
inline constexpr std::uint64_t silence_ns = 60'000'000'000;
inline constexpr std::chrono::milliseconds look = std::chrono::milliseconds(100);
// Frame slots reserved before any record is read, whatever the body claims.
inline constexpr std::size_t reserved_frames = 1024;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// 1080p at 30 frames a second when the request names no size.
vorn_base::Result<Size> film_size(const std::optional<vorn_desktop_protocol::exports::FilmOptions>& options);
// The video bit rate the page's encoder is to use, in bits a second.
std::uint32_t bit_rate(const Size& size) noexcept;

// What the page's commands put on a film's channel: frames, the decoder
// configuration at the end, or the page's own failure.
using Message = vorn_native_window::exports::film::FilmBatch;

struct Session {
  vorn_platform::Sender<Message> sender;
  std::optional<vorn_desktop_protocol::exports::FilmJob> job;  // until the page takes it
  std::uint32_t token = 0;
};

// What the table and its pictures share.
struct Shared {
  std::mutex mutex;
  std::optional<Session> slot;
  std::atomic<std::uint32_t> tokens{0};
  std::shared_ptr<const vorn_platform::Clock> clock;
};

class Films {
 public:
  explicit Films(std::shared_ptr<const vorn_platform::Clock> clock = std::make_shared<vorn_platform::MonotonicClock>());

  // Replaces whatever session the slot held.
  void open(Session session) const;
  // Delivers `message` to the film of `token`, or "Stopped. Nothing was saved."
  vorn_base::Result<void> send(std::uint32_t token, Message message) const;
  // The pending job, once.
  std::optional<vorn_desktop_protocol::exports::FilmJob> take_job() const;

  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// The film writer's picture source: the page, through the film table.
// Dropping a started picture ends its session unless a newer film holds the
// slot.
class PagePicture final : public vorn_native_window::exports::film::FilmPicture {
 public:
  PagePicture(const Films& films, progress::Flag stop, std::uint32_t bit_rate);
  PagePicture(PagePicture&&) noexcept = default;
  PagePicture& operator=(PagePicture&&) = delete;
  PagePicture(const PagePicture&) = delete;
  ~PagePicture() override;

  vorn_base::Result<void> start(const vorn_native_window::exports::film::FilmPlan& plan) override;
  vorn_native_window::exports::film::FilmBatch next() override;

 private:
  vorn_platform::Receiver<Message> receiver_;
  std::optional<vorn_platform::Sender<Message>> sender_;
  bool started_ = false;
  std::uint32_t token_ = 0;
  std::uint64_t last_ns_ = 0;
  std::shared_ptr<Shared> shared_;
  progress::Flag stop_;
  std::uint32_t bit_rate_ = 0;
};

// A frames body read: the film's token and its frames, copied out of it.
struct Batch {
  std::uint32_t token = 0;
  std::vector<vorn_native_window::exports::film::FilmFrame> frames;
};
vorn_base::Result<Batch> read_frames(std::string_view body);

// The page's film commands. `body` is none when the frames came as JSON.
vorn_base::Result<std::optional<vorn_desktop_protocol::exports::FilmJob>> desktop_film_job(const Films& films,
                                                                                          std::uint32_t version);
vorn_base::Result<void> desktop_film_frames(const Films& films, std::optional<std::string_view> body);
vorn_base::Result<void> desktop_film_done(const Films& films, std::uint32_t version, std::uint32_t token,
                                          std::vector<std::uint8_t> avcc);
vorn_base::Result<void> desktop_film_failed(const Films& films, std::uint32_t version, std::uint32_t token,
                                            std::string message);

// Everything the film's thread owns.
struct Film {
  vorn_native_window::exports::render::Song song;  // set up at the export's rate
  Size size;
  std::filesystem::path destination;
};

// Films on "vorn-export-video" at the utility class and answers the receipt
// or the sentence; a finished film becomes the last export.
vorn_platform::tasks::Job<progress::Ending> export_film(vorn_platform::tasks::Runtime& runtime, Film film,
                                                        const Films& films, const progress::Exporting& guard,
                                                        const progress::Exports& exports);

}  // namespace vorn_desktop::exports::video
