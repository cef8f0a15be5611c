// A loop recorded through the page command holds every played key, and every
// chord a key plays, where it was played: the page stamps each gesture with
// its age, the session dates it back by it, and the looper places it on the
// output clock, however late the session's tick comes to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/request.h"
#include "desktop/tests/support/session.h"
#include "native-window/src/view/clock.h"
#include "native-window/src/view/loop.h"
#include "platform/src/audio/virtual_backend.h"

namespace {

namespace audio = vorn_platform::audio;
namespace json = vorn_base::json;
namespace lp = vorn_core::looper;
using vorn_desktop_test::eventually;
using vorn_desktop_test::Session;
using vorn_native_window::view::clock::mono_ns;

double seconds_now() { return static_cast<double>(mono_ns()) / 1e9; }

// The device layer the session opens, every buffer's play time watched. A
// device whose clock skipped (a starved thread that began its periods again)
// no longer plays the monotonic clock's instants at the frames a steady one
// would, and a run on it says nothing of the session's timing.
struct Watch {
  std::atomic<std::uint64_t> skips{0};
};

class WatchedCallback final : public audio::DataCallback {
 public:
  WatchedCallback(std::unique_ptr<audio::DataCallback> inner, std::uint32_t rate, std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), rate_(rate), watch_(std::move(watch)) {}
  void output(std::span<float> s, std::uint16_t c, const audio::Timing& t) noexcept override {
    see(s.size(), c, t);
    inner_->output(s, c, t);
  }
  void output(std::span<std::int16_t> s, std::uint16_t c, const audio::Timing& t) noexcept override {
    see(s.size(), c, t);
    inner_->output(s, c, t);
  }
  void output(std::span<std::uint16_t> s, std::uint16_t c, const audio::Timing& t) noexcept override {
    see(s.size(), c, t);
    inner_->output(s, c, t);
  }

 private:
  void see(std::size_t samples, std::uint16_t channels, const audio::Timing& t) noexcept {
    if (next_ns_ && std::llabs(t.playback_ns - *next_ns_) > 1000) watch_->skips.fetch_add(1);
    const double frames = channels == 0 ? 0.0 : static_cast<double>(samples / channels);
    next_ns_ = t.playback_ns + static_cast<std::int64_t>(std::llround(frames * 1e9 / rate_));
  }
  std::unique_ptr<audio::DataCallback> inner_;
  double rate_;
  std::shared_ptr<Watch> watch_;
  std::optional<std::int64_t> next_ns_;
};

class WatchedDevice final : public audio::Device {
 public:
  WatchedDevice(std::shared_ptr<audio::Device> inner, std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  const std::string& id() const noexcept override { return inner_->id(); }
  const std::string& name() const noexcept override { return inner_->name(); }
  bool supports_output() const noexcept override { return inner_->supports_output(); }
  vorn_base::Result<audio::DefaultConfig> default_output_config() const override {
    return inner_->default_output_config();
  }
  vorn_base::Result<std::vector<audio::OutputConfig>> output_configs() const override {
    return inner_->output_configs();
  }
  vorn_base::Result<std::unique_ptr<audio::Stream>> build_output_stream(const audio::StreamConfig& config,
                                                                         audio::SampleFormat format,
                                                                         std::unique_ptr<audio::DataCallback> data,
                                                                         std::unique_ptr<audio::ErrorCallback> error,
                                                                         std::chrono::nanoseconds timeout) override {
    return inner_->build_output_stream(config, format,
                                       std::make_unique<WatchedCallback>(std::move(data), config.rate, watch_),
                                       std::move(error), timeout);
  }

 private:
  std::shared_ptr<audio::Device> inner_;
  std::shared_ptr<Watch> watch_;
};

class WatchedLayer final : public audio::Backend {
 public:
  vorn_base::Result<std::vector<std::shared_ptr<audio::Device>>> devices() override {
    auto listed = inner_.devices();
    if (!listed) return listed;
    for (auto& d : *listed) d = wrap(std::move(d));
    return listed;
  }
  std::shared_ptr<audio::Device> default_output() override { return wrap(inner_.default_output()); }
  std::shared_ptr<audio::Device> find(std::string_view id) override { return wrap(inner_.find(id)); }
  std::uint64_t skips() const { return watch_->skips.load(); }

 private:
  std::shared_ptr<audio::Device> wrap(std::shared_ptr<audio::Device> d) const {
    return d ? std::make_shared<WatchedDevice>(std::move(d), watch_) : nullptr;
  }
  audio::VirtualBackend inner_{audio::SinkOpener{}, vorn_desktop_test::granting()};
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
};

// One page message and the monotonic span its stamp falls in: from the
// moment it was played (the page's clock, less its age) to that moment plus
// the time the page command took to queue it.
struct Stamp {
  double lo = 0;
  double hi = 0;
};

struct Page {
  explicit Page(std::shared_ptr<WatchedLayer> watched) : layer(watched), session(true, std::move(watched)) {}

  vorn_platform::shell::Answer send(json::Value message) {
    return session.call("desktop_command", {{"version", 47}, {"message", std::move(message)}});
  }
  // A key played at `played` (monotonic seconds), sent now with its age.
  Stamp key(bool on, int midi, double played) {
    const double sent = seconds_now();
    // An age past a second counts as one: such a key is not where it was played.
    if (sent - played > 0.95) late = true;
    json::Value m{{"type", on ? "on" : "off"},
                  {"midi", static_cast<std::uint64_t>(midi)},
                  {"age", (sent - played) * 1000.0}};
    if (on) m["velocity"] = 0.8;
    const auto answer = send(std::move(m));
    EXPECT_TRUE(answer) << answer.error();
    return {played, played + (seconds_now() - sent)};
  }
  void record() {
    const auto answer = send(json::Value{{"type", "loop"}, {"action", "record"}});
    EXPECT_TRUE(answer) << answer.error();
  }
  std::optional<vorn_native_window::view::LoopSnapshot> loop() const {
    return vorn_native_window::view::loop_of(session.handle().snapshot());
  }
  std::optional<lp::Phase> phase() const {
    const auto l = loop();
    if (!l) return std::nullopt;
    return l->publication.phase;
  }

  std::shared_ptr<WatchedLayer> layer;
  Session session;
  bool late = false;
};

struct Played {
  int midi = 0;
  double on = 0;  // seconds after the record began to wait
  double off = 0;
};

// One recording. Empty when the run shows the session's timing; else why it
// could not (the device's clock skipped, or the session came to the keys too
// late for their time to count), and it runs again.
std::string record_once(std::vector<std::string>& faults) {
  Page page(std::make_shared<WatchedLayer>());
  auto& s = page.session;
  EXPECT_TRUE(eventually([&] {
    const auto phase = static_cast<std::uint8_t>(s.handle().lifecycle().phase());
    return vorn_desktop::require_live_input_ready(phase, s.handle().snapshot()).has_value() &&
           page.phase() == lp::Phase::Empty;
  }));
  // With no bar counted in, the record waits for the first key and the pass
  // begins where that key was played.
  const auto counted = page.send(json::Value{{"type", "countIn"}, {"bars", std::uint64_t{0}}});
  EXPECT_TRUE(counted) << counted.error();
  const std::uint64_t skips = page.layer->skips();
  page.record();
  EXPECT_TRUE(eventually([&] { return page.phase() == lp::Phase::Waiting; }));
  // A plain key, then the chord keys on and a key that plays a chord: all
  // sent in one burst well after they were played, as a page sends after a
  // busy frame.
  const double base = seconds_now();
  const Played plain{60, 0.10, 0.30};
  const Played chord{62, 0.40, 0.60};
  EXPECT_TRUE(eventually([&] { return seconds_now() >= base + 0.65; }));
  const Stamp plain_on = page.key(true, plain.midi, base + plain.on);
  const Stamp plain_off = page.key(false, plain.midi, base + plain.off);
  const auto chords = page.send(*json::parse(R"({"type":"chords","settings":{"shown":true,"keyMode":true}})"));
  EXPECT_TRUE(chords) << chords.error();
  const Stamp chord_on = page.key(true, chord.midi, base + chord.on);
  const Stamp chord_off = page.key(false, chord.midi, base + chord.off);
  // A key's age counts only up to a second, and only when the session comes
  // to it within a second of its playing; the pass shows the keys once it has.
  EXPECT_TRUE(eventually([&] {
    const auto l = page.loop();
    return l && l->pass_notes->size() >= 4;
  }));
  const double seen = seconds_now();
  if (page.late) return "the keys were sent more than a second after they were played";
  if (seen - plain_on.lo > 0.9) {
    return "the keys were recorded " + std::to_string(seen - plain_on.lo) + " s after they were played";
  }
  if (page.phase() != lp::Phase::Recording) return "the pass stopped before it was closed";
  page.record();
  EXPECT_TRUE(eventually([&] { return page.phase() == lp::Phase::Playing; }));
  if (page.layer->skips() != skips) {
    return "the device's clock skipped " + std::to_string(page.layer->skips() - skips) + " times";
  }

  const auto loop = page.loop();
  if (!loop) return "no loop";
  const std::vector<lp::DrawnNote> notes(loop->notes->begin(), loop->notes->end());
  const double per_beat = 60.0 / loop->tempo;
  // One device buffer: how far a note may sit from the frame it was played at.
  const double block = 256.0 / 48'000.0;
  // A note's start and end, in seconds after the pass began at the first
  // key, must fall in the spans its stamps allow.
  const auto check = [&](const lp::DrawnNote& n, const Stamp& on, const Stamp& off) {
    const double start = n.beat * per_beat;
    const double end = (n.beat + n.duration) * per_beat;
    const std::string name = "note " + std::to_string(static_cast<int>(n.midi));
    const auto within = [&](double t, const Stamp& at) {
      return t >= at.lo - plain_on.hi - block && t <= at.hi - plain_on.lo + block;
    };
    const auto span = [&](const Stamp& at) {
      return std::to_string(at.lo - plain_on.hi) + " to " + std::to_string(at.hi - plain_on.lo);
    };
    if (!within(start, on)) {
      faults.push_back(name + " starts " + std::to_string(start) + " s into the pass, played at " + span(on));
    }
    if (!within(end, off)) {
      faults.push_back(name + " ends " + std::to_string(end) + " s into the pass, released at " + span(off));
    }
  };
  std::size_t plain_notes = 0;
  std::vector<int> chord_notes;
  for (const auto& n : notes) {
    if (n.midi == plain.midi) {
      ++plain_notes;
      check(n, plain_on, plain_off);
    } else {
      chord_notes.push_back(static_cast<int>(n.midi));
      check(n, chord_on, chord_off);
    }
  }
  if (plain_notes != 1) faults.push_back(std::to_string(plain_notes) + " notes of the plain key");
  if (chord_notes.size() < 3 || std::ranges::find(chord_notes, chord.midi) == chord_notes.end()) {
    faults.push_back("the chord key recorded " + std::to_string(chord_notes.size()) + " notes");
  }
  return {};
}

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer on a loaded machine the device thread often wakes a
// buffer late, and the device's clock then skips: more runs, and a run that
// never gets a steady clock says so as a skip, not as a fault of the timing
// it could not measure. The other builds still hold it to three.
constexpr int attempts = 8;
constexpr bool unsteady_clock_skips = true;
#else
constexpr int attempts = 3;
constexpr bool unsteady_clock_skips = false;
#endif

TEST(PlayedTime, ALoopRecordedThroughThePageHoldsEachKeyAndChordWhereItWasPlayed) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::vector<std::string> faults;
    const std::string unfit = record_once(faults);
    if (::testing::Test::HasFailure()) return;
    if (unfit.empty() || attempt == attempts - 1) {
      if (unsteady_clock_skips && unfit.starts_with("the device's clock skipped")) GTEST_SKIP() << unfit;
      EXPECT_TRUE(unfit.empty()) << unfit;
      for (const auto& f : faults) ADD_FAILURE() << f;
      return;
    }
    std::printf("%s; the recording runs again\n", unfit.c_str());
  }
}

}  // namespace
