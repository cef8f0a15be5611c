/*
 * Decides which drum hits still matter, keeps the wanted kit installed and turns the drum fader
 * into a send. `DrumVoices` keeps hits in start order of `hold`; `gather` summarises the latest
 * starts inside a time window and `superseded` asks that summary about one hit. `admit` uses the
 * pair to forget hits, `mark_choked` to list voices that `take_mark` then hands out one by one.
 * `sync_kit` works on state its caller keeps between calls: the installed kit's id and the last
 * failure.
 */
#include "sound-core/src/drums.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/src/invariant.h"
#include "base/src/json.h"
#include "base/src/seed.h"
#include "instrument/src/builtins/shipped.h"

namespace vorn_sound_core::drums {
namespace json = vorn_base::json;

DrumVoices::DrumVoices(std::size_t limit) : limit_(limit) {
  held_.reserve(limit + 1);
  keep_.reserve(limit + 1);
  marks_.reserve(limit + 1);
  // A power of two, so that `size - 1` works as a mask, and at least twice the hits: a limit of 48
  // needs 98 and gets 128.
  std::size_t size = 16;
  while (size < 2 * (limit + 1)) size *= 2;
  groups_.resize(size);
}

void DrumVoices::hold(const Held& hit) { held_.push_back(hit); }

// Linear probing from the hashed source. An entry with an old stamp counts as empty, which ends
// the search; `gather` keeps the table at most half full, so such an entry exists. Without
// `create`, null means that the source has no hit in the window.
DrumVoices::Group* DrumVoices::group(std::uint64_t source, bool create) noexcept {
  const std::size_t mask = groups_.size() - 1;
  for (std::size_t i = vorn_base::splitmix64(source) & mask;; i = (i + 1) & mask) {
    Group& g = groups_[i];
    if (g.stamp != stamp_) {
      if (!create) return nullptr;
      g.source = source;
      g.stamp = stamp_;
      g.pad.fill(-std::numeric_limits<double>::infinity());
      g.choke.fill(-std::numeric_limits<double>::infinity());
      return &g;
    }
    if (g.source == source) return &g;
  }
}

// Raising the stamp empties the table without touching it. With 128 entries, up to 64 held hits
// use the table and 65 fall back to comparing pairs.
void DrumVoices::gather(double by, bool with_voice_only) noexcept {
  ++stamp_;
  pairwise_ = 2 * held_.size() > groups_.size();
  if (pairwise_) return;
  for (const Held& q : held_) {
    if ((with_voice_only && !q.voice) || !(q.time <= by)) continue;
    // Such a hit has no place in the arrays, so the whole pass compares pairs and the half-filled
    // table is ignored.
    if (q.pad >= 12 || q.choke >= 9) {
      pairwise_ = true;
      return;
    }
    Group* g = group(q.source, true);
    g->pad[q.pad] = std::max(g->pad[q.pad], q.time);
    if (q.choke != 0) g->choke[q.choke] = std::max(g->choke[q.choke], q.time);
  }
}

// Relies on a `gather` with the same `by` and `with_voice_only` just before. With `by` at 1.25, a
// hit at 1.00 is superseded by one on its pad at 1.20, but not by one at 1.30; hits with equal
// times leave each other alone.
bool DrumVoices::superseded(std::size_t index, double by, bool with_voice_only) noexcept {
  const Held& p = held_[index];
  if (!pairwise_) {
    // Had this hit started by the window's edge, `gather` would have chosen pairs. It starts
    // later, so nothing inside the window can follow it.
    if (p.pad >= 12 || p.choke >= 9) return false;  // no hit in the table shares them
    const Group* g = group(p.source, false);
    return g && (g->pad[p.pad] > p.time || (p.choke != 0 && g->choke[p.choke] > p.time));
  }
  for (const Held& q : held_) {
    if (with_voice_only && !q.voice) continue;
    if (q.time > p.time && q.source == p.source && q.time <= by &&
        (q.pad == p.pad || (q.choke != 0 && q.choke == p.choke))) {
      return true;
    }
  }
  return false;
}

bool DrumVoices::admit(double now) {
  // Marks index `held`, which is about to shift: a caller resuming them would
  // choke the wrong hit. The next `mark_choked` lists them again.
  marks_.clear();
  cursor_ = 0;
  keep_.assign(held_.size(), true);
  gather(now - 0.25, false);
  // All verdicts come before the list is compacted, because comparing pairs reads `held_` itself.
  for (std::size_t i = 0; i < held_.size(); ++i) {
    keep_[i] = now - 4.0 < held_[i].time && !superseded(i, now - 0.25, false);
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (keep_[i]) held_[out++] = held_[i];
  }
  held_.resize(out);
  return held_.size() < limit_;
}

void DrumVoices::withdrawn(std::uint32_t voice) {
  marks_.clear();
  cursor_ = 0;
  // A hit whose voice was already cleared matches no voice number and stays.
  std::erase_if(held_, [&](const Held& h) { return h.voice == voice; });
}

std::optional<ChokeMark> DrumVoices::take_mark() noexcept {
  if (cursor_ >= marks_.size()) return std::nullopt;
  const ChokeMark mark = marks_[cursor_++];
  // Clearing the voice keeps the next `mark_choked` from listing this hit again; the returned mark
  // still carries the number to choke. The index holds because `hold` just appends, and calls that
  // shift hits clear the marks.
  held_[mark.index].voice.reset();
  return mark;
}

vorn_dsp::VoiceParams hit_params(std::size_t pad, double velocity, double time) noexcept {
  // A velocity that is not a number starts silent rather than carrying NaN.
  const double v = std::isnan(velocity) ? 0.0 : std::clamp(velocity, 0.0, 1.0);
  return vorn_dsp::VoiceParams{static_cast<double>(pad), v, time, 0.05, 1.0, 1.0, 0.002};
}

std::span<const ShippedKit> kits() {
  static const std::vector<ShippedKit> list = [] {
    std::vector<ShippedKit> out;
    for (const std::string_view id : vorn_instrument::kits::ids) {
      const auto text = vorn_instrument::kits::kit(id);
      VORN_INVARIANT(text.has_value(), "a shipped kit has its definition");
      // The id stands in as the name until the definition yields one, so a text without a readable
      // name still gives a usable entry.
      ShippedKit kit{std::string(id), std::string(id), std::string(*text)};
      if (const auto doc = json::parse(*text)) {
        if (const json::Value* name = json::find(*doc, "name")) {
          if (const auto s = json::as_str(*name)) kit.name = std::string(*s);
        }
      }
      out.push_back(std::move(kit));
    }
    return out;
  }();
  return list;
}

bool is_kit(std::string_view id) noexcept {
  return std::find(vorn_instrument::kits::ids.begin(), vorn_instrument::kits::ids.end(), id) !=
         vorn_instrument::kits::ids.end();
}

std::string_view kit_for(std::string_view id) noexcept {
  const auto it = std::find(vorn_instrument::kits::ids.begin(), vorn_instrument::kits::ids.end(), id);
  return it != vorn_instrument::kits::ids.end() ? *it : default_kit;
}

std::optional<std::string_view> wanted_kit(std::optional<std::string_view> kit, bool use_default) noexcept {
  // An unknown id also becomes the default kit here, even when `use_default` is false.
  if (kit) return kit_for(*kit);
  if (use_default) return default_kit;
  return std::nullopt;
}

namespace {

const ShippedKit* shipped(std::string_view id) {
  for (const ShippedKit& k : kits()) {
    if (k.id == id) return &k;
  }
  return nullptr;
}

}  // namespace

vorn_base::Result<void> sync_kit(KitHost& host, std::optional<std::string>& installed,
                                 std::optional<KitFailure>& failure, std::optional<std::string_view> wanted) {
  if (!wanted || installed == *wanted) return {};
  const ShippedKit* kit = shipped(*wanted);
  if (!kit) return std::unexpected(std::string("A stock kit is missing."));
  // The previous kit, while it is another shipped kit the host holds.
  auto held_previous = [&]() -> const ShippedKit* {
    if (!installed || *installed == *wanted || !host.installed(*installed)) return nullptr;
    return shipped(*installed);
  };
  std::optional<std::string> error;
  if (!host.installed(kit->id)) {
    error = host.put(kit->id, kit->definition);
    const ShippedKit* previous = error ? held_previous() : nullptr;
    // `remove` returns an error text, so an empty result means that the previous kit is gone and
    // there is room for a second try.
    if (previous && !host.remove(previous->id)) {
      // Cleared at once, since the host no longer holds that kit; it is set again only if a kit
      // really goes in.
      installed.reset();
      if (auto again = host.put(kit->id, kit->definition)) {
        error = std::move(again);
        // The put-back's own failure leaves the host without the previous
        // kit too: say so rather than let drums play against nothing.
        if (auto back = host.put(previous->id, previous->definition)) {
          host.failed(previous->id, *back);
        } else {
          installed = previous->id;
        }
      } else {
        error.reset();
      }
    }
  }
  if (error) {
    // A retry that fails with the same kit and text as the last failure stays quiet.
    if (!(failure && failure->kit == kit->id && failure->error == *error)) host.failed(kit->id, *error);
    failure = KitFailure{kit->id, std::move(*error)};
    return {};
  }
  failure.reset();
  // On the direct path the old kit goes only after the new one is in. After a swap `installed` is
  // empty, so nothing is removed here.
  if (const ShippedKit* previous = held_previous()) (void)host.remove(previous->id);
  installed = kit->id;
  return {};
}

std::optional<DrumSend> fader_to_send(const vorn_core::drum_machine::DrumStrip* strip, std::optional<PlanKey> kit,
                                      const DrumSend* previous) {
  const double level = strip ? strip->level : 0.0;
  const double pan = strip ? strip->pan : 0.0;
  // -20 dB gives 0.1 and 0 dB gives 1; from -60 dB down the gain is exactly 0, not 0.001.
  const double gain = level <= -60.0 ? 0.0 : std::pow(10.0, level / 20.0);
  // After a first send, losing the kit or the strip is a change to pass on; before it, nothing is
  // sent until both exist.
  if (previous) {
    if (previous->gain == gain && previous->pan == pan && previous->kit == kit) return std::nullopt;
  } else if (!strip || !kit) {
    return std::nullopt;
  }
  return DrumSend{kit, gain, pan};
}

}  // namespace vorn_sound_core::drums
