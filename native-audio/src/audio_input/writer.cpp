/*
 * Turns captured input blocks into WAV files, one per take, and repairs files that an earlier run
 * left unfinished. The worker thread handles waiting commands first, then ticks: it drains the
 * ring, offers every block to each unfinished take, flushes the placed samples to a ".partial"
 * file and reports what changed. A take's placement keeps a count of frames already laid down, and
 * gaps, overlaps and the stop are all decided against that count. A take gets its final name only
 * after its file has been finished or salvaged, so a leftover ".partial" marks an interrupted one.
 * The recovery function relies on that naming and needs no running thread.
 */
#include "native-audio/src/audio_input/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/src/atomic_write.h"
#include "base/src/os_error.h"
#include "base/src/thread_name.h"
#include "base/src/unicode.h"
#include "native-audio/src/audio_input/clock.h"
#include "platform/src/thread_class.h"

namespace vorn_native_audio::audio_input::writer {

namespace fs = std::filesystem;
using capture::Block;
using vorn_base::Result;

std::string source_text(const Source& source) {
  if (const auto* m = std::get_if<Mono>(&source)) return "Mono(" + std::to_string(m->channel) + ")";
  return "Stereo";
}

// At 48000 frames per second, 10,000,000 ns gives 480 frames. The limits are 2^63 as a double;
// they are tested before the cast because converting an out-of-range double to an integer is
// undefined.
std::int64_t frames_for(Wide nanoseconds, std::uint32_t rate) noexcept {
  const double v = std::round(static_cast<double>(nanoseconds) * static_cast<double>(rate) / 1e9);
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// ---- Placement.

TakeWriter::TakeWriter(TakeSpec spec) : spec_(std::move(spec)) {}

// `pending_` counts samples while `placed_` counts frames: 100 stereo frames append 200 zeros and
// advance `placed_` by 100.
void TakeWriter::silence(std::uint64_t frames) {
  pending_.insert(pending_.end(), frames * channels(), 0.0f);
  placed_ += frames;
}

// Limits a run of silence to the room before the stop. With the stop at 1000 and 900 frames
// placed, a request for 300 yields 100.
std::uint64_t TakeWriter::capped(std::uint64_t frames) const noexcept {
  if (!stop_frame_) return frames;
  const std::uint64_t room = *stop_frame_ > placed_ ? *stop_frame_ - placed_ : 0;
  return std::min(frames, room);
}

// Needs `rate_` to be set, since the stop is kept as a frame count from the take's start. A stop
// before the start becomes frame 0. If fewer frames are placed than the stop allows, the take
// stays open and later pushes fill it up.
void TakeWriter::fix_stop(Instant at) {
  const std::int64_t f = frames_for(static_cast<Wide>(at) - static_cast<Wide>(spec_.start), rate_);
  stop_frame_ = static_cast<std::uint64_t>(std::max<std::int64_t>(f, 0));
  if (placed_ < *stop_frame_) return;
  const std::uint64_t excess = (placed_ - *stop_frame_) * channels();
  // Samples still in memory are simply dropped. Say a stereo take has 1000 frames placed and stops
  // at 900, an excess of 200 samples: with 300 pending, 100 remain; with only 150 pending, the
  // file already holds 925 frames and has to be cut back to 900 by the next flush.
  if (pending_.size() >= excess) {
    pending_.resize(pending_.size() - excess);
  } else {
    // The file already holds frames past the stop.
    pending_.clear();
    truncate_to_ = *stop_frame_;
  }
  placed_ = *stop_frame_;
  done_ = true;
}

void TakeWriter::stop(Instant at) {
  stop_at_ = at;
  // Before the first block the rate is unknown, so only the instant is kept and `push` fixes the
  // stop later.
  if (rate_ != 0) fix_stop(at);
}

void TakeWriter::disconnect() noexcept {
  disconnected_ = true;
  done_ = true;
}

// Updates a running least-squares line of position against time, without storing the blocks. Both
// axes are taken relative to the first block to keep the doubles small and precise.
void TakeWriter::observe(const Block& block) {
  if (!first_block_) first_block_.emplace(block.position, block.time);
  blocks_ += 1.0;
  // The unsigned difference is cast to signed so that a block earlier than the first gives a
  // negative offset rather than a huge one.
  const double x_time =
      static_cast<double>(static_cast<std::int64_t>(block.time - first_block_->second)) * 1e-9;
  const double x_position = static_cast<double>(static_cast<std::int64_t>(block.position - first_block_->first));
  const double d_time = x_time - mean_time_;
  const double d_position = x_position - mean_position_;
  mean_time_ += d_time / blocks_;
  mean_position_ += d_position / blocks_;
  // Multiplies the deviation from the new mean by the deviation from the old one; the means must
  // therefore be updated just before this and the `d_` values just before them.
  moment_time_ += (x_time - mean_time_) * d_time;
  moment_cross_ += (x_position - mean_position_) * d_time;
  span_ = std::max(span_, std::fabs(x_time));
}

std::optional<double> TakeWriter::measured_input_rate() const noexcept {
  // The slope of the fitted line is the rate. Blocks at 0 s and 1 s with positions 0 and 48000
  // give moments 0.5 and 24000, hence 48000. The negated comparison also rejects NaN.
  if (blocks_ < 2.0 || span_ < 1.0 || !(moment_time_ > 0.0)) return std::nullopt;
  return moment_cross_ / moment_time_;
}

// Maps each frame to a take index through the anchor, then compares that index with `placed_`:
// lower is skipped, higher is preceded by silence, equal is appended.
void TakeWriter::push(const Block& block, std::uint32_t rate) {
  const std::size_t n = std::min<std::size_t>(block.len, capture::block_frames);
  if (n == 0 || rate == 0 || done_) return;
  // Positions are only comparable within one epoch and rate, so a change of either ends the take
  // instead of mixing two timelines.
  if (epoch_ && (block.epoch != *epoch_ || rate != rate_)) {
    disconnect();
    return;
  }
  if (!epoch_) {
    epoch_ = block.epoch;
    rate_ = rate;
    // A stop that arrived before any block can be turned into a frame now that the rate is known.
    // It may end the take at once, for example when it lies at or before the start.
    if (stop_at_) {
      fix_stop(*stop_at_);
      if (done_) return;
    }
  }
  observe(block);
  if (!anchor_) {
    // `o` is the index within this block of the take's frame 0. With no latency, a start 5 ms
    // after the block's time at 48000 gives 240; at position 10000 the anchor becomes 10240 and
    // the block's first 240 frames are skipped.
    const std::int64_t o = frames_for(
        static_cast<Wide>(spec_.start) - static_cast<Wide>(block.time) + static_cast<Wide>(spec_.latency), rate);
    // The whole block precedes the take. The anchor stays unset, so the next block is tried
    // afresh.
    if (o >= static_cast<std::int64_t>(n)) return;
    anchor_ = static_cast<Wide>(block.position) + o;
    // The input began after the take did. A block 2 ms late at 48000 gives -96, so 96 silent
    // frames keep the audio in its place. Widening before the negation keeps the lowest 64-bit
    // value from overflowing.
    if (o < 0) {
      const std::uint64_t lead = capped(static_cast<std::uint64_t>(-static_cast<Wide>(o)));
      silence(lead);
      padding_ = lead;
    }
  }
  const bool stereo = std::holds_alternative<Stereo>(spec_.source);
  const bool second = !stereo && std::get<Mono>(spec_.source).channel != 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (stop_frame_ && placed_ >= *stop_frame_) break;
    const Wide t = static_cast<Wide>(block.position) + static_cast<Wide>(i) - *anchor_;
    // Drops frames from before the take's start and frames whose place is already filled, such as
    // a repeated or overlapping block.
    if (t < static_cast<Wide>(placed_)) continue;
    // Positions jumped ahead, so the missing frames become silence and later audio keeps its time.
    // With 480 frames placed and the next one at 960, 480 silent frames go in.
    if (t > static_cast<Wide>(placed_)) {
      const std::uint64_t lost = capped(static_cast<std::uint64_t>(t - static_cast<Wide>(placed_)));
      silence(lost);
      gap_frames_ += lost;
      // The silence alone may have reached the stop, in which case this frame lies past it.
      if (stop_frame_ && placed_ >= *stop_frame_) break;
    }
    // Time of the first real frame, not of any leading silence: index 240 at 48000 adds 5,000,000
    // ns to the block's time.
    if (!first_frame_time_) first_frame_time_ = block.time + (i * 1'000'000'000ULL) / rate;
    const vorn_base::Frame& f = block.frames[i];
    if (stereo) {
      pending_.push_back(f.left);
      pending_.push_back(f.right);
    } else {
      pending_.push_back(second ? f.right : f.left);
    }
    ++placed_;
  }
  if (stop_frame_ && placed_ >= *stop_frame_) done_ = true;
}

// The order matters: the rate is corrected first, then the file is cut, then new samples are
// appended. `pending_` is cleared only after a successful write.
Result<void> TakeWriter::flush(wav::WavWriter& file) {
  // The file was created with the rate shared at that moment; the first accepted block decides the
  // real one.
  if (rate_ != 0 && rate_ != file.sample_rate()) {
    file.set_sample_rate(rate_);
    if (auto p = file.patch(); !p) return p;
  }
  if (truncate_to_) {
    const std::uint64_t n = *truncate_to_;
    truncate_to_.reset();
    if (auto t = file.truncate(n); !t) return t;
  }
  if (!pending_.empty()) {
    if (auto w = file.write_frames(pending_); !w) return w;
    pending_.clear();
  }
  return {};
}

// ---- The thread.

namespace {

class MonoClock final : public vorn_platform::Clock {
 public:
  std::uint64_t now_ns() const noexcept override { return clock::mono_ns(); }
};

// Looks at the link itself, so a dangling symlink counts as taken. So does a path whose status
// can't be read, which errs towards not writing there.
bool path_taken(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Appends to the whole name, giving "a.wav.partial" from "a.wav"; `recover_partials` gets the
// final name back by stripping the last extension.
fs::path partial_of(const fs::path& final_path) {
  fs::path p = final_path;
  p += ".partial";
  return p;
}

std::string taken_text(const fs::path& p) { return p.string() + " already exists."; }

// Moves a finished ".partial" to its final name without replacing anything there.
Result<void> move_final(const fs::path& partial, const fs::path& final_path) {
  // Gives an early answer; the move below still has to handle a file that appears between this
  // check and the rename.
  if (path_taken(final_path)) return std::unexpected(taken_text(final_path));
  auto moved = vorn_base::move_no_replace(partial, final_path);
  if (moved) return {};
  if (vorn_base::already_exists(moved.error())) return std::unexpected(taken_text(final_path));
  return std::unexpected("Rename " + partial.string() + ": " + vorn_base::os_error_text(moved.error().error));
}

// One take being recorded, with its file and the worker's bookkeeping. The gain ramp lives here
// because takes on different tracks hear the same block at different gains.
struct Active {
  TakeWriter take;
  std::uint64_t last_progress = 0;
  // Worker-clock time of the stop command, moved forward by each block offered afterwards. It is
  // not the instant at which the take ends.
  std::optional<std::uint64_t> stop_seen;
  float gain = 1.0f;
  float gain_target = 1.0f;
  float gain_step = 0.0f;
  std::uint32_t ramp_left = 0;
  wav::WavWriter file;
  fs::path partial_path;
  std::uint64_t gaps_reported = 0;
};

// Runs entirely on the take thread, so `takes_` needs no lock. Any failure in a take's file ends
// that take alone.
class Worker {
 public:
  Worker(std::shared_ptr<vorn_platform::Channel<RecorderCommand>> commands,
         std::shared_ptr<vorn_platform::Channel<RecorderEvent>> events, RecordConsumer blocks,
         std::shared_ptr<capture::InputShared> shared, std::shared_ptr<const vorn_platform::Clock> clock)
      : commands_(std::move(commands)),
        events_(std::move(events)),
        blocks_(std::move(blocks)),
        shared_(std::move(shared)),
        clock_(std::move(clock)) {}

  void run() {
    (void)vorn_platform::thread_class::enter(vorn_platform::thread_class::ThreadClass::user_initiated);
    for (;;) {
      // Commands are taken one after another before the next tick, so a queued start is in place
      // before more blocks leave the ring.
      if (auto command = commands_->try_receive()) {
        if (std::holds_alternative<command::Shutdown>(*command)) break;
        handle(*command);
        continue;
      }
      if (commands_->finished()) break;
      tick();
      std::this_thread::sleep_for(std::chrono::nanoseconds(tick_ns));
    }
    // Blocks captured before the end still belong to the takes they were recorded for.
    if (!takes_.empty()) drain();
    while (!takes_.empty()) finish(0);
    // Ending each take through `finish(0)` is sure to empty the list, since both the success and
    // the salvage path remove the take.
    shared_->recording.store(false, std::memory_order_release);
    commands_->close();
  }

 private:
  std::uint64_t now() const { return clock_->now_ns(); }
  // A failed send is ignored: losing an event must not disturb the recording.
  void emit(RecorderEvent e) { (void)events_->send(std::move(e)); }

  float track_gain(std::size_t track) const {
    return track < capture::tracks ? shared_->gains[track].load(std::memory_order_relaxed) : 1.0f;
  }

  void handle(RecorderCommand& command) {
    if (auto* start = std::get_if<command::Start>(&command)) {
      begin(std::move(start->spec));
    } else if (auto* stop = std::get_if<command::Stop>(&command)) {
      // New takes are added at the back, so the reverse search finds the newest one without a
      // stop. Two stops in a row end two takes, newest first; a stop with no match does nothing.
      for (auto it = takes_.rbegin(); it != takes_.rend(); ++it) {
        if (it->stop_seen) continue;
        it->take.stop(stop->at);
        it->stop_seen = now();
        break;
      }
    }
  }

  void begin(TakeSpec spec) {
    // Copied because `spec` is moved into the take before the last event is sent.
    const std::string id = spec.id;
    if (std::any_of(takes_.begin(), takes_.end(), [&](const Active& a) { return a.take.spec().id == id; })) {
      emit(event::Failed{id, "That take is already recording."});
    } else if (path_taken(spec.path)) {
      emit(event::Failed{id, taken_text(spec.path)});
    } else {
      const fs::path partial = partial_of(spec.path);
      const std::uint16_t channels = channels_of(spec.source);
      auto file = wav::WavWriter::create(partial, shared_->sample_rate.load(std::memory_order_relaxed), channels);
      if (!file) {
        emit(event::Failed{id, file.error()});
      } else {
        // Starting at the track's present gain means the take doesn't open with a ramp.
        const float g = track_gain(spec.track);
        takes_.push_back(Active{TakeWriter(std::move(spec)), now(), std::nullopt, g, g, 0.0f, 0,
                                std::move(*file), partial, 0});
        shared_->recording.store(true, std::memory_order_release);
        emit(event::Started{id});
      }
    }
    if (takes_.empty()) shared_->recording.store(false, std::memory_order_release);
    // Counts failed starts too. Otherwise `tick` would go on seeing a pending start and, with no
    // takes, never drain the ring.
    shared_->starts_handled.fetch_add(1, std::memory_order_acq_rel);
  }

  // Moves the gain linearly to the target over `ramp` frames, which must not be zero. A new target
  // in mid-ramp starts from the gain reached so far, so the level doesn't jump.
  void scale(Active& a, Block& block, std::size_t n, float target, std::uint32_t ramp) {
    for (std::size_t i = 0; i < n; ++i) {
      if (target != a.gain_target) {
        a.gain_target = target;
        a.ramp_left = ramp;
        a.gain_step = (target - a.gain) / static_cast<float>(ramp);
      }
      if (a.ramp_left > 0) {
        --a.ramp_left;
        // The last step assigns the target itself, as summed float steps could miss it slightly
        // and `drain` tests for exactly 1.0.
        a.gain = a.ramp_left == 0 ? target : a.gain + a.gain_step;
      }
      block.frames[i].left *= a.gain;
      block.frames[i].right *= a.gain;
    }
  }

  void tick() {
    // Read before draining, so blocks already in the ring are placed and flushed before the
    // failure ends the takes.
    const bool failed = shared_->input_failed.load(std::memory_order_acquire);
    const bool pending_start = shared_->starts_requested.load(std::memory_order_acquire) >
                               shared_->starts_handled.load(std::memory_order_acquire);
    // With no takes, blocks are drained only to be discarded. While a start is pending they stay
    // in the ring, as they may belong to that take.
    if (!takes_.empty() || !pending_start) drain();
    for (std::size_t i = 0; i < takes_.size();) {
      Active& a = takes_[i];
      if (auto f = a.take.flush(a.file); !f) {
        // Salvaging or finishing erases element `i`, so the index stays put and `a` must not be
        // used afterwards.
        salvage(i, f.error());
        continue;
      }
      if (a.take.gap_frames() > a.gaps_reported) {
        emit(event::Gap{a.take.spec().id, a.take.gap_frames() - a.gaps_reported, a.take.gap_frames()});
        a.gaps_reported = a.take.gap_frames();
      }
      if (failed) a.take.disconnect();
      const std::uint64_t t = now();
      // A stopped take ends once it is filled up to its stop, or after a full second without a
      // block offered to it, so an input gone quiet can't hold it open. The first comparison keeps
      // the unsigned subtraction from wrapping.
      const bool finish_now =
          a.stop_seen ? (t > *a.stop_seen && t - *a.stop_seen > stop_wait_ns) || a.take.done() : a.take.done();
      if (finish_now) {
        finish(i);
        continue;
      }
      if (t >= a.last_progress && t - a.last_progress >= progress_ns) {
        a.last_progress = t;
        emit(event::Progress{a.take.spec().id, a.take.placed()});
      }
      ++i;
    }
  }

  // Empties the ring, offering each block to every unfinished take. A block is dropped from the
  // ring only after all takes have had it.
  void drain() {
    const std::uint32_t r = shared_->sample_rate.load(std::memory_order_relaxed);
    const auto epoch = static_cast<std::uint32_t>(shared_->epoch.load(std::memory_order_acquire));
    // The gain ramp lasts 20 ms, or 960 frames at 48000. The lower clamp of one frame prevents a
    // division by zero in `scale`.
    const double ramp_exact = std::round(static_cast<double>(std::max<std::uint32_t>(r, 1)) * 0.02);
    const auto ramp = static_cast<std::uint32_t>(std::clamp(ramp_exact, 1.0, 4294967295.0));
    while (const Block* block = blocks_.front()) {
      const std::size_t n = std::min<std::size_t>(block->len, capture::block_frames);
      for (Active& a : takes_) {
        // A take with no anchor skips blocks left from an older epoch, which would otherwise tie
        // it to that epoch. An anchored take is still given a block of another epoch, so that
        // `push` can end it.
        if (a.take.done() || (!a.take.anchor() && block->epoch != epoch)) continue;
        // Each take scales its own copy; scaling the ring's block would pass one take's gain on to
        // the next.
        copy_ = *block;
        const float target = track_gain(a.take.spec().track);
        if (!(target == 1.0f && a.gain == 1.0f)) scale(a, copy_, n, target, ramp);
        a.take.push(copy_, r);
        if (a.stop_seen) a.stop_seen = now();
      }
      blocks_.drop_front();
    }
  }

  TakeReport report_of(const Active& a) const {
    const TakeWriter& t = a.take;
    return TakeReport{t.measured_input_rate(), t.first_frame_time(), t.spec().id, t.spec().path, std::nullopt,
                      t.placed(), t.padding(), t.gap_frames(), t.rate(), t.channels(), t.disconnected(), false};
  }

  // Takes the entry out before its file is closed and renamed. The recording flag falls with the
  // last take.
  Active remove(std::size_t i) {
    Active a = std::move(takes_[i]);
    takes_.erase(takes_.begin() + static_cast<std::ptrdiff_t>(i));
    if (takes_.empty()) shared_->recording.store(false, std::memory_order_release);
    return a;
  }

  // Flushes while the take is still listed, because `salvage` looks it up by index. The file is
  // completed before the rename, so the final name never shows a half-finished take from here.
  void finish(std::size_t i) {
    if (auto f = takes_[i].take.flush(takes_[i].file); !f) {
      salvage(i, f.error());
      return;
    }
    Active a = remove(i);
    const std::string id = a.take.spec().id;
    if (auto done = a.file.finish(); !done) {
      emit(event::Failed{id, done.error()});
      return;
    }
    if (auto moved = move_final(a.partial_path, a.take.spec().path); !moved) {
      emit(event::Failed{id, moved.error()});
      return;
    }
    emit(event::Finished{report_of(a)});
  }

  // Keeps what reached the file after a write failed. If frames remain, the take is reported as
  // finished but truncated, with the first error attached; with none, or if the rescue fails too,
  // it is reported as failed.
  void salvage(std::size_t i, const std::string& e) {
    Active a = remove(i);
    const std::string id = a.take.spec().id;
    auto failure = [&](const std::string& m) {
      // Joins both errors, as in "first (second)", unless they are the same text.
      emit(event::Failed{id, m == e ? m : e + " (" + m + ")"});
    };
    auto kept = a.file.salvage();
    if (!kept) return failure(kept.error());
    if (*kept == 0) {
      emit(event::Failed{id, e});
      return;
    }
    if (auto moved = move_final(a.partial_path, a.take.spec().path); !moved) return failure(moved.error());
    TakeReport report = report_of(a);
    report.error = e;
    // `placed` may include samples that never reached the file, so the salvaged count replaces it.
    report.frames = *kept;
    report.truncated = true;
    emit(event::Finished{std::move(report)});
  }

  std::shared_ptr<vorn_platform::Channel<RecorderCommand>> commands_;
  std::shared_ptr<vorn_platform::Channel<RecorderEvent>> events_;
  RecordConsumer blocks_;
  std::shared_ptr<capture::InputShared> shared_;
  std::shared_ptr<const vorn_platform::Clock> clock_;
  std::vector<Active> takes_;
  Block copy_;
};

// Atomic so that it can be swapped while another thread asks for free space.
std::atomic<FreeBytesHook> free_bytes_hook{nullptr};

}  // namespace

Recorder::Recorder(std::shared_ptr<vorn_platform::Channel<RecorderCommand>> commands,
                   std::shared_ptr<vorn_platform::Channel<RecorderEvent>> events, std::thread thread) noexcept
    : commands_(std::move(commands)), events_(std::move(events)), thread_(std::move(thread)) {}

Result<Recorder> Recorder::spawn(RecordConsumer blocks, std::shared_ptr<capture::InputShared> shared,
                                 std::shared_ptr<const vorn_platform::Clock> clock) {
  if (!clock) clock = std::make_shared<MonoClock>();
  auto commands = std::make_shared<vorn_platform::Channel<RecorderCommand>>();
  auto events = std::make_shared<vorn_platform::Channel<RecorderEvent>>();
  auto worker = std::make_unique<Worker>(commands, events, std::move(blocks), std::move(shared), std::move(clock));
  try {
    // The thread owns the worker through the lambda. Creating a thread can throw, and the handler
    // turns that into an error result.
    std::thread thread([w = std::move(worker)] {
      vorn_base::set_current_thread_name("vorn-audio-takes");
      w->run();
    });
    return Recorder(std::move(commands), std::move(events), std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected("Start take writer: " + vorn_base::os_error_text(e.code().value()));
  }
}

Recorder::~Recorder() {
  // A moved-from recorder has no thread, and returning here also avoids its null channel.
  if (!thread_.joinable()) return;
  (void)commands_->send(command::Shutdown{});
  thread_.join();
}

Result<void> Recorder::send(RecorderCommand command) {
  if (!commands_ || !commands_->send(std::move(command))) {
    return std::unexpected(std::string("The take writer has stopped."));
  }
  return {};
}

// ---- Free space.

void set_free_bytes_hook(FreeBytesHook hook) noexcept { free_bytes_hook.store(hook); }

std::optional<std::uint64_t> free_bytes(const fs::path& path) {
  if (const FreeBytesHook hook = free_bytes_hook.load()) return hook(path);
  // `c_str()` would end at an embedded null and query a different path.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  std::uint64_t bytes = 0;
  // Available blocks times the fragment size: 1000 blocks of 4096 bytes give 4,096,000. A product
  // beyond 64 bits is reported as the largest value.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize),
                             &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

// ---- Leftovers of a crash.

namespace {

constexpr std::string_view partial_suffix = ".wav.partial";

// The id goes through the JSON library for quoting and escaping; it must be valid UTF-8, or `dump`
// throws. The caller checks this first.
std::string side_file(const std::string& id, const wav::RecoveredWav& r, std::optional<std::int64_t> recorded_ms) {
  return "{\n  \"version\": 1,\n  \"id\": " + nlohmann::json(id).dump() + ",\n  \"rate\": " +
         std::to_string(r.sample_rate) + ",\n  \"channels\": " + std::to_string(r.channels) +
         ",\n  \"frames\": " + std::to_string(r.frames) +
         ",\n  \"drift\": 1.0,\n  \"recovered\": true,\n  \"truncated\": true,\n  \"recordedMs\": " +
         (recorded_ms ? std::to_string(*recorded_ms) : std::string("null")) + "\n}";
}

}  // namespace

std::vector<TakeReport> recover_partials(const fs::path& folder, const std::vector<std::string>& leave_alone) {
  std::vector<TakeReport> reports;
  std::vector<fs::path> partials;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return reports;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Names starting with "._" are companion files that macOS writes on some volumes and hold no
    // audio.
    if (!vorn_base::unicode::is_valid_utf8(name) || !name.ends_with(partial_suffix) || name.starts_with("._")) {
      continue;
    }
    partials.push_back(it->path());
  }
  // Directory iteration has no set order; sorting makes the reports' order predictable.
  std::sort(partials.begin(), partials.end());

  const auto now = std::chrono::system_clock::now();
  for (const fs::path& partial : partials) {
    struct stat st {};
    // Stays true if `stat` fails, so a file of unknown age is left alone. A modification time in
    // the future counts as young too.
    bool young = true;
    std::optional<timespec> mtime;
    if (::stat(partial.c_str(), &st) == 0) {
      mtime = st.st_mtim;
      const auto when = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      young = when > now || now - when < std::chrono::seconds(3);
    }
    // Each `stem` strips one extension: "take1.wav.partial" becomes "take1.wav", then the id
    // "take1".
    const fs::path final_path = partial.parent_path() / partial.stem();
    const std::string id = final_path.stem().string();
    if (id.empty() || !vorn_base::unicode::is_valid_utf8(id)) continue;
    if (std::find(leave_alone.begin(), leave_alone.end(), id) != leave_alone.end() || young) continue;
    // Never repairs over an existing final file. The partial is deleted only when both sizes are
    // readable and the final file is at least as large; otherwise both stay.
    if (path_taken(final_path)) {
      std::error_code size_error;
      const auto final_size = fs::file_size(final_path, size_error);
      const auto partial_size = size_error ? 0 : fs::file_size(partial, size_error);
      if (!size_error && final_size >= partial_size) fs::remove(partial, size_error);
      continue;
    }
    auto repaired = wav::recover(partial, final_path);
    // A partial that can't be repaired, or yields nothing, is passed over without a report.
    if (!repaired || !repaired->has_value()) continue;
    const wav::RecoveredWav r = **repaired;

    std::optional<std::int64_t> recorded_ms;
    // Puts the partial's modification time, read before the repair, on the final file. The side
    // file gets the same moment in milliseconds: 1700 s and 250,000,000 ns give 1,700,250. Times
    // before 1970 are written as null.
    if (mtime) {
      if (const int fd = ::open(final_path.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
        const timespec times[2] = {*mtime, *mtime};
        (void)::futimens(fd, times);
        ::close(fd);
      }
      if (mtime->tv_sec >= 0) recorded_ms = std::int64_t{mtime->tv_sec} * 1'000 + mtime->tv_nsec / 1'000'000;
    }
    fs::path side = final_path;
    side.replace_extension("json");
    // An existing side file is kept as it is, and failing to write one doesn't withhold the take's
    // report.
    if (!path_taken(side)) {
      // Atomic and never over another file: a crash here leaves no torn side file.
      vorn_base::AtomicWriteOptions options;
      options.no_replace = true;
      (void)vorn_base::write_file_atomically(side, side_file(id, r, recorded_ms), options);
    }
    reports.push_back(TakeReport{std::nullopt, std::nullopt, id, final_path, std::nullopt, r.frames, 0, 0,
                                 r.sample_rate, r.channels, false, true});
  }
  return reports;
}

}  // namespace vorn_native_audio::audio_input::writer
