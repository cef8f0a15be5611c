// The renderer's rack places follow the song: removal, an update in place
// when only values and switches moved, or a rebuild warmed on this thread
// before it reaches the audio thread.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "instrument/src/chain/compiled.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace lf = vorn_core::loop_format;
namespace mixing = vorn_audio_render::mixing;
namespace rk = vorn_instrument::rack;
using rack_host::Rack;

namespace rack_host {

// Tracks are counted from 0 in the code and from 1 in messages, so index 2 reads "Track 3".
std::string strip_name(RackStrip::Kind kind, std::uint64_t index) {
  switch (kind) {
    case RackStrip::Kind::Track: return "Track " + std::to_string(index + 1);
    case RackStrip::Kind::Drums: return "Drums";
    case RackStrip::Kind::Master: return "Master";
  }
  return "Master";
}

RackStrip strip_of(std::size_t place) noexcept {
  if (place < track_places) return RackStrip::for_track(place);
  return place == drums_place ? RackStrip::drums() : RackStrip::master();
}

std::optional<std::size_t> place_of(const RackStrip& strip) noexcept {
  switch (strip.kind) {
    case RackStrip::Kind::Track:
      // Without this check track index 6 would land on the drums' place and 7 on the master's.
      if (strip.track >= track_places) return std::nullopt;
      return static_cast<std::size_t>(strip.track);
    case RackStrip::Kind::Drums: return drums_place;
    case RackStrip::Kind::Master: return master_place;
  }
  return std::nullopt;
}

vorn_dsp::mixer::RackPlace renderer_place(std::size_t place) noexcept {
  if (place < track_places) return vorn_dsp::mixer::RackPlace::on_track(static_cast<std::uint32_t>(place));
  return place == drums_place ? vorn_dsp::mixer::RackPlace::fader() : vorn_dsp::mixer::RackPlace::master();
}

// The pointer leads into the song's racks and is valid only while that document is. Code that
// keeps the rack copies it.
const Rack* wanted(const lf::SongRacks* racks, std::size_t place) noexcept {
  if (racks == nullptr) return nullptr;
  const std::optional<Rack>* rack = nullptr;
  if (place < track_places) {
    // A song may hold fewer track racks than there are track places; the rest want nothing.
    if (place >= racks->tracks.size()) return nullptr;
    rack = &racks->tracks[place];
  } else {
    rack = place == drums_place ? &racks->drums : &racks->master;
  }
  if (!*rack || (*rack)->units.empty()) return nullptr;
  return &**rack;
}

// Equal sizes plus each option of `a` found in `b` is enough as long as no name repeats in a list.
// Order does not matter, so an option appended by SetOption compares equal to one stored earlier
// in the list.
bool same_options(const lf::Options& a, const lf::Options& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const auto& option) {
    const auto found = std::find_if(b.begin(), b.end(), [&](const auto& other) { return other.first == option.first; });
    return found != b.end() && found->second == option.second;
  });
}

// Units are compared position by position, so swapping two of them counts as a new structure and
// leads to a rebuild. Values, switches and the chain's name are not looked at.
bool same_structure(const Rack& running, const Rack& wanted) {
  if (running.units.size() != wanted.units.size()) return false;
  for (std::size_t i = 0; i < running.units.size(); ++i) {
    const RackUnit& a = running.units[i];
    const RackUnit& b = wanted.units[i];
    if (a.kind != b.kind || a.id != b.id || !same_options(a.options, b.options)) return false;
  }
  return true;
}

std::uint32_t RackHost::session_cost() const noexcept {
  std::uint32_t total = 0;
  for (const auto& place : running)
    if (place) total += place->compiled.cost;
  return total;
}

}  // namespace rack_host

namespace {

// A null rack equals an empty optional, so "nothing wanted" and "nothing refused" match.
bool equal(const Rack* a, const std::optional<Rack>& b) { return a ? b && *b == *a : !b; }

}  // namespace

// A borrowed pointer into the current document. A looper command may replace that document, so
// fetch it again afterwards, as the volume edit does.
const lf::SongRacks* Host::song_racks() const noexcept {
  if (!has_song()) return nullptr;
  const auto& racks = (*loop_->document)->racks;
  return racks ? racks.get() : nullptr;
}

bool Host::has_song() const noexcept { return loop_ && loop_->document && loop_->document->has_value(); }

void Host::sync_racks() {
  if (stopped()) return;
  std::shared_ptr<const void> document;
  if (loop_) document = loop_->document;
  // Nothing moves a place but a new document, a postponement or a removal
  // still to be retried.
  if (racks_.settled && racks_.settled_document == document) return;
  const lf::SongRacks* racks = song_racks();
  for (std::size_t place = 0; place < rack_host::places; ++place) {
    const Rack* want = rack_host::wanted(racks, place);
    const auto& running = racks_.running[place];
    // A place is left alone when it already plays the wanted rack, or when it is empty and nothing
    // is wanted.
    if (running ? want && running->rack == *want : want == nullptr) continue;
    // A refused rack is not tried again until the song asks for a different one; otherwise each
    // sync would compile it and raise the same notice.
    if (racks_.refused[place] && want && *racks_.refused[place] == *want) continue;
    sync_rack(place, want);
  }
  // Asked after the loop, since sync_rack may return without doing anything when the queue has no
  // room. The result is then false and the next call goes through the places again, even for the
  // same document.
  racks_.settled = racks_settled();
  racks_.settled_document = std::move(document);
}

void Host::refuse_rack(std::size_t place, const Rack* wanted, std::string message) {
  racks_.notice = std::move(message);
  // With a null `wanted`, which means a failed removal, no refusal is recorded, so the removal is
  // tried again.
  racks_.refused[place] = wanted ? std::optional<Rack>(*wanted) : std::nullopt;
  racks_.raise_revision();
}

// Takes one of three paths: removal, an update in place, or a rebuild. A bare return for lack of
// queue room changes neither the running record nor the notice, so the work is still due at the
// next sync.
void Host::sync_rack(std::size_t place, const Rack* want) {
  racks_.refused[place].reset();
  auto& running = racks_.running[place];
  auto& commands = port_.commands();
  const rack_host::RackStrip strip = rack_host::strip_of(place);
  const vorn_dsp::mixer::RackPlace where = rack_host::renderer_place(place);

  if (want == nullptr) {
    if (commands.available() == 0) return;
    if (auto published = publish_rack(place, nullptr, 0); !published)
      return refuse_rack(place, nullptr, std::move(published.error()));
    // Cleared only after the removal was queued, so the record keeps naming the chain the renderer
    // still has.
    running.reset();
    racks_.raise_revision();
    return;
  }

  if (running && rack_host::same_structure(running->rack, *want)) {
    struct Change {
      std::size_t unit;
      std::size_t param;
      double value;
    };
    // Changes are only gathered at first. The compiled values must go on describing what was sent
    // until the messages are queued.
    std::vector<Change> changes;
    std::vector<vorn_dsp::mixer::Batch> batches;
    std::vector<mixing::RackEnabled> switches;
    vorn_dsp::mixer::Batch batch;
    const std::size_t units = std::min(want->units.size(), running->rack.units.size());
    for (std::size_t u = 0; u < units && u < running->compiled.units.size(); ++u) {
      const rack_host::RackUnit& next = want->units[u];
      const rack_host::RackUnit& was = running->rack.units[u];
      const rk::UnitInfo& info = running->compiled.units[u];
      if (!next.values.empty()) {
        for (std::size_t i = 0; i < info.params.size(); ++i) {
          const rk::ParamInfo& p = info.params[i];
          const auto value = next.values.find(p.key);
          if (value == next.values.end()) continue;
          // The song may hold a value outside the knob's range, so it is clamped before it is
          // compared and sent.
          const double v = std::clamp(value->second, p.min, p.max);
          const auto stored = was.values.find(p.key);
          // Skipped only if both the stored value and the compiled knob already equal the clamped
          // one. If either differs, the value is sent.
          if (stored != was.values.end() && stored->second == v && p.value == v) continue;
          changes.push_back({u, i, v});
          // A full batch is put aside and a new one begun: if a batch held 8 entries, 20 changes
          // would make batches of 8, 8 and 4. The last, partly filled one is added after the loop.
          if (batch.count == vorn_dsp::mixer::batch_capacity) {
            batches.push_back(batch);
            batch = {};
          }
          // The message carries the knob's own index, while `changes` keeps its position in the
          // list, which is what the update below needs.
          batch.entries[batch.count++] = {static_cast<std::uint32_t>(p.index), static_cast<float>(v)};
        }
      }
      if (next.on != was.on) switches.push_back({where, running->token, info.index, next.on});
    }
    if (batch.count != 0) batches.push_back(batch);
    // Everything must fit at once or nothing is sent: two batches and one switch need three free
    // slots. This keeps a full queue from leaving the place half updated.
    if (commands.available() < batches.size() + switches.size()) return;
    for (const auto& b : batches)
      if (auto sent = send_mixer(mixing::RackParams{where, running->token, b}); !sent)
        return refuse_rack(place, want, std::move(sent.error()));
    for (const auto& s : switches)
      if (auto sent = send_mixer(s); !sent) return refuse_rack(place, want, std::move(sent.error()));
    for (const Change& c : changes) running->compiled.units[c.unit].params[c.param].value = c.value;
    // Taken over whole, because the chain's name or `edited` flag may differ even when no knob or
    // switch moved. Without this the place would never compare equal to the song.
    running->rack = *want;
    racks_.raise_revision();
    return;
  }

  // Rebuild.
  if (commands.available() == 0) return;
  auto compiled = rk::compile_rack(rack_host::from_format(want->units));
  if (!compiled)
    return refuse_rack(place, want, rack_host::strip_name(strip.kind, strip.track) + ": " + compiled.error());
  // The place's own old rack is not counted, as it is being replaced. With the others at 300, a
  // rack of 200 makes 500, above 480; it is refused and the old chain plays on.
  std::uint32_t total = compiled->cost;
  for (std::size_t other = 0; other < rack_host::places; ++other)
    if (other != place && racks_.running[other]) total += racks_.running[other]->compiled.cost;
  if (total > rack_host::session_budget)
    return refuse_rack(place, want,
                       rack_host::strip_name(strip.kind, strip.track) + ": every rack together would need " +
                           std::to_string(total) + " of the " + std::to_string(rack_host::session_budget) +
                           " the engine allows.");
  vorn_dsp::mixer::ChainPtr chain;
  // A rack that compiles to no chain is still published, as null with a new token, and recorded as
  // running, so it is not rebuilt at every sync.
  if (compiled->chain) {
    vorn_instrument::chain::NoFiles files;
    const std::vector<double> values = compiled->values();
    auto prepared = vorn_instrument::chain::prepare_values(*compiled->chain, values, files, process_spec());
    if (!prepared) return refuse_rack(place, want, "Prepare the rack: " + prepared.error().text());
    chain = std::move(*prepared);
    // Units that start switched off must be silenced here. Later updates send only switches that
    // differ from the recorded rack, so this state would never be sent.
    for (std::size_t u = 0; u < want->units.size() && u < compiled->units.size(); ++u)
      if (!want->units[u].on) chain->silence_now(compiled->units[u].index);
    chain->wake();
    // A quarter second of silence settles the blocks' state before the chain
    // is heard; blocks of frames are the same as one frame a call.
    std::vector<vorn_base::Frame> silence(256);
    // At 48000 frames a second this is 12000 frames: 46 blocks of 256 and a last one of 224.
    std::size_t left = static_cast<std::size_t>(std::floor(static_cast<double>(sample_rate_) * 0.25));
    while (left != 0) {
      const std::size_t n = std::min(left, silence.size());
      // The chain gets a writable span, so the buffer is cleared again before each block to keep
      // the input silent.
      std::fill_n(silence.begin(), n, vorn_base::Frame{});
      chain->process_block(std::span(silence.data(), n));
      left -= n;
    }
  }
  // Incremented first, so chains are numbered from 1 and 0 is left for removals. A number spent on
  // a failed publish is not used again.
  const std::uint64_t token = ++racks_.next_token;
  if (auto published = publish_rack(place, std::move(chain), token); !published)
    return refuse_rack(place, want, std::move(published.error()));
  // Recorded only once the chain was queued, with the same token that later knob and switch
  // messages carry.
  running = rack_host::Running{*want, std::move(*compiled), token};
  racks_.raise_revision();
}

Result<> Host::publish_rack(std::size_t place, vorn_dsp::mixer::ChainPtr chain, std::uint64_t token) {
  (void)port_.collect_retired_plans();
  const vorn_dsp::mixer::RackPlace where = rack_host::renderer_place(place);
  // A refused chain comes back here and is freed on this thread.
  if (auto set = port_.commands().set_rack(where, token, std::move(chain)); !set)
    return std::unexpected(std::string(rack_host::queue_full_rack));
  // Counted and noted only for a command the queue accepted; the failure path above has already
  // returned.
  ++commands_sent_;
  sent(acks::Chain{mixing::Kind::Rack, 0, where});
  return {};
}

// Mirrors the tests in sync_racks: a place is settled if it plays the wanted rack, is empty with
// nothing wanted, or has refused exactly that rack. Keep the two in step, or a pending place could
// be skipped.
bool Host::racks_settled() const {
  const lf::SongRacks* racks = song_racks();
  for (std::size_t place = 0; place < rack_host::places; ++place) {
    const Rack* want = rack_host::wanted(racks, place);
    const auto& running = racks_.running[place];
    const auto& refused = racks_.refused[place];
    if (running) {
      // A chain still running with no rack wanted is a removal yet to be done, so it is never
      // settled.
      if (want == nullptr) return false;
      if (running->rack == *want) continue;
    } else if (want == nullptr) {
      continue;
    }
    if (!equal(want, refused)) return false;
  }
  return true;
}

}  // namespace vorn_native_audio::control
