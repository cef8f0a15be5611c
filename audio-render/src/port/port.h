// The host's ends of a renderer: `CommandPort` sends packets into the command
// ring; `Port` holds it together with the consumer ends of the four return
// rings and the host's reference to `Shared`.
//
// One host thread owns the `Port` (and with it the `CommandPort`): it is the
// only producer of the command ring and the only consumer of the return
// rings. Nothing here is safe to share between host threads. No sender
// blocks: on a full ring each gives back what the caller needs to retry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio-render/src/commands/packet.h"
#include "audio-render/src/piano_slots/piano_slots.h"
#include "audio-render/src/renderer/shared.h"
#include "audio-render/src/rings/rings.h"

namespace vorn_audio_render {

class CommandPort {
 public:
  explicit CommandPort(ring::CommandSender commands) noexcept : commands_(std::move(commands)) {}

  std::expected<void, voice::Command> push(const voice::Command& command) noexcept;
  std::expected<void, OrganSettings> organ(const OrganSettings& settings) noexcept;
  std::expected<void, bool> sustain(bool down) noexcept;
  std::expected<void, mixing::Command> mixer(const mixing::Command& command) noexcept;
  std::expected<void, vorn_instrument::compile::ControlValues> live(
      std::uint64_t plan_slot, vorn_base::TrackIndex track, const vorn_instrument::compile::ControlValues& controls) noexcept;
  std::expected<void, vorn_instrument::compile::ControlValues> legato(
      std::uint32_t slot, std::uint32_t owner, double key,
      const vorn_instrument::compile::ControlValues& controls) noexcept;
  // False on a full ring; the program is then freed here, on the host.
  bool volume_program(std::unique_ptr<vorn_dsp::mixer::VolumeProgram> program) noexcept;
  std::expected<void, vorn_dsp::mixer::ChainPtr> set_rack(vorn_dsp::mixer::RackPlace place, std::uint64_t chain_id,
                                                          vorn_dsp::mixer::ChainPtr chain) noexcept;
  std::expected<void, std::uint64_t> remove_plan(std::uint64_t plan_slot) noexcept;
  std::expected<void, PlanBox> install_plan(PlanBox plan) noexcept;
  std::expected<void, vorn_dsp::mixer::ChainPtr> set_environment(std::uint64_t chain_id,
                                                                 vorn_dsp::mixer::ChainPtr chain) noexcept;
  // On a full ring the record's chain comes back; the caller keeps the rest.
  std::expected<void, vorn_dsp::mixer::ChainPtr> set_track_sound(vorn_base::TrackIndex track, TrackSound sound) noexcept;
  // A track sound with the track buses' defaults around the given chain.
  std::expected<void, vorn_dsp::mixer::ChainPtr> set_input_chain(vorn_base::TrackIndex track, std::uint64_t chain_id,
                                                                 vorn_dsp::mixer::ChainPtr chain) noexcept;

  // Piano sample slots. A reservation is the identity a prepared sample must
  // carry; it is published once, then evicted or retired, and the slot is
  // free again when the sample comes back (`Port::take_returned_piano_sample`).
  std::optional<SampleToken> reserve_piano_sample() noexcept { return piano_.reserve(); }
  // Only a reservation that was never published can be given back.
  bool release_piano_reservation(SampleToken token) noexcept { return piano_.release(token); }
  std::expected<void, RefusedSample> publish_piano_sample(PianoSample sample) noexcept;
  // The identity back when it is not current and published, or the ring is full.
  std::expected<void, SampleToken> evict_piano_sample(SampleToken token) noexcept;
  std::expected<void, SampleToken> retire_piano_sample(SampleToken token) noexcept;
  std::size_t piano_sample_credits() const noexcept { return piano_.credits(); }
  const PianoSlots& piano_slots() const noexcept { return piano_; }

  // Free places and queued packets, after re-reading the renderer's position;
  // they always add up to the capacity.
  std::size_t available() noexcept { return commands_.available(); }
  std::size_t pending() noexcept { return commands_.pending(); }

 private:
  friend class Port;
  std::expected<void, SampleToken> sample_request(SampleToken token, bool retire) noexcept;

  ring::CommandSender commands_;
  PianoSlots piano_;
};

class Port {
 public:
  Port(HostEnds ends, std::shared_ptr<Shared> shared) noexcept;

  CommandPort& commands() noexcept { return commands_; }
  // Read by the host until empty.
  ring::Consumer<Ack>& acks() noexcept { return acks_; }
  ring::Consumer<Pcm>& capture() noexcept { return capture_; }
  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

  // Drains the retired ring and frees everything in it; the count freed.
  std::size_t collect_retired_plans() noexcept;

  // One sample from the returned-sample ring. Its slot is free again when it
  // is the slot's current, published sample; any other sample is fault 7.
  // Either way the caller gets it, to free or keep.
  std::optional<PianoSample> take_returned_piano_sample() noexcept;
  // Once the device and its renderer are gone: drops the queued commands,
  // frees the returned samples and frees every published slot (their samples
  // went with the engine); the count of samples and slots given up.
  std::expected<std::size_t, std::string> discard_piano_after_device_drop();

 private:
  CommandPort commands_;
  ring::Consumer<Ack> acks_;
  ring::Consumer<Pcm> capture_;
  ring::Consumer<ReturnedSample> returned_;
  ring::Consumer<Retired> retired_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn_audio_render
