// The metronome click on the audio thread: the owner of the click route, its
// command ring from the host and its acknowledgement ring back.
//
// `ClickRenderer::make` allocates the route and both rings, off the audio
// thread. `process` runs once per block on the audio (or offline render)
// thread and never allocates, locks or blocks. The host owns the `ClickPort`:
// it is the single producer of commands and the single consumer of acks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "audio-render/src/renderer/shared.h"
#include "audio-render/src/rings/ring.h"
#include "base/src/process_spec.h"
#include "base/src/realtime.h"
#include "dsp/blocks/src/click_route.h"

namespace vorn_audio_render::click {

namespace route = vorn_dsp::click_route;

inline constexpr std::size_t command_capacity = 256;
inline constexpr std::size_t ack_capacity = 1024;

// A command the route refused at once, as received, with the reason.
struct ClickRejection {
  route::Command command{};
  route::IngressError refusal = route::IngressError::Configuration;
};

// A refusal, or one of the route's reports passed on unchanged.
using ClickAck = std::variant<ClickRejection, route::Report>;

// The host's half.
struct ClickPort {
  ring::Producer<route::Command> commands;
  ring::Consumer<ClickAck> acks;
};

class ClickRenderer {
 public:
  // An error is "Click route: " and the route's refusal.
  static std::expected<std::pair<ClickRenderer, ClickPort>, std::string> make(const vorn_base::ProcessSpec& spec,
                                                                               std::uint64_t initial_frame);

  ClickRenderer(ClickRenderer&&) noexcept = default;
  ClickRenderer& operator=(ClickRenderer&&) noexcept;
  ClickRenderer(const ClickRenderer&) = delete;
  ClickRenderer& operator=(const ClickRenderer&) = delete;
  // Ends the route's clicks; a disposed route refuses everything.
  ~ClickRenderer();

  // One block from engine frame `frame`: takes the host's commands, renders
  // the click into both buffers (the block's frames, at most 256) and passes
  // the route's reports on. Failures are fault 7 in `shared`.
  void process(Shared& shared, std::uint64_t frame, std::span<float> left, std::span<float> right) noexcept
      VORN_NONBLOCKING;

  const route::Route& route() const noexcept { return *route_; }

 private:
  ClickRenderer(std::unique_ptr<route::Route> route, ring::Consumer<route::Command> commands,
                ring::Producer<ClickAck> acks) noexcept;
  void dispose() noexcept;

  std::unique_ptr<route::Route> route_;
  ring::Consumer<route::Command> commands_;
  ring::Producer<ClickAck> acks_;
};

}  // namespace vorn_audio_render::click
