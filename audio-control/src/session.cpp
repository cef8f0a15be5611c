/*
 * Hands out renderer slots to voices and keeps the started voices sorted by logical id. A slot's
 * lease and ticket go from `reserve` through `commit` to `renderer_retired`, or back through
 * `abort_unsubmitted` when nothing was committed. The logical voice ends on a separate path: `run`
 * starts `perform`, which drops the table entry once the request reports the end, whether or not
 * the slot has been retired. Cells move between `voices_` and `spare_`, while a running operation
 * keeps a handle of its own.
 */
#include "audio-control/src/session.h"

#include <algorithm>
#include <limits>

#include "audio-control/src/owner.h"
#include "base/src/invariant.h"

namespace vorn_audio_control::session {

std::string_view text(Error e) noexcept {
  switch (e) {
    case Error::Closed: return "Voice session is closed.";
    case Error::InvalidCapacity: return "Invalid voice session capacity.";
    case Error::OwnerIdsExhausted: return "Voice session owner IDs exhausted.";
    case Error::LogicalIdsExhausted: return "Logical voice IDs exhausted.";
    case Error::LeasesExhausted: return "Renderer voice leases exhausted.";
    case Error::StaleReservation: return "Stale voice reservation.";
    case Error::ReservationMismatch: return "Voice does not match its reservation.";
  }
  return "Invalid voice session capacity.";
}

namespace detail {

// The one count belongs to the returned handle. `commit` relies on it: a spare cell that counts 1
// has no other holder.
Cell Cell::make() {
  Cell c;
  c.node_ = new CellNode;
  c.node_->refs = 1;
  return c;
}

}  // namespace detail

namespace {

// Voice ids and generations stop at this value instead of wrapping to 0, so an old slot and
// generation can't match a new voice.
constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();

}  // namespace

template <std::size_t Capacity>
std::expected<Session<Capacity>, Error> Session<Capacity>::create() {
  if constexpr (Capacity == 0 || Capacity > top) return std::unexpected(Error::InvalidCapacity);
  const std::optional<std::uint64_t> owner = next_owner();
  if (!owner) return std::unexpected(Error::OwnerIdsExhausted);
  Session s;
  s.owner_ = *owner;
  s.mailbox_ = operation::Shared<Mailbox>::make();
  // Room for as many emptied entries as live ones: beside 96 live voices `forget` lets 96 empties
  // stay, 192 entries in all, before it sweeps.
  s.voices_.reserve(2 * Capacity);
  s.spare_.reserve(2 * Capacity);
  for (std::size_t i = 0; i < Capacity; ++i) s.spare_.push_back(detail::Cell::make());
  return s;
}

template <std::size_t Capacity>
std::uint32_t Session<Capacity>::held_leases() const noexcept {
  return static_cast<std::uint32_t>(std::count_if(leases_.begin(), leases_.end(), [](const Lease& l) { return l.held; }));
}

template <std::size_t Capacity>
std::expected<Reservation, Error> Session<Capacity>::reserve() noexcept {
  if (closed_) return std::unexpected(Error::Closed);
  if (last_voice_id_ == top) return std::unexpected(Error::LogicalIdsExhausted);
  // A lease whose generation has reached `top` is passed over, since one more step would wrap it.
  for (std::size_t i = lowest_free_; i < Capacity; ++i) {
    Lease& lease = leases_[i];
    if (lease.held || lease.generation == top) continue;
    // With indices 0 and 1 held, a reservation takes 2 and sets this to 3; giving back slot 1 sets
    // it to 0 again.
    lowest_free_ = i + 1;
    lease.generation += 1;
    lease.held = true;
    last_voice_id_ += 1;
    const auto slot = static_cast<std::uint32_t>(i + 1);
    tickets_[i] = Ticket{owner_, slot, lease.generation, last_voice_id_, Ticket::State::Reserved};
    return Reservation{owner_, slot, lease.generation, last_voice_id_};
  }
  return std::unexpected(Error::LeasesExhausted);
}

template <std::size_t Capacity>
bool Session<Capacity>::valid(const Reservation& r) const noexcept {
  // The slot's range is checked before it serves as an index. `commit` and `abort_unsubmitted`
  // both move the ticket out of Reserved, so a reservation can be used up once.
  if (closed_ || r.owner != owner_ || r.slot < 1 || r.slot > Capacity) return false;
  const Ticket& t = tickets_[r.slot - 1];
  return t.state == Ticket::State::Reserved && t.owner == r.owner && t.voice_id == r.voice_id && t.slot == r.slot &&
         t.generation == r.generation;
}

template <std::size_t Capacity>
std::size_t Session<Capacity>::lower_bound(std::uint32_t voice_id) const noexcept {
  const auto it = std::lower_bound(voices_.begin(), voices_.end(), voice_id,
                                   [](const auto& entry, std::uint32_t id) { return entry.first < id; });
  return static_cast<std::size_t>(it - voices_.begin());
}

template <std::size_t Capacity>
const detail::Cell* Session<Capacity>::find(std::uint32_t voice_id) const noexcept {
  const std::size_t at = lower_bound(voice_id);
  // An emptied entry keeps its id, which keeps the search order intact, but counts as no voice.
  return at < voices_.size() && voices_[at].first == voice_id && !voices_[at].second.empty() ? &voices_[at].second
                                                                                            : nullptr;
}

template <std::size_t Capacity>
void Session<Capacity>::forget(std::size_t at) {
  spare_.push_back(std::move(voices_[at].second));
  gone_ += 1;
  // With four entries, two empty ones stay (4 <= 4) and a third triggers the sweep (6 > 4). The
  // sweep shifts entries, so positions and cell pointers found earlier no longer hold.
  if (2 * gone_ <= voices_.size()) return;
  std::erase_if(voices_, [](const auto& entry) { return entry.second.empty(); });
  gone_ = 0;
}

template <std::size_t Capacity>
std::expected<void, Error> Session<Capacity>::commit(const Reservation& r, Voice voice) {
  if (!valid(r)) return std::unexpected(Error::StaleReservation);
  // A mismatch leaves the ticket Reserved, so the reservation can still be committed with the
  // right voice or aborted.
  if (voice.slot != r.slot || voice.generation != r.generation) return std::unexpected(Error::ReservationMismatch);
  tickets_[r.slot - 1].state = Ticket::State::Committed;

  detail::Cell cell;
  // A cell put back by `perform` is still held by that operation for a while, so the count decides
  // whether it can take a new voice.
  const auto unused = std::find_if(spare_.begin(), spare_.end(), [](const detail::Cell& c) { return c.refs() == 1; });
  if (unused != spare_.end()) {
    cell = std::move(*unused);
    *unused = std::move(spare_.back());
    spare_.pop_back();
  } else {
    cell = detail::Cell::make();
  }
  {
    const detail::Borrow write(cell, true);
    write.voice() = std::move(voice);
  }
  const std::size_t at = lower_bound(r.voice_id);
  if (at < voices_.size() && voices_[at].first == r.voice_id) {
    // Filling an emptied entry makes it live again, so it leaves the count that `live_voices`
    // subtracts.
    if (voices_[at].second.empty()) gone_ -= 1;
    voices_[at].second = std::move(cell);
  } else {
    // Commits may come out of order: if id 6 is in before id 5, then 5 goes in front of it.
    voices_.insert(voices_.begin() + static_cast<std::ptrdiff_t>(at), {r.voice_id, std::move(cell)});
  }
  allocated_voices_ += 1;
  return {};
}

template <std::size_t Capacity>
bool Session<Capacity>::abort_unsubmitted(const Reservation& r) noexcept {
  if (!valid(r)) return false;
  tickets_[r.slot - 1].state = Ticket::State::Free;
  Lease& lease = leases_[r.slot - 1];
  if (!lease.held || lease.generation != r.generation) return false;
  lease.held = false;
  lowest_free_ = std::min<std::size_t>(lowest_free_, r.slot - 1);
  return true;
}

// A repeated report finds the ticket Free and a late one finds another generation; both change
// nothing. The voice's table entry stays until a request ends it.
template <std::size_t Capacity>
void Session<Capacity>::renderer_retired(std::uint32_t slot, std::uint32_t generation) noexcept {
  if (slot < 1 || slot > Capacity) return;
  Ticket& t = tickets_[slot - 1];
  Lease& lease = leases_[slot - 1];
  if (t.state != Ticket::State::Committed || t.slot != slot || t.generation != generation) return;
  if (!lease.held || lease.generation != generation) return;
  lease.held = false;
  lowest_free_ = std::min<std::size_t>(lowest_free_, slot - 1);
  t.state = Ticket::State::Free;
  render_retired_ += 1;
}

template <std::size_t Capacity>
void Session<Capacity>::after_renderer_drop() {
  if (closed_) return;
  closed_ = true;
  // Counted before the leases are reset below, or it would add 0.
  forced_lease_teardown_ += held_leases();
  for (auto& entry : voices_) {
    if (!entry.second.empty()) spare_.push_back(std::move(entry.second));
  }
  voices_.clear();
  gone_ = 0;
  for (Ticket& t : tickets_) t.state = Ticket::State::Free;
  // Generations can restart at 0 because `reserve` and `valid` refuse everything once `closed_` is
  // set.
  for (Lease& l : leases_) l = Lease{};
  lowest_free_ = 0;
}

template <std::size_t Capacity>
std::optional<VoiceView> Session<Capacity>::get(std::uint32_t voice_id) const noexcept {
  const detail::Cell* cell = find(voice_id);
  if (cell == nullptr) return std::nullopt;
  return std::optional<VoiceView>(std::in_place, *cell);
}

template <std::size_t Capacity>
std::expected<void, vorn_dsp::Error> Session<Capacity>::attach_prepared_sources(std::uint32_t voice_id,
                                                                                std::uint32_t mask) noexcept {
  const detail::Cell* cell = find(voice_id);
  if (cell == nullptr) return std::unexpected(vorn_dsp::Error::UnknownVoice);
  const detail::Borrow write(*cell, true);
  return write.voice().attach_prepared_sources(mask);
}

// The cell is taken by value, so the voice outlives its table entry while the request waits.
template <std::size_t Capacity>
Task<Outcome> Session<Capacity>::perform(detail::Cell cell, Link link, VoiceRequest request) {
  Result<bool> ended = co_await vorn_audio_control::run(link, cell, request);
  if (!ended) co_return std::unexpected(std::move(ended.error().text));
  if (*ended) {
    // The table may have changed during the wait, so the position is looked up afresh and the cell
    // compared; an end that another operation has recorded isn't counted twice.
    const std::size_t at = lower_bound(link.voice_id);
    if (at < voices_.size() && voices_[at].first == link.voice_id && voices_[at].second.same(cell)) {
      forget(at);
      logical_ended_ += 1;
    }
  }
  co_return true;
}

namespace {

Task<Outcome> no_voice() { co_return false; }

}  // namespace

template <std::size_t Capacity>
Operation Session<Capacity>::run(std::uint32_t voice_id, const VoiceRequest& request) {
  operation::Shared<Mailbox> mailbox = mailbox_.use_count() == 1 ? mailbox_ : operation::Shared<Mailbox>::make();
  const detail::Cell* found = find(voice_id);
  if (found == nullptr) return Operation(Operation::Body(std::move(mailbox), [](const auto&) { return no_voice(); }));
  Link link;
  {
    const detail::Borrow read(*found, false);
    const Voice& v = read.voice();
    // The address is copied so that later steps notice a cell that holds another voice. The
    // pointers lead into this session, which is why it must stay in place.
    link = Link{{}, voice_id, v.owner, v.slot, v.generation, &closed_, &owner_, owner_};
  }
  return Operation(Operation::Body(std::move(mailbox), [&](const operation::Shared<Mailbox>& box) {
    link.mailbox = box;
    return perform(*found, std::move(link), request);
  }));
}

template class Session<96>;

}  // namespace vorn_audio_control::session
