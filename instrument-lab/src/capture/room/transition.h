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

// The largest delay, in frames, that the fits below take: 60 ms and the
// refinement around it, with room to spare.
inline constexpr std::size_t max_delay = 100;

// The best fits of a transition at each of these delays (in frames, at most
// `max_delay`), in their order. The model reads the predelay only as a delay
// of d frames, and a delayed follower is the undelayed one shifted plus a
// geometric term from its start, so once a candidate's direct sound and
// follower are known, a fit at any delay costs one pass over the points. The
// direct sound runs by recurrence here; the costs stay within 1e-9 of
// `best_with_damper`'s direct evaluation.
std::vector<BestFit> best_at_delays(const Transition& t, std::span<const std::size_t> delays);

// A transition's direct sound and reverberation at its points, and the
// points' square-root powers, for fits at many reverberation weights.
struct PointModel {
  std::vector<double> y, direct, reverb;
};
PointModel point_model(const Transition& t, const TransitionModel& model);

// The fit costs of a transition at fixed reverberation weights h (10^(-ratio/10)).
void costs_at_ratios(const PointModel& m, std::span<const double> h, std::span<double> costs);

// The totals of the predelay search: at P, the sum over the transitions of
// their best cost divided by their number of points. The model reads P only
// as whole frames of delay, so every transition's fits are found once for
// every delay the search can reach, which costs one pass over its candidates.
class PredelaySearch {
 public:
  explicit PredelaySearch(std::span<const Transition> transitions);

  double total(double predelay);
  // Transition i's best fit at P.
  const BestFit& fit(std::size_t i, double predelay);

 private:
  const BestFit& known(std::size_t i, std::size_t delay);

  std::span<const Transition> transitions_;
  std::vector<std::vector<BestFit>> fits_;  // per transition, per delay from 0
};

}  // namespace vorn_instrument_lab::capture::room
