/*
 * Turns host calls into packets on the command ring and takes back what the renderer returns.
 * Plain values are copied into the packet, so a refused push can hand the caller's value straight
 * back. Packets that own a chain, plan or sample ask `has_room` before the object is moved,
 * because a push that failed afterwards would have swallowed it. That check holds until the push
 * since this thread is the ring's only producer and the consumer can only add room. Piano samples
 * also pass through the slot bookkeeping in `piano_`, which `Port` updates again when a sample
 * comes back.
 */
#include "audio-render/src/port/port.h"

namespace vorn_audio_render {

namespace {
using vorn_dsp::mixer::ChainPtr;
using vorn_instrument::compile::ControlValues;
}  // namespace

std::expected<void, voice::Command> CommandPort::push(const voice::Command& command) noexcept {
  if (!commands_.push(packet::Voice{command})) return std::unexpected(command);
  return {};
}

std::expected<void, OrganSettings> CommandPort::organ(const OrganSettings& settings) noexcept {
  if (!commands_.push(packet::Organ{settings}))
    return std::unexpected(settings);
  return {};
}

std::expected<void, bool> CommandPort::sustain(bool down) noexcept {
  if (!commands_.push(packet::Sustain{down})) return std::unexpected(down);
  return {};
}

std::expected<void, mixing::Command> CommandPort::mixer(const mixing::Command& command) noexcept {
  if (!commands_.push(packet::Mixer{command})) return std::unexpected(command);
  return {};
}

std::expected<void, ControlValues> CommandPort::live(std::uint64_t plan_slot, vorn_base::TrackIndex track,
                                                    const ControlValues& controls) noexcept {
  if (!commands_.push(packet::Live{plan_slot, track, controls}))
    return std::unexpected(controls);
  return {};
}

std::expected<void, ControlValues> CommandPort::legato(std::uint32_t slot, std::uint32_t owner, double key,
                                                      const ControlValues& controls) noexcept {
  if (!commands_.push(packet::Legato{slot, owner, key, controls}))
    return std::unexpected(controls);
  return {};
}

bool CommandPort::volume_program(std::unique_ptr<vorn_dsp::mixer::VolumeProgram> program) noexcept {
  // A refused program goes out of scope here, on the host thread.
  return commands_.push(packet::VolumeProgram{std::move(program)});
}

std::expected<void, ChainPtr> CommandPort::set_rack(vorn_dsp::mixer::RackPlace place, std::uint64_t chain_id,
                                                   ChainPtr chain) noexcept {
  // Room is checked while `chain` is still the caller's to get back. After the move into the
  // packet there would be nothing left to return, which is also why the push result below is not
  // looked at.
  if (!commands_.has_room()) return std::unexpected(std::move(chain));
  commands_.push(packet::Rack{chain_id, std::move(chain), place});
  return {};
}

std::expected<void, std::uint64_t> CommandPort::remove_plan(std::uint64_t plan_slot) noexcept {
  if (!commands_.push(packet::RemovePlan{plan_slot}))
    return std::unexpected(plan_slot);
  return {};
}

std::expected<void, PlanBox> CommandPort::install_plan(PlanBox plan) noexcept {
  if (!commands_.has_room()) return std::unexpected(std::move(plan));
  commands_.push(packet::InstallPlan{std::move(plan)});
  return {};
}

std::expected<void, ChainPtr> CommandPort::set_environment(std::uint64_t chain_id, ChainPtr chain) noexcept {
  if (!commands_.has_room()) return std::unexpected(std::move(chain));
  commands_.push(packet::Environment{chain_id, std::move(chain)});
  return {};
}

std::expected<void, ChainPtr> CommandPort::set_track_sound(vorn_base::TrackIndex track, TrackSound sound) noexcept {
  if (!commands_.has_room()) return std::unexpected(std::move(sound.chain));
  commands_.push(packet::TrackSound{track, std::move(sound)});
  return {};
}

std::expected<void, ChainPtr> CommandPort::set_input_chain(vorn_base::TrackIndex track, std::uint64_t chain_id,
                                                          ChainPtr chain) noexcept {
  // `note_feed` and `serial` are not set, so they keep the defaults of `TrackSound`. The chain is
  // handed over last through `set_track_sound`, whose refusal returns it unchanged.
  TrackSound sound;
  sound.chain = std::move(chain);
  sound.chain_id = chain_id;
  sound.profile.gain = 1.0;
  sound.profile.trim = 1.0;
  sound.profile.compressor = {0.0f, 0.0f, 1.0f, 0.003f, 0.25f};
  return set_track_sound(track, std::move(sound));
}

std::expected<void, RefusedSample> CommandPort::publish_piano_sample(PianoSample sample) noexcept {
  // Copied first, because the sample is moved into the packet before `mark_published` needs its
  // token.
  const SampleToken token = sample.token;
  // Tested before the room, so a sample with an unusable token is reported as `Invalid` even on a
  // full ring, and the caller does not keep retrying it.
  if (!piano_.publishable(token)) return std::unexpected(RefusedSample{std::move(sample), RefusedSample::Reason::Invalid});
  if (!commands_.has_room()) return std::unexpected(RefusedSample{std::move(sample), RefusedSample::Reason::Full});
  commands_.push(packet::PublishPianoSample{std::move(sample)});
  // Marked only once the packet is queued: a sample refused as `Full` keeps its reservation and
  // can be published again with the same token.
  piano_.mark_published(token);
  return {};
}

std::expected<void, SampleToken> CommandPort::evict_piano_sample(SampleToken token) noexcept {
  return sample_request(token, false);
}

std::expected<void, SampleToken> CommandPort::retire_piano_sample(SampleToken token) noexcept {
  return sample_request(token, true);
}

std::expected<void, SampleToken> CommandPort::sample_request(SampleToken token, bool retire) noexcept {
  // Only queues the request; the slot stays taken until the sample itself returns. The same error
  // value stands for a token that is not installed and for a full ring.
  if (!piano_.installed(token)) return std::unexpected(token);
  const bool queued = retire ? commands_.push(packet::RetirePianoSample{token})
                             : commands_.push(packet::EvictPianoSample{token});
  if (!queued) return std::unexpected(token);
  return {};
}

Port::Port(HostEnds ends, std::shared_ptr<Shared> shared) noexcept
    : commands_(std::move(ends.commands)),
      acks_(std::move(ends.acks)),
      capture_(std::move(ends.capture)),
      returned_(std::move(ends.returned)),
      retired_(std::move(ends.retired)),
      shared_(std::move(shared)) {}

std::size_t Port::collect_retired_plans() noexcept {
  std::size_t freed = 0;
  while (Retired* item = retired_.front()) {
    (void)item;
    // Dropping the entry destroys what it owns, here on the host thread, so the audio thread never
    // has to free it.
    retired_.drop_front();
    ++freed;
  }
  return freed;
}

std::optional<PianoSample> Port::take_returned_piano_sample() noexcept {
  auto sample = returned_.pop();
  // An empty ring skips the bookkeeping and raises no fault.
  if (sample && !commands_.piano_.take_back(sample->token)) shared_->fail(fault::click);
  return sample;
}

std::expected<std::size_t, std::string> Port::discard_piano_after_device_drop() {
  if (shared_->alive.load(std::memory_order_acquire)) return std::unexpected(std::string(discard_while_alive));
  // The old ring goes with whatever is still queued in it, samples included.
  commands_.commands_ = ring::make_command_ring(command_capacity).sender;
  // Returned samples are taken back before `force_free`, while their slots still count as
  // published; the other order would make `take_back` refuse them and raise the fault. With three
  // published slots and two samples already in the returned ring, this loop counts 2, `force_free`
  // adds 1 and the result is 3.
  std::size_t discarded = 0;
  while (take_returned_piano_sample()) ++discarded;
  auto cleared = commands_.piano_.force_free();
  // By now the returned samples are already freed and the command ring is replaced; the error
  // covers only the slots left over.
  if (!cleared) return std::unexpected(std::string(cleared.error()));
  return discarded + *cleared;
}

}  // namespace vorn_audio_render
