/*
 * Builds a host in finite or interactive mode, installs the instruments it was handed and starts
 * scores on it. with_mode first completes the host's parts and then calls republish, which sends a
 * plan to the renderer for each loaded instrument or hands the instrument back to the library.
 * start puts a score through stop, load and play. The last functions take character documents and
 * rack folder changes from the library and record them in seams_.
 */
#include "native-audio/src/control/host.h"

#include <cmath>
#include <limits>
#include <utility>

#include "instrument/src/compile/sampled.h"
#include "native-audio/src/control/bus_host.h"
#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/render/entropy.h"

namespace vorn_native_audio::control {

namespace json = vorn_base::json;
namespace demo = vorn_core::demo;

Host::Host(vorn_audio_render::Port port, vorn_audio_render::click::ClickPort click, std::uint32_t sample_rate,
           bool interactive, std::unique_ptr<VoiceSession> session)
    : sample_rate_(sample_rate),
      interactive_(interactive),
      port_(std::move(port)),
      click_(std::move(click)),
      session_(std::move(session)),
      piano_(std::make_unique<piano_host::PianoHost>(sample_rate)) {
  bus_.note_bus->subscribe(1);
}

Host::~Host() = default;

// The finite form: capture on, not interactive, and a freshly created instrument set.
Result<std::unique_ptr<Host>> Host::create(vorn_audio_render::Port port, vorn_audio_render::click::ClickPort click,
                                           std::uint32_t sample_rate, double capture_seconds) {
  return with_mode(std::move(port), std::move(click), sample_rate, true, capture_seconds, false,
                   custom_host::Instruments::create());
}

// An error at any step returns before the host is handed out, and the unique_ptr destroys what was
// built so far.
Result<std::unique_ptr<Host>> Host::with_mode(vorn_audio_render::Port port, vorn_audio_render::click::ClickPort click,
                                              std::uint32_t sample_rate, bool capture, double capture_seconds,
                                              bool interactive, custom_host::Instruments instruments) {
  std::optional<std::uint64_t> capture_frames;
  if (capture) {
    // The finite check turns away infinity and NaN; the second turns away zero and negative
    // lengths. The length is not looked at when capture is off.
    if (!std::isfinite(capture_seconds) || !(capture_seconds > 0))
      return std::unexpected(std::string("Invalid native capture duration."));
    // Rounded up so that a short capture keeps its last partial frame: 0.00001 seconds at 48000 Hz
    // is 0.48 frames and becomes 1.
    const double frames = std::ceil(capture_seconds * static_cast<double>(sample_rate));
    // 2^64 as a double: anything at or above saturates.
    capture_frames = frames >= 0x1p64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(frames);
  }
  auto session = VoiceSession::create();
  if (!session) return std::unexpected(std::string(vorn_audio_control::session::text(session.error())));
  std::unique_ptr<Host> host(new Host(std::move(port), std::move(click), sample_rate, interactive,
                                      std::make_unique<VoiceSession>(std::move(*session))));
  auto buffer = capture::CaptureBuffer::create(capture_frames.has_value(), capture_frames.value_or(0));
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  host->devices_.capture.emplace(std::move(*buffer));
  // Must be in place before republish, which reads the set from here.
  host->custom_.instruments = std::move(instruments);
  // A finite audition plays its score alone.
  if (interactive) host->loop_.emplace(loop_host::LoopHost::make());
  if (auto republished = host->republish(); !republished) return std::unexpected(std::move(republished.error()));
  return host;
}

// Works in two passes under one lock. The first finds instruments that can't be prepared from the
// set alone and removes them; the second plans and installs the others. Without the first pass,
// such an instrument would make the second fail, and with it the creation of the host.
Result<> Host::republish() {
  auto held = custom_.instruments.lock();
  auto& set = held.set();
  const double rate = static_cast<double>(sample_rate_);
  // What the set alone cannot prepare here (recordings of its own, or a bus
  // chain that needs files) the library installs again with its recordings.
  std::vector<std::string> again;
  for (const auto& custom : set.customs()) {
    if (!custom.loaded()) continue;
    const auto* sampled = std::get_if<vorn_instrument::compile::sampled::Plan>(&custom.instrument.plan);
    bool collect = sampled != nullptr && std::holds_alternative<vorn_instrument::compile::sampled::Zones>(sampled->recordings);
    if (!collect) {
      // A trial run with constant noise of the right length, whose plan is thrown away. Only a bus
      // chain error marks the instrument for removal; a different error is left for the second
      // pass, which returns it.
      const std::vector<double> trial(static_cast<std::size_t>(custom.instrument.noise_frames(rate)), 0.5);
      auto plan = custom.plan(trial, vorn_base::ProcessSpec{rate});
      collect = !plan && plan.error().plan && plan.error().plan->kind == vorn_instrument::live::PlanError::Kind::BusChain;
    }
    if (collect) again.push_back(custom.id);
  }
  // Removal waits until the walk over the customs has ended, so the set does not change underneath
  // it.
  for (const auto& id : again) {
    (void)set.remove(id);
    event(json::Value{{"kind", "library-republish"},
                      {"id", id},
                      {"left", "the library installs it again with its recordings"}});
  }
  for (const auto& custom : set.customs()) {
    if (!custom.loaded()) continue;
    // Fresh random noise is drawn for each plan that is really installed.
    VORN_TRY(noise, render::host_entropy(static_cast<std::size_t>(custom.instrument.noise_frames(rate))));
    auto plan = custom.plan(noise, vorn_base::ProcessSpec{rate});
    if (!plan) return std::unexpected("Instrument '" + custom.id + "': " + plan.error().text());
    // A full queue ends the republish with an error, though plans sent before it have already been
    // accepted.
    if (!port_.commands().install_plan(std::make_unique<vorn_instrument::live::Plan>(std::move(*plan))))
      return std::unexpected("Control queue full; instrument '" + custom.id + "' was not republished.");
    // Republished plans are not counted as sent: the set already holds them.
    command(json::Value{{"intent",
                         {{"kind", "install-plan"},
                          {"id", custom.id},
                          {"slot", *custom.installed},
                          {"generation", custom.sequence},
                          {"republished", true}}},
                        {"status", "Sent"}});
  }
  return {};
}

// Pending instrument changes are flushed first, and a visuals fault is reported before the state
// is judged.
Result<> Host::start(std::shared_ptr<const demo::Score> score) {
  if (auto r = flush_instrument_follow(); !r) return r;
  if (visuals_ && visuals_->fault()) return std::unexpected(std::string(*visuals_->fault()));
  const demo::State state = demo_.state();
  // An interactive host may start again from any state but Loading and Playing, while a finite one
  // starts only from Idle and so plays once.
  const bool allowed = interactive_ ? state != demo::State::Loading && state != demo::State::Playing
                                    : state == demo::State::Idle;
  if (stopped() || !allowed) return std::unexpected(std::string("This finite session has already started or stopped."));
  // Each step must succeed before the next is tried. An error in Load or Play leaves the earlier
  // steps in effect.
  if (auto r = sequence(demo::Stop{false}); !r) return r;
  if (auto r = sequence(demo::Load{}); !r) return r;
  return sequence(demo::Play{std::move(score)});
}

// The library's side of the sound and rack hosts (see host.h).
Result<> Host::publish_library_characters(std::vector<json::Value> documents) {
  // While a refusal text is set, the documents are turned down before anything changes.
  if (seams_.refuse_characters) return std::unexpected(*seams_.refuse_characters);
  // Passed as a view first and moved into seams_ afterwards, so the record and the count change
  // only for a set that was accepted.
  if (auto set = set_library_characters(std::span<const json::Value>(documents)); !set) return set;
  seams_.characters = std::move(documents);
  ++seams_.character_sets;
  return {};
}

void Host::library_rack_folder(std::filesystem::path folder) {
  // Copied here because the folder is moved into set_rack_folder below.
  seams_.rack_folder = folder;
  ++seams_.rack_changes;
  set_rack_folder(std::optional<std::filesystem::path>(std::move(folder)));
}

void Host::read_rack_folder() {
  // Shares its counter with library_rack_folder, so the count covers new folders as well as
  // changed files in the same one.
  ++seams_.rack_changes;
  rack_files_changed();
}

}  // namespace vorn_native_audio::control
