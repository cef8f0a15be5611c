/*
 * Hands out the wave tables for a rate from a four-entry cache ordered by last use. A hit moves to
 * the front, while a miss builds under the lock and replaces the last entry. Banks already holding
 * replaced tables keep them alive through their shared pointer.
 */
#include "dsp/voices/src/modal/wave_bank.h"

#include <bit>
#include <cstdint>
#include <mutex>
#include <utility>

namespace vorn_dsp {

namespace {

Result<std::shared_ptr<const WaveBank::Tables>> build(double rate) {
  auto tables = std::make_shared<WaveBank::Tables>();
  for (std::size_t i = 0; i < 4; ++i) {
    auto t = waveform::WaveTable::create(static_cast<waveform::Waveform>(i), vorn_base::ProcessSpec{rate});
    if (!t) return std::unexpected(t.error());
    (*tables)[i].emplace(std::move(*t));
  }
  return tables;
}

}  // namespace

Result<WaveBank> WaveBank::create(const vorn_base::ProcessSpec& spec) {
  const double rate = spec.rate;
  // Rates seen lately, most recent first, kept by their bits.
  static std::mutex lock;
  static std::array<std::pair<std::uint64_t, std::shared_ptr<const Tables>>, 4> kept;
  // An unused entry has key 0, the bits of rate 0.0, so the search also asks for a table pointer.
  const auto key = std::bit_cast<std::uint64_t>(rate);
  const std::scoped_lock hold(lock);
  std::size_t at = 0;
  while (at < kept.size() && !(kept[at].second && kept[at].first == key)) ++at;
  if (at == kept.size()) {
    auto made = build(rate);
    // A failed build returns before the cache is touched.
    if (!made) return std::unexpected(made.error());
    at = kept.size() - 1;
    kept[at] = {key, std::move(*made)};
  }
  // Move the entry to the front.
  for (; at > 0; --at) std::swap(kept[at], kept[at - 1]);
  WaveBank bank;
  bank.tables_ = kept[0].second;
  return bank;
}

}  // namespace vorn_dsp
