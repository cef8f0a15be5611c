/*
 * Runs one tine voice as a state machine in which each call to advance takes one input and returns
 * one question or command. Requests 0 and 1 claim the shared mode, plan an onset and length, step
 * through the gain commands, then hand the mode over and sweep the slots. Requests 2 and 4 go
 * straight to a sweep, while request 3 just sets a level. An input of the wrong kind leaves the
 * state as it was and yields Unexpected.
 */
#include "core/src/rhodes_control.h"

#include <cmath>

#include "base/src/invariant.h"

namespace vorn_core::rhodes_control {
namespace {

using K = OutputKind;
using In = InputKind;

// NaN when either side is; of two zeros +0 unless both are -0.
double max_nan(double a, double b) noexcept {
  if (std::isnan(a) || std::isnan(b)) return NAN;
  // The zeros compare equal, so the plain comparison below would return b and let argument order
  // decide the sign.
  if (a == 0.0 && b == 0.0) return std::signbit(a) && std::signbit(b) ? -0.0 : 0.0;
  return a > b ? a : b;
}

double clamp_nan(double v, double lo, double hi) noexcept { return std::isnan(v) ? v : v < lo ? lo : v > hi ? hi : v; }

constexpr ControlOutput out(K kind, std::uint32_t n = 0, double x0 = 0.0, double x1 = 0.0, double x2 = 0.0) noexcept {
  return {kind, n, x0, x1, x2};
}

constexpr ControlOutput outx(K kind, double x0, double x1 = 0.0, double x2 = 0.0) noexcept {
  return {kind, 0, x0, x1, x2};
}

// The outputs between planning a sound and handing over the claim. An interrupt here can still be
// turned into an orderly end if the plan is fixed.
bool is_sounding_output(K kind) noexcept {
  return kind == K::Scheduled || kind == K::Sounding || kind == K::Holding || kind == K::GainFrom ||
         kind == K::GainTo;
}

bool is_slot_command(K kind) noexcept { return kind == K::SlotRelease || kind == K::SlotSilence || kind == K::SilenceAll; }

}  // namespace

ControlOutput Control::advance(TineShared& shared, ControlInput& input) noexcept {
  // The previous output decides what an interrupt means. It is taken out first, so it serves for
  // one call; the three closing kinds are not stored again below.
  const std::optional<OutputKind> last = last_;
  last_.reset();

  ControlOutput result;
  if (input.kind == In::Interrupt && last && is_slot_command(*last)) {
    // The slot was being let go anyway: carry on with the sweep.
    input = ControlInput::proceed();
    result = step(shared, input);
  } else if (input.kind == In::Interrupt && last && is_sounding_output(*last) && plan_ == Plan::Fixed) {
    // A fixed plan skips its remaining gain steps but still releases the slots and runs the timer.
    // The mode moves on from 3 to 4 instead of being restored.
    hand_over(shared);
    sweep_mode_ = 1;
    state_ = 11;
    result = out(K::AskSlotCount);
  } else if (input.kind == In::Interrupt) {
    // State 27 has no case in step, so later inputs other than an interrupt get Finished.
    state_ = 27;
    give_back(shared);
    result = out(K::Aborted);
  } else {
    result = step(shared, input);
  }

  if (result.kind != K::Finished && result.kind != K::Aborted && result.kind != K::Unexpected) last_ = result.kind;
  return result;
}

ControlOutput Control::step(TineShared& shared, const ControlInput& input) noexcept {
  const In kind = input.kind;
  const double v = input.value;
  switch (state_) {
    case 0:
      switch (request_) {
        case 0:
          if (shared.mode != 0 || shared.latch) return out(K::Finished);
          take_claim(shared, 1);
          state_ = 1;
          return out(K::Yield);
        case 1:
          // Request 1 may override request 0 in either phase. With mode 2 it saves 2 and sets 3;
          // an abort before the hand-over puts 2 back.
          if (shared.mode > 2 || shared.latch) return out(K::Finished);
          take_claim(shared, 3);
          state_ = 2;
          return out(K::Yield);
        case 2:
          if (shared.mode > 2) return out(K::Finished);
          sweep_mode_ = 0;
          state_ = 11;
          return out(K::AskSlotCount);
        case 3:
          state_ = 19;
          return out(K::Prepare);
        default:
          if (shared.latch) return out(K::Finished);
          // The latch is separate from the claim, so neither give_back nor hand_over clears it.
          shared.latch = true;
          sweep_mode_ = 2;
          state_ = 11;
          return out(K::AskSlotCount);
      }

    case 1:
      if (kind != In::Number) break;
      w0_ = v;
      state_ = 3;
      return outx(K::CompareTime, v);

    case 2:
      if (kind != In::Number) break;
      plan_ = Plan::Fixed;
      // Start and onset coincide in a fixed plan, which makes state 7 ask for the current level.
      plan_start_ = plan_onset_ = v;
      plan_length_ = 0.006;
      w0_ = w1_ = v;
      w2_ = 0.006;
      fixed_ = true;
      state_ = 6;
      return outx(K::Scheduled, v);

    case 3:
      if (kind != In::Answer) break;
      if (input.answer) {
        state_ = 4;
        return out(K::StoredTime);
      }
      // The onset lies at least 3 ms ahead of now: asked time 10 at now 10 gives 10.003.
      w1_ = max_nan(w0_, shared.now + 0.003);
      state_ = 5;
      return out(K::AskDuration);

    case 4:
      if (kind != In::Number) break;
      w1_ = max_nan(v, shared.now + 0.003);
      state_ = 5;
      return out(K::AskDuration);

    case 5: {
      if (kind != In::Number && kind != In::Given) break;
      // A Given length is used as it stands, while a Number is scaled and capped: 1.0 gives 0.61
      // s, and 1.2 or more gives 0.72 s. NaN is tested apart because fmin would turn it into 1.2.
      const double length = kind == In::Given ? v : 0.55 * (std::isnan(v) ? v : std::fmin(v, 1.2)) + 0.06;
      plan_ = Plan::Timed;
      plan_start_ = w0_;
      plan_onset_ = w1_;
      plan_length_ = length;
      w2_ = length;
      fixed_ = false;
      state_ = 6;
      return outx(K::Scheduled, w1_);
    }

    case 6:
      if (kind != In::Proceed) break;
      state_ = 7;
      return out(K::Sounding);

    case 7:
      if (kind != In::Proceed) break;
      if (plan_ == Plan::Fixed || !(w1_ > w0_)) {
        state_ = 8;
        return out(K::Holding);
      }
      gain_ = {1.0, w0_, w1_, w2_, false};
      state_ = 9;
      return outx(K::GainFrom, 1.0, w1_);

    case 8: {
      if (kind != In::Number) break;
      // The floor equals the level GainTo ends on, so the gain never starts below its target.
      const double level = max_nan(v, 0.0001);
      gain_ = {level, w0_, w1_, w2_, fixed_};
      state_ = 9;
      return outx(K::GainFrom, level, w1_);
    }

    case 9:
      if (kind != In::Proceed) break;
      w0_ = gain_.b;
      w1_ = gain_.c;
      w2_ = gain_.d;
      fixed_ = gain_.flag;
      state_ = 10;
      return outx(K::GainTo, 0.0001, gain_.c + gain_.d);

    case 10:
      if (kind != In::Proceed) break;
      // Handing over before the sweep means an interrupt during the sweep finds no claim and
      // cannot set the mode back.
      hand_over(shared);
      sweep_mode_ = 1;
      state_ = 11;
      return out(K::AskSlotCount);

    case 11:
      if (kind != In::Count) break;
      counter_ = 0;
      target_ = input.number;
      return sweep();

    case 12:
      return sweep();

    case 13: {
      if (kind != In::Slot) break;
      const std::uint32_t slot = input.number;
      // An empty slot still uses up its index, so the count moves on.
      if (slot == 0) {
        ++counter_;
        return sweep();
      }
      if (sweep_mode_ == 2) {
        state_ = 23;
        return out(K::SlotSilence, slot);
      }
      if (sweep_mode_ == 1) {
        VORN_INVARIANT(plan_ != Plan::None, "end plan");
        // A timed plan with onset 10.003 and length 0.61 releases its slots at 10.713, 0.1 s after
        // the gain ends.
        const double t = plan_ == Plan::Fixed ? plan_onset_ + 0.008 : plan_onset_ + plan_length_ + 0.1;
        state_ = 22;
        return out(K::SlotRelease, slot, t);
      }
      // The coming Answer carries no slot number, so the slot is kept for TakeSlot.
      offered_ = slot;
      state_ = 14;
      return out(K::OfferSlot, slot);
    }

    case 14:
      if (kind != In::Answer) break;
      if (input.answer) {
        state_ = 15;
        return out(K::TakeSlot, offered_);
      }
      ++counter_;
      return sweep();

    case 15:
      if (kind != In::Proceed) break;
      state_ = 16;
      return out(K::StoredTimeAgain);

    case 16:
      if (kind != In::Number) break;
      // Limits the bend to 200 cents either way: 0.5 gives 50, -3 gives -200.
      cents_ = clamp_nan(v, -2.0, 2.0) * 100.0;
      state_ = 17;
      return out(K::Yield);

    case 17:
      if (kind != In::Number) break;
      state_ = 18;
      return outx(K::SlotBend, cents_, v, 0.025);

    case 18:
    case 22:
    case 23:
      if (kind != In::Proceed) break;
      ++counter_;
      return sweep();

    case 19:
      if (kind != In::Proceed) break;
      state_ = 20;
      return out(K::Yield);

    case 20:
      if (kind != In::Number) break;
      state_ = 21;
      return outx(K::Level, v, 0.03);

    case 24:
      if (kind != In::Proceed) break;
      state_ = 25;
      return out(K::Rest);

    case 21:
    case 25:
    case 26:
      if (kind != In::Proceed) break;
      state_ = 27;
      return out(K::Finished);

    default:
      return out(K::Finished);
  }
  return unexpected(shared);
}

// Asks for the slot at counter_, or closes the sweep once target_ is reached; a count of 0 closes
// it at once. Callers raise counter_ beforehand when they are done with a slot.
ControlOutput Control::sweep() noexcept {
  state_ = 12;
  if (counter_ < target_) {
    state_ = 13;
    return out(K::AskSlot, counter_);
  }
  switch (sweep_mode_) {
    case 0:
      state_ = 27;
      return out(K::Finished);
    case 1: {
      VORN_INVARIANT(plan_ != Plan::None, "end plan");
      // Measured from the plan's start: onset 10.003 after start 10 with length 0.61 gives 863 ms,
      // later than the slot release.
      const double ms = plan_ == Plan::Fixed ? 40.0 : (plan_onset_ - plan_start_ + plan_length_ + 0.25) * 1000.0;
      state_ = 26;
      return outx(K::Timer, ms);
    }
    default:
      state_ = 24;
      return out(K::SilenceAll);
  }
}

ControlOutput Control::unexpected(TineShared& shared) noexcept {
  give_back(shared);
  return out(K::Unexpected);
}

void Control::take_claim(TineShared& shared, std::uint8_t mode) noexcept {
  claim_ = mode;
  claim_previous_ = shared.mode;
  shared.mode = mode;
}

void Control::give_back(TineShared& shared) noexcept {
  if (!claim_) return;
  // Restores the mode only while it is still this control's own. If request 1 has since raised it
  // from 1 to 3, an aborted request 0 leaves the 3 alone.
  if (shared.mode == *claim_) shared.mode = claim_previous_;
  claim_.reset();
}

void Control::hand_over(TineShared& shared) noexcept {
  if (!claim_) return;
  if (shared.mode == *claim_) shared.mode = *claim_ == 1 ? 2 : *claim_ == 3 ? 4 : shared.mode;
  claim_.reset();
}

}  // namespace vorn_core::rhodes_control
