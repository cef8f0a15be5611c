/*
 * Carries the metronome click through each audio block: host commands go from their ring into the
 * route, the route renders, and its reports go back through the acknowledgement ring. Commands are
 * drained before rendering so that they can affect the same block. A command refused at submission
 * is answered at once, while later outcomes arrive as reports. Faults, completions and the busy
 * voice count reach the rest of the renderer through the shared state.
 */
#include "audio-render/src/click/click.h"

#include <algorithm>

namespace vorn_audio_render::click {

namespace {

using route::ReportKind;

bool answers_a_command(std::uint64_t kind) noexcept {
  return kind == static_cast<std::uint64_t>(ReportKind::RejectedStartPrepared) ||
         kind == static_cast<std::uint64_t>(ReportKind::RejectedStartOriginalCall) ||
         kind == static_cast<std::uint64_t>(ReportKind::RejectedCancel);
}

// A refusal the host expects in normal running: a prepared click whose start
// the audio already passed, or a cancel that arrived after its click ended.
// Neither means the route and the host disagree, so neither is a fault: a
// fault would silence the whole output over one late click.
bool expected_refusal(const route::Report& r) noexcept {
  // A stale token is expected only for a cancel; a start refused for the same reason still counts
  // as a fault.
  if (r.rejection.kind == route::Rejection::Kind::StaleToken)
    return r.kind == static_cast<std::uint64_t>(ReportKind::RejectedCancel);
  return r.rejection.error == vorn_dsp::click::Error::MissedRenderDeadline;
}

}  // namespace

std::expected<std::pair<ClickRenderer, ClickPort>, std::string> ClickRenderer::make(const vorn_base::ProcessSpec& spec,
                                                                                      std::uint64_t initial_frame) {
  auto commands = ring::make<route::Command>(command_capacity);
  auto acks = ring::make<ClickAck>(ack_capacity);
  auto built = route::Route::create(spec, initial_frame);
  if (!built) return std::unexpected(route::message(built.error()));
  ClickRenderer renderer(std::make_unique<route::Route>(std::move(*built)), std::move(commands.consumer),
                         std::move(acks.producer));
  return std::pair{std::move(renderer), ClickPort{std::move(commands.producer), std::move(acks.consumer)}};
}

ClickRenderer::ClickRenderer(std::unique_ptr<route::Route> route, ring::Consumer<route::Command> commands,
                             ring::Producer<ClickAck> acks) noexcept
    : route_(std::move(route)), commands_(std::move(commands)), acks_(std::move(acks)) {}

ClickRenderer& ClickRenderer::operator=(ClickRenderer&& other) noexcept {
  if (this != &other) {
    // The old route is disposed before it is replaced, and the self-assignment check keeps a
    // renderer from ending its own clicks.
    dispose();
    route_ = std::move(other.route_);
    commands_ = std::move(other.commands_);
    acks_ = std::move(other.acks_);
  }
  return *this;
}

ClickRenderer::~ClickRenderer() { dispose(); }

void ClickRenderer::dispose() noexcept {
  // A moved-from renderer holds no route, yet its destructor still comes here.
  if (route_) route_->dispose_control();
}

void ClickRenderer::process(Shared& shared, std::uint64_t frame, std::span<float> left,
                            std::span<float> right) noexcept VORN_NONBLOCKING {
  // The bound keeps a host that goes on sending from holding up the block; whatever is left waits
  // for the next one.
  for (std::size_t taken = 0; taken < command_capacity; ++taken) {
    // Room is checked before a command is taken, so a full ring leaves the command queued. The
    // block is then silent and the route does not advance.
    if (!acks_.has_room()) {
      shared.fail(fault::click);
      std::ranges::fill(left, 0.0f);
      std::ranges::fill(right, 0.0f);
      return;
    }
    route::Command* command = commands_.front();
    if (command == nullptr) break;
    // Copied first, since the slot returns to the producer once it is dropped.
    const route::Command c = *command;
    commands_.drop_front();
    const auto accepted = route_->submit(c);
    if (accepted) continue;
    if (acks_.has_room()) acks_.emplace(ClickRejection{c, accepted.error()});
    const bool late_cancel = c.kind == static_cast<std::uint64_t>(route::CommandKind::Cancel) &&
                             accepted.error() == route::IngressError::StaleToken;
    if (!late_cancel) shared.fail(fault::click);
  }

  if (!route_->process(frame, left, right)) shared.fail(fault::click);

  while (route_->report_count() > 0) {
    // Reports not taken stay with the route, and the voice count below is still updated.
    if (!acks_.has_room()) {
      shared.fail(fault::click);
      break;
    }
    const route::Report r = *route_->take_report();
    if (r.kind == static_cast<std::uint64_t>(ReportKind::Done)) {
      shared.click_completions.fetch_add(1, std::memory_order_relaxed);
    } else if (answers_a_command(r.kind) && !expected_refusal(r)) {
      shared.fail(fault::click);
    }
    acks_.emplace(r);
  }

  const auto& slots = route_->engine().slots();
  const auto busy = std::ranges::count_if(slots, [](const vorn_dsp::click::Click& k) {
    return k.slot != vorn_dsp::click::SlotUse::Free;
  });
  shared.click_voices.store(static_cast<std::uint64_t>(busy), std::memory_order_relaxed);
}

}  // namespace vorn_audio_render::click
