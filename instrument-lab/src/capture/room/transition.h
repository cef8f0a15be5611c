// Note attacks and stops as seen in a band envelope, and the small model that
// explains them: a direct sound (a note that decays and is then damped, or one
// that starts with a short rise) feeding a reverberation that starts after the
// predelay and decays with the room. The room analysis fits the predelay and
// the direct-to-reverberant ratio with it. Pure computation; every call
// allocates only its own results.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vorn_instrument_lab::capture::room {

enum class TransitionKind { onset, release };

// Observed points of a window: (seconds, power above the floor), every second frame.
struct TransitionWindow {
  std::vector<std::pair<double, double>> points;
  std::vector<std::size_t> offsets;
};

// The direct sound S and reverberation R over a window's frames.
struct TransitionModel {
  std::vector<double> direct;
  std::vector<double> reverb;
};

struct BestFit {
  double cost = 0;
  double time = 0;    // the fitted moment of the stop or attack, seconds
  double damper = 0;  // seconds
  double direct = 0;  // coefficient of the direct sound
  double reverb = 0;  // coefficient of the reverberation
};

// One candidate moment and damper of a best fit, in candidate order.
struct Candidate {
  double time = 0;
  double damper = 0;
};

struct Transition {
  TransitionKind kind = TransitionKind::onset;
  double rise = 0;  // onset only: attack time constant, seconds
  std::vector<std::pair<double, double>> points;
  std::vector<std::size_t> offsets;
  double start = 0;
  std::size_t frames = 0;
  double rate = 0;  // the note's own energy decay rate, per second
  double tau = 0;   // the room's energy time constant, seconds
  double at = 0;    // the stop, or where the rise passed 10 %

  static std::optional<TransitionWindow> window(std::span<const double> envelope, std::size_t first, std::size_t end,
                                                double noise);
  static std::optional<Transition> release(std::span<const double> envelope, double noise, double stop, double limit,
                                           double tau);
  static std::optional<Transition> onset(std::span<const double> envelope, double noise, double rise_start,
                                         double rise, double limit, double tau);

  // 19 moments for an onset; 111 for each of the two dampers of a release.
  std::vector<Candidate> candidates() const;

  // The direct sound of `frames` + 400 frames (400 of lead-in) at moment v and damper d.
  std::vector<double> direct_sound(double v, double damper) const;
  TransitionModel model(double v, double predelay, double damper) const;
  BestFit best_with_damper(double predelay) const;
};

// Energy decay rate per second of a level series (dB per 1 ms frame) over [first, end).
double slope_rate(std::span<const double> levels, std::size_t first, std::size_t end);

// The predelay in whole frames, halves away from zero.
std::size_t delay_frames(double predelay);

// A transition's candidates with all of their fits that does not depend on
// the predelay: the direct sound at the points and the prefix sums of its
// undelayed follower. The model reads the predelay only as a delay of d
// frames, and a delayed follower is the undelayed one shifted plus a
// geometric term from its start, so a fit at any delay costs one pass over
// the points. Exponentials run by recurrence here; the totals stay within
// 1e-9 of `best_with_damper`'s direct evaluation.
class PreparedTransition {
 public:
  explicit PreparedTransition(const Transition& t);
  BestFit best(std::size_t delay) const;

 private:
  std::vector<Candidate> list_;
  std::vector<double> y_;       // sqrt of each point's power
  std::vector<double> a1_;      // per candidate, per point: S / y
  std::vector<double> prefix_;  // per candidate: prefix sums of the follower from frame `base_`
  std::vector<double> edge_;    // per candidate: s[0] - the follower's start
  std::vector<double> s11_, sy1_;  // per candidate: sums of a1^2 and y*a1
  std::vector<double> mean_;    // per point: 1 / (frames averaged * y)
  std::vector<double> tail_;    // per point: the geometric term at delay 0, over frames averaged * y
  std::vector<std::size_t> from_;  // per point: first prefix index read at delay 0
  std::vector<std::size_t> width_;
  std::vector<double> powers_;  // a^j
  std::size_t base_ = 0, span_ = 0;
  double total_power_ = 0;
};

// The fit cost of a transition at a fixed reverberation weight h (10^(-ratio/10)).
double cost_at_ratio(const Transition& t, const TransitionModel& model, double h);

// The totals of the predelay search: at P, the sum over the transitions of
// their best cost divided by their number of points. The model reads P only
// as whole frames of delay, so each transition's cost is kept per delay, and
// each batch of delays computes a transition's direct sounds once.
class PredelaySearch {
 public:
  explicit PredelaySearch(std::span<const Transition> transitions);

  // Computes the costs of these delays (in frames) that are not known yet.
  void prepare(std::span<const std::size_t> delays);
  double total(double predelay);

 private:
  std::span<const Transition> transitions_;
  std::vector<std::vector<double>> costs_;  // per transition, per delay; NaN when not yet known
};

}  // namespace vorn_instrument_lab::capture::room
