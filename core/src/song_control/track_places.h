// Per-track place settings that follow tracks when they move: the track order
// as last settled and the settings of tracks that left it (at most 64, oldest
// first), so a track that comes back finds its settings again. Generic over
// the host's settings value `S`, a plain copyable value. Owned by the host's
// thread; `follow` allocates its answer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vorn_core::song_control {

template <class S>
class TrackPlaces {
 public:
  static constexpr std::size_t memories = 64;

  // The settings for each place of `order`, taken from the place that held
  // the same track, else its memory, else `fallback`; none when nothing moved
  // (or the number of tracks changed, which only takes the new order).
  std::optional<std::vector<S>> follow(const std::vector<std::uint64_t>& order, const std::vector<S>& settings,
                                       const S& fallback = S{}) {
    if (order.empty()) return std::nullopt;
    if (order.size() != order_.size()) {
      order_ = order;
      return std::nullopt;
    }
    if (order == order_) return std::nullopt;
    auto at = [&](std::size_t place) -> const S& { return place < settings.size() ? settings[place] : fallback; };
    for (std::size_t place = 0; place < order_.size(); ++place) {
      const std::uint64_t id = order_[place];
      if (std::find(order.begin(), order.end(), id) != order.end()) continue;
      std::erase_if(left_, [&](const auto& m) { return m.first == id; });
      left_.emplace_back(id, at(place));
    }
    if (left_.size() > memories) left_.erase(left_.begin(), left_.end() - memories);
    std::vector<S> out;
    out.reserve(order.size());
    for (const std::uint64_t id : order) {
      auto old = std::find(order_.begin(), order_.end(), id);
      if (old != order_.end()) {
        out.push_back(at(static_cast<std::size_t>(old - order_.begin())));
        continue;
      }
      auto memory = std::find_if(left_.rbegin(), left_.rend(), [&](const auto& m) { return m.first == id; });
      out.push_back(memory != left_.rend() ? memory->second : fallback);
    }
    return out;
  }

  // Forgets the tracks of `order` and keeps it as the settled order.
  void settle(const std::vector<std::uint64_t>& order) {
    std::erase_if(left_, [&](const auto& m) { return std::find(order.begin(), order.end(), m.first) != order.end(); });
    order_ = order;
  }

  const std::vector<std::uint64_t>& order() const noexcept { return order_; }
  const std::vector<std::pair<std::uint64_t, S>>& remembered() const noexcept { return left_; }

 private:
  std::vector<std::uint64_t> order_;
  std::vector<std::pair<std::uint64_t, S>> left_;
};

}  // namespace vorn_core::song_control
