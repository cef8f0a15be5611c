// The control thread's table of the voices it has started in the renderer.
// The renderer owns the slots; the control side uses a slot only while it
// holds the slot's lease, and names every voice by a logical id that is
// never reused. `reserve` hands out a lease and an id, `commit` takes the
// prepared voice in, `run` carries a request on a live voice through to its
// end with the host's `Effects`, and the renderer's retired-slot reports
// give leases back.
//
// Control thread only: cells are counted and borrow-checked without atomics
// (a broken borrow aborts). All tables are made up front; reserving,
// committing, running and ending voices allocate nothing unless more voices
// than the capacity are kept alive at once, and `run` nothing but its error
// texts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio-control/src/voice.h"
#include "base/src/invariant.h"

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

// What the host does for a running operation. None of these may reach back
// into the session for the voice being run.
class Effects {
 public:
  virtual ~Effects() = default;
  // The record back when the queue is full.
  virtual std::expected<void, vorn_audio_render::voice::Command> push_command(
      const vorn_audio_render::voice::Command& command) = 0;
  // Seconds: the renderer's frame clock over its rate.
  virtual double now() = 0;
  // The sample cache's error name on failure.
  virtual std::expected<void, std::string_view> cancel_pending_sources(std::uint32_t voice_id) = 0;
  virtual void organ_release(std::uint32_t slot, std::uint32_t generation, double time) = 0;
  virtual void organ_stop(std::uint32_t slot, std::uint32_t generation, double time) = 0;
  virtual std::optional<float> rhodes_gain(std::uint32_t slot, std::uint32_t generation) = 0;
  // The host's error text on failure.
  virtual std::expected<TimerId, std::string> start_timer(std::uint32_t voice_id, double delay_ms) = 0;
  virtual void clear_timer(TimerId id) = 0;
  virtual void forget_organ_key(std::uint32_t slot, std::uint32_t generation) = 0;
  virtual void ended(std::uint32_t voice_id) = 0;
};

namespace detail {

struct CellNode {
  Voice voice;
  std::uint32_t refs = 0;
  std::int32_t borrow = 0;  // readers, or -1 for the one writer
};

// A counted reference to one voice cell. Inline: the sorted voice list
// moves many of them when an entry leaves.
class Cell {
 public:
  Cell() = default;
  static Cell make();
  Cell(const Cell& other) noexcept : node_(other.node_) {
    if (node_ != nullptr) ++node_->refs;
  }
  Cell(Cell&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  Cell& operator=(const Cell& other) noexcept {
    if (other.node_ != nullptr) ++other.node_->refs;
    release(std::exchange(node_, other.node_));
    return *this;
  }
  Cell& operator=(Cell&& other) noexcept {
    if (this != &other) release(std::exchange(node_, std::exchange(other.node_, nullptr)));
    return *this;
  }
  ~Cell() { release(node_); }

  bool empty() const noexcept { return node_ == nullptr; }
  std::uint32_t refs() const noexcept { return node_->refs; }
  CellNode& node() const noexcept { return *node_; }
  bool same(const Cell& other) const noexcept { return node_ == other.node_; }

 private:
  static void release(CellNode* node) noexcept {
    if (node == nullptr) return;
    if (node->refs == 1) {
      delete node;
    } else {
      --node->refs;
    }
  }
  CellNode* node_ = nullptr;
};

// A borrow of a cell's voice, held for its scope; a broken borrow aborts.
// The borrower keeps the cell alive meanwhile.
class Borrow {
 public:
  Borrow(const Cell& cell, bool exclusive) noexcept : node_(&cell.node()), exclusive_(exclusive) {
    std::int32_t& mark = node_->borrow;
    if (exclusive) {
      VORN_INVARIANT(mark == 0, "voice cell borrowed while in use");
      mark = -1;
    } else {
      VORN_INVARIANT(mark >= 0, "voice cell read while written");
      ++mark;
    }
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { node_->borrow = exclusive_ ? 0 : node_->borrow - 1; }
  Voice& voice() const noexcept { return node_->voice; }

 private:
  CellNode* node_;
  bool exclusive_;
};

}  // namespace detail

// A shared borrow of a live voice; it keeps the voice's cell.
class VoiceView {
 public:
  explicit VoiceView(const detail::Cell& cell) noexcept : cell_(cell), borrow_(cell_, false) {}
  VoiceView(const VoiceView&) = delete;
  VoiceView& operator=(const VoiceView&) = delete;
  const Voice& operator*() const noexcept { return borrow_.voice(); }
  const Voice* operator->() const noexcept { return &borrow_.voice(); }

 private:
  detail::Cell cell_;
  detail::Borrow borrow_;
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
  // False when no live voice has the id; an error is a sentence for the user.
  std::expected<bool, std::string> run(std::uint32_t voice_id, const VoiceRequest& request, Effects& effects);

  std::uint64_t owner() const noexcept { return owner_; }
  bool closed() const noexcept { return closed_; }
  std::uint32_t allocated_voices() const noexcept { return allocated_voices_; }
  std::uint32_t logical_ended() const noexcept { return logical_ended_; }
  std::uint32_t render_retired() const noexcept { return render_retired_; }
  std::uint32_t forced_lease_teardown() const noexcept { return forced_lease_teardown_; }
  std::uint32_t last_voice_id() const noexcept { return last_voice_id_; }
  const Lease& lease(std::uint32_t slot) const noexcept { return leases_[slot - 1]; }
  const Ticket& ticket(std::uint32_t slot) const noexcept { return tickets_[slot - 1]; }
  std::size_t live_voices() const noexcept { return voices_.size(); }
  std::size_t spare_cells() const noexcept { return spare_.size(); }
  std::uint32_t held_leases() const noexcept;

  // For tests: set the last handed-out voice id.
  void set_last_voice_id_for_test(std::uint32_t id) noexcept { last_voice_id_ = id; }

 private:
  Session() = default;
  bool valid(const Reservation& r) const noexcept;
  std::size_t lower_bound(std::uint32_t voice_id) const noexcept;
  const detail::Cell* find(std::uint32_t voice_id) const noexcept;

  std::vector<std::pair<std::uint32_t, detail::Cell>> voices_;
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
  bool closed_ = false;
};

extern template class Session<96>;

}  // namespace vorn_audio_control::session
