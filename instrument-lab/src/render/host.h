// The offline render host: one real-time renderer driven block by block on
// the calling thread, with this host on both ends of its rings. It keeps what
// the live host keeps for one render (voices, their timers, organ keys, the
// custom plan's status, published recordings) and collects the rendered
// frames. Time is the renderer's frame counter over the rate; no device or
// clock is involved. One thread creates, drives and drops a host.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio-control/src/session.h"
#include "audio-render/src/input/input.h"
#include "audio-render/src/renderer/renderer.h"
#include "base/src/frame.h"
#include "base/src/process_spec.h"
#include "dsp/voices/src/organ/organ_keys.h"
#include "dsp/voices/src/voice_control.h"
#include "instrument-lab/src/render/files.h"
#include "instrument/src/compile/sampled.h"

namespace vorn_instrument_lab::render {


// Audio fed into a song track (0–5); its first frame sounds at `start`.
struct TakeInput {
  std::size_t track = 0;
  std::vector<vorn_base::Frame> frames;
  std::uint64_t start = 0;
};

struct Sounding {
  std::vector<std::pair<double, vorn_dsp::voice_control::TimerId>> timers;  // (due seconds, id)
  std::size_t note = 0;
};

namespace plan_watch {
struct NoPlan {};
struct Awaiting {};
}  // namespace plan_watch
using PlanWatch = std::variant<plan_watch::NoPlan, plan_watch::Awaiting, vorn_audio_render::custom::PlanStatus>;

// The plan status as the render's messages name it: None, or Some(Bound) ...
std::string debug_text(const PlanWatch& watch);

using Session = vorn_audio_control::session::Session<96>;
using vorn_audio_control::session::VoiceRequest;

class Host;

// The session's effects as this host answers them.
class Lab {
 public:
  explicit Lab(Host& host) noexcept : host_(host) {}
  vorn_audio_control::session::VoiceReply answer(const vorn_audio_control::session::VoiceEffect& effect);

 private:
  vorn_dsp::organ_keys::Entry* held_key(std::uint32_t slot, std::uint32_t generation) noexcept;
  Host& host_;
};

class Host {
 public:
  Host(vorn_audio_render::Prepared prepared, Session session, std::uint32_t rate, std::filesystem::path samples,
       std::optional<std::filesystem::path> folder,
       std::vector<vorn_instrument::compile::sampled::SampleZone> zones = {});
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Queues one voice command; "render queue full" drops it.
  std::expected<void, std::string> send(const vorn_audio_render::voice::Command& command);
  // Renders 256 frames and handles everything that came back.
  std::expected<void, std::string> block();
  // The renderer's blocks still in its stages into the capture.
  void settle_stages();

  // Runs the voice's request to its end; a voice no longer held is ignored.
  std::expected<void, std::string> command(std::uint32_t voice_id, const VoiceRequest& request);

  // The (generation, slot) of a recording published to the renderer, once
  // per render: (key, layer) of the reference bank, or (0, zone) of the
  // instrument's own zones.
  std::expected<vorn_dsp::piano::resources::SampleToken, std::string> recording(std::uint8_t key,
                                                                                std::uint8_t layer);

  // Seconds rendered so far.
  double now() const noexcept;
  std::uint64_t frames() const noexcept;

  vorn_audio_render::CommandPort& commands() noexcept { return port_.commands(); }
  vorn_audio_render::Port& port() noexcept { return port_; }
  vorn_audio_render::Renderer& renderer() noexcept { return renderer_; }

  void add_take(TakeInput take) { takes_.push_back(std::move(take)); }
  void watch_plan(std::uint64_t id) noexcept {
    plan_id_ = id;
    plan_status_ = plan_watch::Awaiting{};
  }
  const PlanWatch& plan_status() const noexcept { return plan_status_; }

  // The kept frames: those from the skipped ones on.
  const std::vector<float>& left() const noexcept { return left_; }
  const std::vector<float>& right() const noexcept { return right_; }
  // Every frame captured so far, kept or skipped.
  std::size_t captured() const noexcept { return captured_; }
  // The first `frames` captured frames are not kept but the last `held` of
  // them, so that a result that starts there is never moved down to start.
  // Once per host; frames captured before are sorted the same way.
  void skip_capture(std::size_t frames, std::size_t held);
  // Room for `frames` kept frames, so that the capture is allocated once.
  void reserve_capture(std::size_t frames);
  // Captured frames [from, to), moved out (clamped to what was captured;
  // `from` at the skipped frames' end or later costs no copy). A cut that
  // starts before the held frames is a broken invariant. The host captures
  // nothing more after.
  std::pair<std::vector<float>, std::vector<float>> take_capture(std::size_t from, std::size_t to);
  std::uint64_t unapplied() const noexcept { return unapplied_; }
  std::uint32_t rate() const noexcept { return rate_; }
  std::map<std::uint32_t, Sounding>& sounding() noexcept { return sounding_; }
  vorn_dsp::organ_keys::Keys& organ_keys() noexcept { return organ_keys_; }
  Session& session() noexcept { return session_; }

 private:
  friend class Lab;
  void fill_inputs();
  void take_captured();
  std::expected<void, std::string> notices();
  std::expected<void, std::string> fire_timers();
  // The committed voice on `slot` under generation `owner`.
  std::optional<std::uint32_t> voice_at(std::uint32_t slot, std::uint32_t owner) const noexcept;
  void retire(std::uint32_t slot, std::uint32_t owner) noexcept;

  vorn_audio_render::Renderer renderer_;
  vorn_audio_render::Port port_;
  vorn_dsp::organ_keys::Keys organ_keys_;
  Session session_;
  Lab lab_{*this};
  std::filesystem::path samples_;
  std::optional<Manifest> manifest_;
  std::vector<std::pair<vorn_dsp::piano::Key, vorn_dsp::piano::resources::SampleToken>> recordings_;
  std::vector<vorn_instrument::compile::sampled::SampleZone> zones_;
  std::vector<float> left_, right_;
  std::vector<float> held_left_, held_right_;
  std::size_t captured_ = 0;
  std::size_t skip_ = 0;
  std::size_t held_ = 0;
  std::vector<TakeInput> takes_;
  std::optional<std::filesystem::path> folder_;
  std::uint64_t plan_id_ = 0;
  PlanWatch plan_status_ = plan_watch::NoPlan{};
  std::map<std::uint32_t, Sounding> sounding_;
  std::uint64_t unapplied_ = 0;
  // Per slot, the owner of the voice the renderer ended there last.
  std::array<std::uint32_t, Session::capacity + 1> ended_owner_{};
  std::array<std::array<vorn_base::Frame, vorn_base::ProcessSpec::engine_block>, vorn_audio_render::tracks> inputs_{};
  std::array<float, vorn_audio_render::offline_samples> buffer_{};
  std::vector<std::uint32_t> due_;
  std::uint32_t rate_ = 48000;
  std::uint32_t timer_counter_ = 0;
};

}  // namespace vorn_instrument_lab::render
