/*
 * Exports a film whose frames come from the page. `export_film` runs the writer on a thread with a
 * `PagePicture`, whose `start` puts a session with a job and a fresh token into the shared slot.
 * The page takes that job once, then sends frames, done or failed under its token; `Films::send`
 * passes them through a channel to `PagePicture::next`. The slot holds one session under the
 * shared mutex, and replacing or clearing it drops the session's sender, which closes the channel.
 */
#include "desktop/src/export/video.h"

#include <algorithm>
#include <variant>

#include "base/src/unicode.h"
#include "desktop-protocol/src/state/state_change.h"
#include "desktop/src/delivery/events.h"
#include "desktop/src/export/render.h"
#include "native-window/src/view/process.h"

namespace vorn_desktop::exports::video {

namespace protocol = vorn_desktop_protocol;
namespace film = vorn_native_window::exports::film;
using vorn_base::Result;

namespace {

// Installs the one current session. From then on, messages carrying the older film's token are
// refused by `Films::send`.
void replace(Shared& shared, Session session) {
  std::lock_guard lock(shared.mutex);
  // The older film's sender goes with its session, closing its channel.
  shared.slot.reset();
  shared.slot.emplace(std::move(session));
}

Result<void> version_check(std::uint32_t version) {
  if (version != protocol::bridge_version) return std::unexpected(std::string(protocol::unsupported_bridge));
  return {};
}

// Reads four bytes, lowest first: 01 02 00 00 gives 513. There is no bounds check, so the caller
// must have made sure that `at + 4` lies within the body.
std::uint32_t u32_at(std::string_view body, std::size_t at) noexcept {
  // Goes through `unsigned char` because a plain `char` may be signed: 0xFF would widen to
  // 0xFFFFFFFF and spoil the higher bytes.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(body[at + i])); };
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

}  // namespace

Result<Size> film_size(const std::optional<protocol::exports::FilmOptions>& options) {
  const std::uint32_t height = options ? options->height : 1080;
  const std::uint32_t fps = options ? options->fps : 30;
  if ((height != 1080 && height != 720) || (fps != 30 && fps != 60)) return std::unexpected(std::string(text::size));
  // Multiplies before dividing, as 16 / 9 alone is 1 in integers: 1080 gives a width of 1920 and
  // 720 gives 1280.
  return Size{.width = height * 16 / 9, .height = height, .fps = fps};
}

std::uint32_t bit_rate(const Size& size) noexcept {
  const std::uint32_t base = size.height >= 1080 ? 12'000'000 : 6'000'000;
  // 60 fps adds half: 12,000,000 becomes 18,000,000 at height 1080, and 6,000,000 becomes
  // 9,000,000 at 720.
  return size.fps >= 31 ? base + base / 2 : base;
}

Films::Films(std::shared_ptr<const vorn_platform::Clock> clock) : shared_(std::make_shared<Shared>()) {
  shared_->clock = std::move(clock);
}

void Films::open(Session session) const { replace(*shared_, std::move(session)); }

Result<void> Films::send(std::uint32_t token, Message message) const {
  // One lock covers the token check and the send, so the session cannot be replaced between them
  // and a late message cannot land in a newer film.
  std::lock_guard lock(shared_->mutex);
  if (!shared_->slot || shared_->slot->token != token || !shared_->slot->sender.send(std::move(message)))
    return std::unexpected(std::string(progress::text::stopped));
  return {};
}

std::optional<protocol::exports::FilmJob> Films::take_job() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->slot) return std::nullopt;
  // Leaves the job empty but the session in place: a second call gets none, while frames under the
  // token are still accepted.
  return std::exchange(shared_->slot->job, std::nullopt);
}

PagePicture::PagePicture(const Films& films, progress::Flag stop, std::uint32_t bit_rate)
    : shared_(films.shared()), stop_(std::move(stop)), bit_rate_(bit_rate) {
  // The channel exists from construction, but the sender stays here until `start` moves it into a
  // session, so the page cannot send before then.
  auto [sender, receiver] = vorn_platform::channel<Message>();
  sender_.emplace(std::move(sender));
  receiver_ = std::move(receiver);
  last_ns_ = shared_->clock->now_ns();
}

PagePicture::~PagePicture() {
  // A picture that never started put no session in the slot, and one whose `shared_` was moved out
  // has nothing left to clear.
  if (!started_ || !shared_) return;
  std::lock_guard lock(shared_->mutex);
  // The token check keeps this picture from closing the session of a newer film that has since
  // taken the slot.
  if (shared_->slot && shared_->slot->token == token_) shared_->slot.reset();
}

Result<void> PagePicture::start(const film::FilmPlan& plan) {
  if (!sender_) return std::unexpected(std::string(text::started_twice));
  vorn_platform::Sender<Message> sender = std::move(*sender_);
  // Moving out of an optional leaves it engaged, so without this reset a second `start` would pass
  // the check above with a moved-from sender. It also leaves the session as the sender's only
  // holder.
  sender_.reset();
  std::vector<delivery::FilmEvent> events;
  events.reserve(plan.events.size());
  for (const film::FilmEvent& e : plan.events) {
    events.push_back({.kind = e.event, .seconds = e.at});
  }
  // `fetch_add` returns the value before the addition, so the 1 is added again to get this film's
  // own number.
  const std::uint32_t token = shared_->tokens.fetch_add(1, std::memory_order_acq_rel) + 1;
  Session session{.sender = std::move(sender),
                  .job = protocol::exports::FilmJob{.token = token,
                                                    .width = plan.width,
                                                    .height = plan.height,
                                                    .fps = plan.frame_rate,
                                                    .frames = plan.frames,
                                                    .bit_rate = bit_rate_,
                                                    .events = delivery::film_events(events, 0)},
                  .token = token};
  replace(*shared_, std::move(session));
  // Set only after the session is in the slot, so a throw before that leaves the destructor
  // nothing to clear.
  started_ = true;
  token_ = token;
  // Restarts the silence count, so time spent between construction and `start` is not held against
  // the page.
  last_ns_ = shared_->clock->now_ns();
  return {};
}

// Waits in slices of `look`, so that a closed channel, a stop or a long silence is noticed even
// when no message comes. Those checks run only after a slice brought nothing; a message that
// arrived is returned first.
film::FilmBatch PagePicture::next() {
  for (;;) {
    std::optional<Message> message = receiver_.receive_for(look);
    if (message) {
      // Only frames restart the silence count; the other messages are handed on without touching
      // it.
      if (std::holds_alternative<film::Frames>(*message)) last_ns_ = shared_->clock->now_ns();
      return std::move(*message);
    }
    // Closed: no session will ever send again.
    if (receiver_.finished()) return film::Failed{std::string(text::silent)};
    // Uses the renderer's own stop sentence because `stop_text` recognises that exact text and
    // turns it into the page's wording.
    if (stop_ && stop_->load(std::memory_order_acquire)) return film::Failed{std::string(vorn_native_window::exports::render::stopped_text())};
    const std::uint64_t now = shared_->clock->now_ns();
    // The first comparison guards the unsigned subtraction: a reading of 400 after 500 would wrap
    // to a huge number and count as silence.
    if (now > last_ns_ && now - last_ns_ > silence_ns) return film::Failed{std::string(text::silent)};
  }
}

// Layout: version, token and count of four bytes each, then for each frame a four-byte index, a
// key byte, a four-byte length and the data. One frame of 5 bytes makes 12 + 9 + 5 = 26 bytes, and
// `at` goes 12, 21, 26.
Result<Batch> read_frames(std::string_view body) {
  if (body.size() < 4) return std::unexpected(std::string(text::cut_short));
  // Checked as soon as four bytes are there, so a body in another version is reported as such even
  // if it is shorter than this header.
  if (u32_at(body, 0) != protocol::bridge_version) return std::unexpected(std::string(protocol::unsupported_bridge));
  if (body.size() < 12) return std::unexpected(std::string(text::cut_short));
  Batch out;
  out.token = u32_at(body, 4);
  const std::uint32_t count = u32_at(body, 8);
  // The count comes from the body and is not yet proven, so the reservation is capped; more frames
  // than that still fit, as the vector grows.
  out.frames.reserve(std::min<std::size_t>(count, reserved_frames));
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (body.size() - at < 9) return std::unexpected(std::string(text::cut_short));
    const std::uint32_t index = u32_at(body, at);
    const bool key = body[at + 4] != 0;
    const std::size_t length = u32_at(body, at + 5);
    at += 9;
    // Compares with what remains instead of adding `length` to `at`. The subtraction cannot wrap,
    // because `at` never passes the end of the body.
    if (body.size() - at < length) return std::unexpected(std::string(text::cut_short));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data() + at);
    out.frames.push_back(film::FilmFrame{.bytes = {bytes, bytes + length}, .index = index, .key = key});
    at += length;
  }
  if (at != body.size()) return std::unexpected(std::string(text::left_over));
  return out;
}

Result<std::optional<protocol::exports::FilmJob>> desktop_film_job(const Films& films, std::uint32_t version) {
  // The version is checked first because taking the job empties it: a refused call leaves it for a
  // later one.
  if (auto checked = version_check(version); !checked) return std::unexpected(std::move(checked).error());
  return films.take_job();
}

Result<void> desktop_film_frames(const Films& films, std::optional<std::string_view> body) {
  if (!body) return std::unexpected(std::string(text::as_json));
  auto batch = read_frames(*body);
  if (!batch) return std::unexpected(std::move(batch).error());
  return films.send(batch->token, film::Frames{std::move(batch->frames)});
}

Result<void> desktop_film_done(const Films& films, std::uint32_t version, std::uint32_t token,
                               std::vector<std::uint8_t> avcc) {
  if (auto checked = version_check(version); !checked) return checked;
  return films.send(token, film::Done{std::move(avcc)});
}

Result<void> desktop_film_failed(const Films& films, std::uint32_t version, std::uint32_t token,
                                 std::string message) {
  if (auto checked = version_check(version); !checked) return checked;
  // A blank or whitespace-only message would leave the user without a reason, so a fixed sentence
  // replaces it.
  if (vorn_base::unicode::trim(message).empty()) message = std::string(text::not_filmed);
  return films.send(token, film::Failed{std::move(message)});
}

// What the writer's thread owns. At namespace scope: the coroutine's frame
// holds it, and a frame of a function seen outside this file may not hold a
// type that is not.
struct FilmRun {
  Film film;
  PagePicture picture;
  progress::Flag stop;
  progress::Progress progress;
};

vorn_platform::tasks::Job<progress::Ending> export_film(vorn_platform::tasks::Runtime& runtime, Film film,
                                                        const Films& films, const progress::Exporting& guard,
                                                        const progress::Exports& exports) {
  using protocol::exports::ExportPhase;
  const progress::Progress progress = guard.progress();
  progress.phase(ExportPhase::Preparing);
  // Destination and bit rate are read before `film` is moved into the run below.
  const std::filesystem::path destination = film.destination;
  const std::uint32_t rate = bit_rate(film.size);
  // Shared so that the callable stays copyable for `std::function`. If the thread cannot start,
  // the picture is dropped unstarted and leaves the slot alone.
  auto owned = std::make_shared<FilmRun>(FilmRun{.film = std::move(film),
                                             .picture = PagePicture(films, guard.stop(), rate),
                                             .stop = guard.stop(),
                                             .progress = progress});
  auto waiting = on_thread<std::pair<double, std::uint32_t>>(
      runtime, "vorn-export-video", [owned]() -> Outcome {
        (void)vorn_native_window::view::enter_render_class();
        // The picture lives exactly as long as the writer runs: its drop
        // ends the session the page was serving.
        PagePicture picture = std::move(owned->picture);
        Film& f = owned->film;
        VORN_TRY(rendered, vorn_native_window::exports::render::write_film(
                               std::move(f.song), f.size.width, f.size.height, f.size.fps, f.destination,
                               owned->stop, picture, stages(owned->progress)));
        return std::pair{rendered.seconds, rendered.missing_takes};
      });
  auto waited = co_await waiting;
  if (!waited) co_return std::unexpected(stop_text(std::move(waited).error()));
  // Only a finished film becomes the last export; a failed or stopped one returned above.
  exports.exported(destination);
  co_return std::optional(receipt(protocol::exports::ExportKind::Video, destination, waited->first, waited->second));
}

}  // namespace vorn_desktop::exports::video
