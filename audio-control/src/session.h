// The control thread's table of the voices it has started in the renderer.
// The renderer owns the slots; the control side uses a slot only while it
// holds the slot's lease, and names every voice by a logical id that is
// never reused. `reserve` hands out a lease and an id, `commit` takes the
// prepared voice in, `run` carries a request on a live voice through to its
// end as an operation the host answers effect by effect, and the renderer's
// retired-slot reports give leases back.
//
// Control thread only: cells are counted and borrow-checked without atomics
// (a broken borrow aborts). All tables are made up front; reserving,
// committing, running and ending voices allocate nothing unless more voices
// than the capacity are kept alive at once, and `run` nothing but its
// steps' frames (from the thread's frame lists) and its error texts.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio-control/src/cell.h"
#include "audio-control/src/link.h"
#include "audio-control/src/voice.h"

namespace vorn_audio_control::session {

enum class Error : std::uint8_t {
  Closed = 0,
  InvalidCapacity = 1,
  OwnerIdsExhausted = 2,
  LogicalIdsExhausted = 3,
  LeasesExhausted = 4,
  StaleReservation = 5,
  ReservationMismatch = 6,
};

std::string_view text(Error e) noexcept;

struct Lease {
  std::uint32_t generation = 0;
  bool held = false;
};

struct Ticket {
  enum class State : std::uint8_t { Reserved = 0, Committed = 1, Free = 2 };
  std::uint64_t owner = 0;
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  std::uint32_t voice_id = 0;
  State state = State::Free;
};

struct Reservation {
  std::uint64_t owner = 0;
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  std::uint32_t voice_id = 0;
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

using Outcome = std::expected<bool, std::string>;

// One request running on a voice: the host hands in the answer to the
// effect it was last given (none on the first call) and gets the next
// effect, or the outcome: false when no live voice had the id, or an error
// sentence for the user. An operation abandoned before its end leaves the
// voice as the steps so far left it.
class Operation {
 public:
  using Step = std::variant<operation::Posted<VoiceEffect>, operation::Completed<Outcome>, operation::Waiting>;

  Step advance(std::optional<VoiceReply> answer) { return body_.resume(std::move(answer)); }
  // The same for a host that answers at once: the effect stays in its step
  // until the next call; none once the run has completed (`take` then gives
  // the outcome, once) or while it waits for an answer not given.
  const VoiceEffect* next(std::optional<VoiceReply> answer) { return body_.run(std::move(answer)); }
  bool completed() const noexcept { return body_.completed(); }
  Outcome take() { return body_.take(); }

 private:
  template <std::size_t>
  friend class Session;
  using Body = operation::Body<Outcome, VoiceEffect, VoiceReply>;
  explicit Operation(Body body) : body_(std::move(body)) {}
  Body body_;
};

// A host that answers every effect at once.
template <class H>
concept Host = requires(H& h, const VoiceEffect& e) {
  { h.answer(e) } -> std::same_as<VoiceReply>;
};

template <std::size_t Capacity>
class Session {
 public:
  static constexpr std::size_t capacity = Capacity;

  // `new`: a fresh owner id, `Capacity` spare cells, every lease free.
  static std::expected<Session, Error> create();

  std::expected<Reservation, Error> reserve() noexcept;
  // The voice is taken in every case, dropped on error.
  std::expected<void, Error> commit(const Reservation& reservation, Voice voice);
  bool abort_unsubmitted(const Reservation& reservation) noexcept;
  void renderer_retired(std::uint32_t slot, std::uint32_t generation) noexcept;
  void after_renderer_drop();
  std::optional<VoiceView> get(std::uint32_t voice_id) const noexcept;
  std::expected<void, vorn_dsp::Error> attach_prepared_sources(std::uint32_t voice_id, std::uint32_t mask) noexcept;
  // The request as an operation for the host to drive; the session stays in
  // place until it ends. One operation holds
  // the session's mailbox at a time; another begun meanwhile makes its own.
  Operation run(std::uint32_t voice_id, const VoiceRequest& request);
  // Runs the request to its end with the host's answers.
  template <Host H>
  Outcome run(std::uint32_t voice_id, const VoiceRequest& request, H& host) {
    Operation op = run(voice_id, request);
    const VoiceEffect* effect = op.next(std::nullopt);
    while (effect != nullptr) effect = op.next(host.answer(*effect));
    if (op.completed()) return op.take();
    return std::unexpected(std::string(invalid_reply));
  }

  std::uint64_t owner() const noexcept { return owner_; }
  bool closed() const noexcept { return closed_; }
  std::uint32_t allocated_voices() const noexcept { return allocated_voices_; }
  std::uint32_t logical_ended() const noexcept { return logical_ended_; }
  std::uint32_t render_retired() const noexcept { return render_retired_; }
  std::uint32_t forced_lease_teardown() const noexcept { return forced_lease_teardown_; }
  std::uint32_t last_voice_id() const noexcept { return last_voice_id_; }
  const Lease& lease(std::uint32_t slot) const noexcept { return leases_[slot - 1]; }
  const Ticket& ticket(std::uint32_t slot) const noexcept { return tickets_[slot - 1]; }
  std::size_t live_voices() const noexcept { return voices_.size() - gone_; }
  std::size_t spare_cells() const noexcept { return spare_.size(); }
  std::uint32_t held_leases() const noexcept;

  // For tests: set the last handed-out voice id.
  void set_last_voice_id_for_test(std::uint32_t id) noexcept { last_voice_id_ = id; }

 private:
  Session() = default;
  bool valid(const Reservation& r) const noexcept;
  std::size_t lower_bound(std::uint32_t voice_id) const noexcept;
  const detail::Cell* find(std::uint32_t voice_id) const noexcept;
  void forget(std::size_t at);
  Task<Outcome> perform(detail::Cell cell, Link link, VoiceRequest request);

  // Live voices by id. An ended voice leaves its entry with an empty cell
  // until half the entries are such, so that ending the oldest voice moves
  // no others.
  std::vector<std::pair<std::uint32_t, detail::Cell>> voices_;
  std::size_t gone_ = 0;  // entries with an empty cell
  std::vector<detail::Cell> spare_;
  std::array<Lease, Capacity> leases_{};
  std::array<Ticket, Capacity> tickets_{};
  std::uint64_t owner_ = 0;
  std::uint32_t allocated_voices_ = 0;
  std::uint32_t logical_ended_ = 0;
  std::uint32_t render_retired_ = 0;
  std::uint32_t forced_lease_teardown_ = 0;
  std::uint32_t last_voice_id_ = 0;
  std::size_t lowest_free_ = 0;  // no lease below this index is free
  operation::Shared<Mailbox> mailbox_;  // lent to one operation at a time
  bool closed_ = false;
};

extern template class Session<96>;

}  // namespace vorn_audio_control::session
