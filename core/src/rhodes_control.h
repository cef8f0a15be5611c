// The control program of one tine (electric piano) voice. The voice control
// of the audio-control layer owns one Control per tine voice, feeds it
// inputs, answers its questions from its own records and turns its commands
// into gain, timer and slot commands. Controls keep no clock: they read the
// time from a TineShared that all tine controls of a session share, together
// with the shared mode and latch through which they claim the instrument.
// Single-threaded, no allocation.
#pragma once

#include <cstdint>
#include <optional>

namespace vorn_core::rhodes_control {

struct TineShared {
  double now = 0.0;  // seconds
  // 0 free; 1 taken by a request 0; 2 left by a request 0; 3 taken by a
  // request 1; 4 left by a request 1.
  std::uint8_t mode = 0;
  bool latch = false;  // taken by a request 4
};

enum class InputKind : std::uint8_t { Proceed, Number, Given, Answer, Count, Slot, Interrupt };

struct ControlInput {
  InputKind kind = InputKind::Proceed;
  double value = 0.0;        // Number, Given
  bool answer = false;       // Answer
  std::uint32_t number = 0;  // Count, Slot (slot 0 means none)

  static constexpr ControlInput proceed() noexcept { return {}; }
  static constexpr ControlInput of_number(double v) noexcept { return {InputKind::Number, v}; }
  static constexpr ControlInput given(double v) noexcept { return {InputKind::Given, v}; }
  static constexpr ControlInput of_answer(bool a) noexcept { return {InputKind::Answer, 0.0, a}; }
  static constexpr ControlInput count(std::uint32_t n) noexcept { return {InputKind::Count, 0.0, false, n}; }
  static constexpr ControlInput slot(std::uint32_t s) noexcept { return {InputKind::Slot, 0.0, false, s}; }
  static constexpr ControlInput interrupt() noexcept { return {InputKind::Interrupt}; }
  friend bool operator==(const ControlInput&, const ControlInput&) = default;
};

enum class OutputKind : std::uint8_t {
  Yield,            // next input of the following request
  CompareTime,      // x0 time → Answer: is it earlier than the stored time
  StoredTime,       // → Number
  AskDuration,      // → Number or Given
  Scheduled,        // x0 start time → Proceed
  Sounding,         // → Proceed
  Holding,          // → Number
  GainFrom,         // x0 level, x1 time → Proceed
  GainTo,           // x0 level 0.0001, x1 time → Proceed
  AskSlotCount,     // → Count
  AskSlot,          // n index → Slot
  OfferSlot,        // n slot → Answer
  TakeSlot,         // n slot → Proceed
  StoredTimeAgain,  // → Number
  SlotBend,         // x0 cents, x1 value, x2 0.025 → Proceed
  Prepare,          // → Proceed
  Level,            // x0 value, x1 0.03 → Proceed
  SlotRelease,      // n slot, x0 time → Proceed
  SlotSilence,      // n slot → Proceed
  SilenceAll,       // → Proceed
  Rest,             // → Proceed
  Timer,            // x0 milliseconds → Proceed
  Finished,         // the control is done
  Aborted,          // the control was interrupted
  Unexpected,       // the same state still waits for the input it expects
};

struct ControlOutput {
  OutputKind kind = OutputKind::Finished;
  std::uint32_t n = 0;
  double x0 = 0.0, x1 = 0.0, x2 = 0.0;
  friend bool operator==(const ControlOutput&, const ControlOutput&) = default;
};

enum class Plan : std::uint8_t { None, Timed, Fixed };

class Control {
 public:
  // `request` 0 to 4: what the voice asks the control to do.
  explicit Control(std::uint8_t request) noexcept : request_(request) {}

  // An Interrupt that the control takes as Proceed is changed into Proceed
  // in place.
  ControlOutput advance(TineShared& shared, ControlInput& input) noexcept;

  std::uint8_t state() const noexcept { return state_; }
  std::uint8_t request() const noexcept { return request_; }
  Plan plan() const noexcept { return plan_; }
  double plan_start() const noexcept { return plan_start_; }
  double plan_onset() const noexcept { return plan_onset_; }
  double plan_length() const noexcept { return plan_length_; }
  std::optional<std::uint8_t> claim() const noexcept { return claim_; }

 private:
  ControlOutput step(TineShared& shared, const ControlInput& input) noexcept;
  ControlOutput sweep() noexcept;
  ControlOutput unexpected(TineShared& shared) noexcept;
  void give_back(TineShared& shared) noexcept;
  void hand_over(TineShared& shared) noexcept;
  void take_claim(TineShared& shared, std::uint8_t mode) noexcept;

  std::uint8_t state_ = 0;
  std::uint8_t request_ = 0;
  Plan plan_ = Plan::None;
  double plan_start_ = 0.0, plan_onset_ = 0.0, plan_length_ = 0.0;

  // Working values: w0 the asked time, w1 the onset, w2 the length, fixed
  // whether the plan was fixed; the sweep's counter, target and mode with the
  // slot it offered; the cents of a bend; the gain stage's own copy.
  double w0_ = 0.0, w1_ = 0.0, w2_ = 0.0;
  bool fixed_ = false;
  std::uint32_t counter_ = 0, target_ = 0, offered_ = 0;
  std::uint8_t sweep_mode_ = 0;
  double cents_ = 0.0;
  struct GainStage {
    double level = 0.0, b = 0.0, c = 0.0, d = 0.0;
    bool flag = false;
  } gain_{};

  std::optional<std::uint8_t> claim_;
  std::uint8_t claim_previous_ = 0;
  std::optional<OutputKind> last_;
};

}  // namespace vorn_core::rhodes_control
