/*
 * Carries click commands to the engine and answers them with reports, through two fixed-size
 * rings. submit checks a command, reserves room for the reports it will cause and queues it.
 * process has begin_block settle the clock and run the queue, then renders and collects the
 * finished clicks. A voice id belongs to one token from its accepted start until its VoiceEnded
 * report. Faults stick: halt stores one, and submit and process refuse from then on.
 */
#include "dsp/blocks/src/click_route.h"

#include <algorithm>
#include <cmath>

#include "base/src/saturate.h"

namespace vorn_dsp::click_route {

std::string_view name(IngressError e) noexcept {
  switch (e) {
    case IngressError::Configuration: return "Configuration";
    case IngressError::Disposed: return "Disposed";
    case IngressError::Faulted: return "Faulted";
    case IngressError::Sequence: return "Sequence";
    case IngressError::Token: return "Token";
    case IngressError::StaleOrOccupied: return "StaleOrOccupied";
    case IngressError::StaleToken: return "StaleToken";
    case IngressError::CommandCapacity: return "CommandCapacity";
    case IngressError::ReportCapacity: return "ReportCapacity";
    case IngressError::Parameters: return "Parameters";
  }
  return "Unknown";
}

std::string message(IngressError e) { return "Click route: " + std::string(name(e)); }

// Both rings get their full size here, so queuing commands and reports later needs no allocation.
Route::Route(std::unique_ptr<click::ClickEngine> engine) noexcept
    : engine_(std::move(engine)),
      pending_(std::make_unique<std::array<Command, command_capacity>>()),
      reports_(std::make_unique<std::array<Report, report_capacity>>()) {}

// The engine's own reason is dropped; the caller sees only Configuration.
std::expected<Route, IngressError> Route::create(const vorn_base::ProcessSpec& spec, std::uint64_t start_frame) {
  auto engine = click::ClickEngine::create(spec, start_frame);
  if (!engine) return std::unexpected(IngressError::Configuration);
  return Route(std::make_unique<click::ClickEngine>(*engine));
}

std::expected<void, IngressError> Route::submit(const Command& c) noexcept {
  if (disposed_) return std::unexpected(IngressError::Disposed);
  if (fault_) return std::unexpected(IngressError::Faulted);
  if (c.sequence == 0 || c.sequence <= last_sequence_) return std::unexpected(IngressError::Sequence);
  if (c.id < 1 || c.id > id_capacity || c.token == 0) return std::unexpected(IngressError::Token);
  // The number is spent before the remaining checks, so a command refused from here on cannot be
  // retried with the same sequence.
  last_sequence_ = c.sequence;
  if (pending_count_ == command_capacity) return std::unexpected(IngressError::CommandCapacity);

  Voice& v = voices_[c.id - 1];
  if (c.kind == static_cast<std::uint64_t>(CommandKind::Cancel)) {
    if (!v.busy || v.token != c.token) return std::unexpected(IngressError::StaleToken);
    // A cancel adds one report, its Done or its rejection; the VoiceEnded it brings about was
    // reserved by the start.
    if (!(free_room() > reserved_)) return std::unexpected(IngressError::ReportCapacity);
    reserved_ += 1;
  } else if (c.kind == static_cast<std::uint64_t>(CommandKind::StartPrepared) ||
             c.kind == static_cast<std::uint64_t>(CommandKind::StartOriginalCall)) {
    if (!std::isfinite(c.time) || c.time < 0.0 || !std::isfinite(c.time + click::click_seconds)) {
      return std::unexpected(IngressError::Parameters);
    }
    // Tokens must rise within a voice, so a leftover command cannot match a newer click: after
    // token 5, a start with 5 or less is refused.
    if (v.busy || c.token <= v.token) return std::unexpected(IngressError::StaleOrOccupied);
    // A start owes two reports, its answer and the later VoiceEnded. From reserved_ 0 it goes to
    // 2, Done brings it to 1 and the end of the click back to 0.
    if (free_room() < reserved_ + 2) return std::unexpected(IngressError::ReportCapacity);
    // The voice is claimed at submission, not when the command runs, so a cancel can be queued
    // behind its start before the next block.
    v.token = c.token;
    v.busy = true;
    reserved_ += 2;
  } else {
    // Not a kind of the protocol: nothing could carry it out.
    return std::unexpected(IngressError::Parameters);
  }
  (*pending_)[(pending_head_ + pending_count_) % command_capacity] = c;
  ++pending_count_;
  return {};
}

bool Route::post(const Report& r) noexcept {
  if (report_count_ == report_capacity) return false;
  (*reports_)[(report_head_ + report_count_) % report_capacity] = r;
  ++report_count_;
  return true;
}

// The reservation is given up only once the report is in the ring; a failed post leaves the count
// as it was.
bool Route::post_reserved(const Report& r) noexcept {
  if (reserved_ == 0) return false;
  if (!post(r)) return false;
  --reserved_;
  return true;
}

std::optional<Report> Route::take_report() noexcept {
  if (report_count_ == 0) return std::nullopt;
  const Report r = (*reports_)[report_head_];
  report_head_ = (report_head_ + 1) % report_capacity;
  --report_count_;
  return r;
}

Halt Route::halt(Fault f) noexcept {
  fault_ = f;
  return Halt{false, f};
}

// Runs after each command the engine was given and after rendering. A stopped click's slot is
// freed even when no report follows, or the engine would run out of slots. The voice becomes free
// for a new start only after its VoiceEnded is stored.
std::expected<void, Fault> Route::completions() noexcept {
  for (click::Click& k : engine_->slots()) {
    if (k.slot == click::SlotUse::Free || k.state == click::State::Sounding) continue;
    k.slot = click::SlotUse::Free;
    if (k.ended_id < 1 || k.ended_id > id_capacity) continue;
    Voice& v = voices_[k.ended_id - 1];
    if (!v.busy) continue;
    Report r;
    r.kind = static_cast<std::uint64_t>(ReportKind::VoiceEnded);
    r.id = k.ended_id;
    r.token = v.token;
    r.frame = k.ended_at;
    r.how = k.state == click::State::Cancelled ? EndHow::Cancelled : EndHow::PlayedOut;
    if (!post_reserved(r)) return std::unexpected(Fault{FaultKind::ReportOverflow, 0, engine_->clock(), 0});
    v.busy = false;
  }
  return {};
}

// Carries out one pending command; a fault when its reports find no room.
std::optional<Fault> Route::run(const Command& c) noexcept {
  const Fault overflow{FaultKind::ReportOverflow, 0, engine_->clock(), 0};
  Voice& v = voices_[c.id - 1];
  Report r;
  r.command = c;
  r.clock = engine_->clock();
  // Begins as success, so a kind the switch doesn't list would be reported as Done; submit lets in
  // only the three listed.
  std::expected<void, click::Error> outcome;
  // The voice can change between submit and this block. A cancel whose click has since played out
  // is answered here without asking the engine, and the answer uses up its reservation.
  if (!v.busy || v.token != c.token) {
    r.kind = c.kind;
    r.rejection = {Rejection::Kind::StaleToken, click::Error::InvalidRate};
    if (!post_reserved(r)) return overflow;
    return std::nullopt;
  }
  const bool accent = c.accent != 0;
  switch (static_cast<CommandKind>(c.kind)) {
    case CommandKind::StartPrepared:
      outcome = engine_->start_prepared(c.id, accent, c.call_frame, c.time);
      break;
    case CommandKind::StartOriginalCall:
      outcome = engine_->start_from_original_call(c.id, accent, c.call_frame, c.time);
      break;
    case CommandKind::Cancel:
      outcome = engine_->cancel(c.id);
      break;
  }
  if (outcome) {
    r.kind = static_cast<std::uint64_t>(ReportKind::Done);
    if (!post_reserved(r)) return overflow;
  } else {
    r.kind = c.kind;
    r.rejection = {Rejection::Kind::Dsp, outcome.error()};
    if (outcome.error() == click::Error::MissedRenderDeadline) missed_ = vorn_base::sat_add(missed_, 1);
    if (!post_reserved(r)) return overflow;
    // A refused start will never sound, so its VoiceEnded follows the rejection at once, using the
    // second reservation and releasing the id. A refused cancel leaves the voice as it is.
    const bool start = c.kind != static_cast<std::uint64_t>(CommandKind::Cancel);
    if (start && v.busy && v.token == c.token) {
      Report e;
      e.kind = static_cast<std::uint64_t>(ReportKind::VoiceEnded);
      e.id = c.id;
      e.token = c.token;
      e.frame = engine_->clock();
      e.how = EndHow::StartRejected;
      if (!post_reserved(e)) return overflow;
      v.busy = false;
    }
  }
  // Collecting here puts a cancel's Done ahead of its VoiceEnded and frees the slot for the next
  // queued command.
  if (auto done = completions(); !done) return done.error();
  return std::nullopt;
}

std::expected<void, Halt> Route::process(std::uint64_t frame, std::span<float> left,
                                         std::span<float> right) noexcept {
  // The click engine writes every frame of a block it renders: only a block
  // that halts before it needs the silence written here.
  if (auto begun = begin_block(frame, left, right); !begun) {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    return begun;
  }
  if (auto rendered = engine_->process(left, right); !rendered) {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    return std::unexpected(halt({FaultKind::Dsp, static_cast<std::uint8_t>(rendered.error()), engine_->clock(), 0}));
  }
  // blocks_ counts only the blocks that get past this point.
  if (auto done = completions(); !done) return std::unexpected(halt(done.error()));
  blocks_ = vorn_base::sat_add(blocks_, 1);
  return {};
}

std::expected<void, Halt> Route::begin_block(std::uint64_t frame, std::span<float> left,
                                             std::span<float> right) noexcept {
  if (disposed_) return std::unexpected(Halt{true, {}});
  if (fault_) return std::unexpected(Halt{false, *fault_});
  if (left.size() != right.size()) {
    return std::unexpected(halt({FaultKind::UnequalBuffers, 0, left.size(), right.size()}));
  }
  // The clock will end the block at frame plus size, so that sum has to fit in 64 bits. The test
  // subtracts because the sum itself could wrap.
  if (left.size() > UINT64_MAX - frame) {
    return std::unexpected(halt({FaultKind::FrameOverflow, 0, frame, left.size()}));
  }

  const std::uint64_t clock = engine_->clock();
  if (!synced_) {
    const bool occupied = std::any_of(engine_->slots().begin(), engine_->slots().end(),
                                      [](const click::Click& k) { return k.slot != click::SlotUse::Free; });
    // The first block sets the clock to the caller's frame, but only forward and only with every
    // slot free: a held click's frames were worked out on the old clock.
    if (frame < clock || occupied) {
      return std::unexpected(halt({FaultKind::Dsp, static_cast<std::uint8_t>(click::Error::OwnedClockChange),
                                   clock, frame}));
    }
    engine_->set_clock(frame);
    synced_ = true;
    synced_at_ = frame;
    Report r;
    r.kind = static_cast<std::uint64_t>(ReportKind::ClockEstablished);
    r.frame = frame;
    // This report draws on a reservation as a command's does, so at least one must be outstanding
    // or the block halts.
    if (!post_reserved(r)) return std::unexpected(halt({FaultKind::ReportOverflow, 0, frame, 0}));
  } else {
    Report moved;
    moved.kind = static_cast<std::uint64_t>(ReportKind::ClockMoved);
    moved.old_clock = clock;
    moved.frame = frame;
    if (frame != clock) {
      // A jump passes only when armed beforehand. Going from 1280 to 1536 needs expected to be
      // 1536 and max_jump at least 256, and the distance must be whole 128-frame blocks. clock <
      // frame is tested first so that the unsigned difference cannot wrap.
      const bool permitted = clock_move_ && clock < frame && frame == clock_move_->expected &&
                             (frame - clock) % 128 == 0 && frame - clock <= clock_move_->max_jump;
      if (!permitted) return std::unexpected(halt({FaultKind::ClockJump, 0, clock, frame}));
      moved.echo = clock_move_->echo;
      // Clock reports hold no reservation: they may use only room no
      // accepted command is counting on.
      if (free_room() <= reserved_ || !post(moved)) {
        return std::unexpected(halt({FaultKind::ReportOverflow, 0, clock, frame}));
      }
      clock_move_.reset();
      engine_->set_clock(frame);
    } else if (clock_move_ && clock_move_->expected <= frame) {
      // The clock reached the expected frame without a jump. The armed move is still answered with
      // its echo and then dropped, so it can't permit anything later.
      moved.echo = clock_move_->echo;
      if (free_room() <= reserved_ || !post(moved)) {
        return std::unexpected(halt({FaultKind::ReportOverflow, 0, clock, frame}));
      }
      clock_move_.reset();
    }
  }

  // Commands run in submission order once the clock is settled, so start deadlines are judged
  // against this block's first frame. Each leaves the ring before it runs; after a halt the ones
  // behind it stay queued.
  while (pending_count_ > 0) {
    const Command c = (*pending_)[pending_head_];
    pending_head_ = (pending_head_ + 1) % command_capacity;
    --pending_count_;
    if (auto f = run(c)) return std::unexpected(halt(*f));
  }
  return {};
}

// Stops everything without a report: queued commands, unread reports and reservations are dropped
// together, so the counts still agree. The disposed check comes before the fault check in submit
// and begin_block, so a faulted route answers as disposed afterwards.
void Route::dispose_control() noexcept {
  if (disposed_) return;
  for (click::Click& k : engine_->slots()) {
    if (k.slot != click::SlotUse::Free && k.state == click::State::Sounding) {
      k.end(click::State::Cancelled, engine_->clock());
    }
  }
  for (click::Click& k : engine_->slots()) k.slot = click::SlotUse::Free;
  voices_ = {};
  pending_head_ = pending_count_ = 0;
  report_head_ = report_count_ = 0;
  reserved_ = 0;
  disposed_ = true;
}

}  // namespace vorn_dsp::click_route
