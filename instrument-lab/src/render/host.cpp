/*
 * Drives the renderer one block at a time and plays the part of everything that would surround it
 * live. Each block() feeds the takes in, renders, drains the capture ring, answers the renderer's
 * notices and then fires due timers, in that order. Voice logic runs in the session: command()
 * passes a request to it, and Lab answers the effects it raises from the host's own queue, clock,
 * timers and organ keys. Recordings are loaded on request and published once. Captured frames are
 * split into dropped, held and kept ranges, which take_capture joins again at the end.
 */
#include "instrument-lab/src/render/host.h"

#include <algorithm>

#include "audio-assets/src/flac.h"
#include "base/src/invariant.h"
#include "base/src/realtime.h"

namespace vorn_instrument_lab::render {

namespace ar = vorn_audio_render;

// NoPlan and Awaiting both read as None; only a status the renderer has reported is shown.
std::string debug_text(const PlanWatch& watch) {
  const auto* status = std::get_if<ar::custom::PlanStatus>(&watch);
  if (!status) return "None";
  return "Some(" + ar::custom::debug_text(*status) + ")";
}

// The lab_ member holds a reference to this host, so the host must stay at one address for its
// whole life.
Host::Host(ar::Prepared prepared, Session session, std::uint32_t rate, std::filesystem::path samples,
           std::optional<std::filesystem::path> folder, std::vector<vorn_instrument::compile::sampled::SampleZone> zones)
    : renderer_(std::move(prepared.renderer)),
      port_(std::move(prepared.port)),
      session_(std::move(session)),
      samples_(std::move(samples)),
      zones_(std::move(zones)),
      folder_(std::move(folder)),
      rate_(rate) {
  due_.reserve(vorn_dsp::topology::slots);
  // No deadline waits on an offline block: a few voices are worth the
  // helpers once they cost enough.
  renderer_.set_group_rule(vorn_dsp::track_groups::Rule::offline);
}

std::expected<void, std::string> Host::send(const ar::voice::Command& command) {
  if (!port_.commands().push(command)) return std::unexpected("render queue full");
  return {};
}

// Key 0 selects the instrument's own zones, with layer as the zone index; other keys look up (key,
// layer) in the reference bank. Both ways end in one Pcm that is published under a reserved token.
// The token is remembered only after publishing succeeds, so a failed call leaves nothing cached
// and can be tried again.
std::expected<vorn_dsp::piano::resources::SampleToken, std::string> Host::recording(std::uint8_t key,
                                                                                    std::uint8_t layer) {
  const vorn_dsp::piano::Key wanted{key, layer};
  for (const auto& [k, token] : recordings_)
    if (k == wanted) return token;

  std::optional<vorn_dsp::sample::Pcm> pcm;
  if (key != 0) {
    if (samples_.empty())
      return std::unexpected(
          "this legacy sampled piano requires an external bank; use --samples <dir> or VORN_PIANO_ASSETS");
    // Read on the first bank recording only, so a render that needs none works without a bank.
    if (!manifest_) {
      auto read = read_manifest(samples_);
      if (!read) return std::unexpected(read.error());
      manifest_ = std::move(*read);
    }
    const auto row = manifest_->find({key, layer});
    if (row == manifest_->end())
      return std::unexpected("no sample for key " + std::to_string(key) + " at layer " + std::to_string(layer) +
                             " in the reference bank");
    auto bytes = bank_file(samples_, row->second);
    if (!bytes) return std::unexpected(bytes.error());
    // The decoder is given the render's rate, whereas a zone recording below keeps the rate stated
    // in its own file.
    auto decoded = vorn_audio_assets::decode_flac(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), static_cast<double>(rate_));
    if (!decoded) return std::unexpected(row->second + ": " + vorn_audio_assets::debug_string(decoded.error()));
    pcm = std::move(*decoded);
  } else {
    if (layer >= zones_.size()) return std::unexpected("the definition has no sample zone " + std::to_string(layer));
    const std::string& file = zones_[layer].file;
    if (!folder_) return std::unexpected("sample zone '" + file + "' needs the instrument's folder (Options::folder)");
    auto wav = library_recording(*folder_, file);
    if (!wav) return std::unexpected(wav.error());
    auto planes = wav->planes();
    std::vector<float> first = planes.empty() ? std::vector<float>{} : std::move(planes[0]);
    std::optional<std::vector<float>> second;
    if (planes.size() > 1) second = std::move(planes[1]);
    // The second plane stays empty for a mono file, which is how Pcm::create tells mono from
    // stereo.
    auto made = vorn_dsp::sample::Pcm::create(static_cast<double>(wav->sample_rate), std::move(first), std::move(second));
    if (!made) return std::unexpected(file + ": " + std::string(vorn_dsp::message(made.error())));
    pcm = std::move(*made);
  }

  // Reserve, publish, remember: the reservation must be given back if publishing is refused, or it
  // would stay taken for the rest of the render.
  const auto token = port_.commands().reserve_piano_sample();
  if (!token) return std::unexpected("too many recordings for one render");
  if (auto published = port_.commands().publish_piano_sample({std::move(*pcm), *token, wanted}); !published) {
    port_.commands().release_piano_reservation(*token);
    if (published.error().reason == ar::RefusedSample::Reason::Full) return std::unexpected("render queue full");
    return std::unexpected(std::string(vorn_dsp::message(vorn_dsp::Error::InvalidParameter)));
  }
  recordings_.emplace_back(wanted, *token);
  return *token;
}

std::uint64_t Host::frames() const noexcept { return port_.shared()->position.load(std::memory_order_acquire); }

double Host::now() const noexcept { return static_cast<double>(frames()) / static_cast<double>(rate_); }

void Host::fill_inputs() {
  const std::uint64_t at = frames();
  // Cleared first, because a take may cover only part of a block and the rest must be silence, not
  // the previous block's frames.
  for (auto& input : inputs_) input.fill({});
  for (const TakeInput& take : takes_) {
    VORN_INVARIANT(take.track < ar::tracks, "a take sits on a song track");
    const std::uint64_t end = take.start + take.frames.size();
    for (std::size_t j = 0; j < vorn_base::ProcessSpec::engine_block; ++j) {
      const std::uint64_t f = at + j;
      // With a block at frame 256 and a take starting at 300, j = 44 gets the take's frame 0.
      // Frames are assigned, not summed: where two takes overlap on one track, the one added later
      // wins.
      if (f >= take.start && f < end) inputs_[take.track][j] = take.frames[f - take.start];
    }
  }
}

// Splits the capture at two points: frames before skip_ - held_ are dropped, those up to skip_ are
// held, and the rest are kept. With frames 1000 and held 300, [0, 700) goes, [700, 1000) is held
// and 1000 onward is kept.
void Host::skip_capture(std::size_t frames, std::size_t held) {
  VORN_INVARIANT(skip_ == 0, "the capture skips once");
  skip_ = frames;
  held_ = std::min(held, frames);
  held_left_.reserve(held_);
  held_right_.reserve(held_);
  // What the blocks so far kept is sorted the same way: [0, h) goes, [h, k) is held.
  const std::size_t k = std::min(captured_, skip_);
  const std::size_t h = std::min(k, skip_ - held_);
  for (auto [channel, kept] : {std::pair{&left_, &held_left_}, std::pair{&right_, &held_right_}}) {
    kept->assign(channel->begin() + static_cast<std::ptrdiff_t>(h), channel->begin() + static_cast<std::ptrdiff_t>(k));
    channel->erase(channel->begin(), channel->begin() + static_cast<std::ptrdiff_t>(k));
  }
}

void Host::reserve_capture(std::size_t frames) {
  left_.reserve(frames);
  right_.reserve(frames);
}

// Here from and to count from the first captured frame, while left_ starts at skip_ and held_left_
// at skip_ - held_, so every index is shifted before use.
std::pair<std::vector<float>, std::vector<float>> Host::take_capture(std::size_t from, std::size_t to) {
  to = std::min(to, captured_);
  from = std::min(from, to);
  // Taking the maximum first keeps the unsigned subtraction from wrapping when the cut ends inside
  // the skipped frames; nothing kept is used then.
  const std::size_t kept_to = std::max(to, skip_) - skip_;
  const std::size_t held_from = skip_ - held_;
  if (from == to) {
    left_.clear();
    right_.clear();
  } else if (from >= skip_) {
    for (std::vector<float>* channel : {&left_, &right_}) {
      channel->resize(kept_to);
      channel->erase(channel->begin(), channel->begin() + static_cast<std::ptrdiff_t>(from - skip_));
    }
  } else {
    VORN_INVARIANT(from >= held_from, "a cut starts within the held frames");
    // With skip_ 1000 and held_ 300, a cut [900, 1200) gives a = 200 and b = 300: 100 held frames
    // go in front of the 200 kept ones.
    const std::size_t a = from - held_from, b = std::min(to, skip_) - held_from;
    for (auto [channel, held] : {std::pair{&left_, &held_left_}, std::pair{&right_, &held_right_}}) {
      channel->resize(kept_to);
      channel->insert(channel->begin(), held->begin() + static_cast<std::ptrdiff_t>(a),
                      held->begin() + static_cast<std::ptrdiff_t>(b));
    }
  }
  return {std::move(left_), std::move(right_)};
}

std::expected<void, std::string> Host::block() {
  ar::input::InputBuses buses;
  if (!takes_.empty()) {
    fill_inputs();
    // Only tracks that have a take get a bus; the others keep the default set by InputBuses.
    for (const TakeInput& take : takes_) buses.buses[take.track] = inputs_[take.track];
  }
  {
    // The renderer's block runs as it would on the audio thread.
    const vorn_base::realtime::Scope mark;
    if (!takes_.empty()) {
      renderer_.output_inner(buffer_, 2, buses, true, port_.shared()->audible.load(std::memory_order_relaxed), false);
    } else {
      renderer_.output_inner(buffer_, 2, buses, false, false, true);
    }
  }
  port_.collect_retired_plans();
  // Drained before the fault check, so frames captured up to a fault are already in the buffers
  // when the error returns.
  take_captured();
  if (const std::uint32_t code = port_.shared()->fault(); code != 0)
    return std::unexpected("the renderer faulted (code " + std::to_string(code) + ")");
  // Notices come before timers, so a voice the renderer has just ended is closed before its timers
  // are looked at.
  if (auto r = notices(); !r) return r;
  return fire_timers();
}

// Only the capture is drained here; acks and timers are left alone.
void Host::settle_stages() {
  renderer_.settle_stages();
  take_captured();
}

void Host::take_captured() {
  while (const vorn_audio_render::Pcm* pcm = port_.capture().front()) {
    VORN_INVARIANT(pcm->frames <= vorn_base::ProcessSpec::engine_block, "a captured block holds at most 256 frames");
    const std::size_t n = pcm->frames;
    const float* l = pcm->samples.data();
    // The samples are planar: the right channel starts a full engine block after the left, even
    // when the block holds fewer frames.
    const float* r = l + vorn_base::ProcessSpec::engine_block;
    // Frames [k, n) are kept; of the skipped ones, [h, k) are held.
    const std::size_t k = std::min(n, std::max(skip_, captured_) - captured_);
    const std::size_t h = std::min(k, std::max(skip_ - held_, captured_) - captured_);
    held_left_.insert(held_left_.end(), l + h, l + k);
    held_right_.insert(held_right_.end(), r + h, r + k);
    left_.insert(left_.end(), l + k, l + n);
    right_.insert(right_.end(), r + k, r + n);
    captured_ += n;
    port_.capture().drop_front();
  }
}

// Empties the ack ring and counts in unapplied_ the commands the renderer did not apply. The
// visitor only records what an ended voice needs; the session is run after the visit, where an
// error can be returned.
std::expected<void, std::string> Host::notices() {
  while (auto ack = port_.acks().pop()) {
    std::optional<std::uint32_t> wake;
    std::optional<ar::ack::Ended> retired;
    const bool counted = std::visit(
        [&](const auto& a) -> bool {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, ar::ack::Voice>) {
            // A voice's control may still be steering it when the renderer
            // ends it: what reaches the ended voice refuses nothing.
            const bool start = a.kind == ar::voice::Kind::StartBuiltin || a.kind == ar::voice::Kind::StartOrgan ||
                               a.kind == ar::voice::Kind::StartCustom;
            // Only a stale command to the very voice that last ended on this slot is excused. A
            // stale start still counts, as does one for another owner, because there a note or
            // change was really lost.
            if (a.applied == ar::Applied::Stale && !start && a.voice.slot >= 1 && a.voice.slot <= Session::capacity &&
                ended_owner_[a.voice.slot] == a.voice.owner)
              return false;
            return a.applied != ar::Applied::Ok;
          } else if constexpr (std::is_same_v<A, ar::ack::Mixer> || std::is_same_v<A, ar::ack::Organ>) {
            return a.applied != ar::Applied::Ok;
          } else if constexpr (std::is_same_v<A, ar::ack::Sample>) {
            // A publication's answer is the publisher's business.
            return a.operation != ar::SampleOperation::Install && a.applied != ar::Applied::Ok;
          } else if constexpr (std::is_same_v<A, ar::ack::Ended>) {
            // The renderer's voice is gone: its control ends it, then the
            // slot's lease comes back.
            wake = voice_at(a.slot, a.owner);
            retired = a;
            if (a.slot >= 1 && a.slot <= Session::capacity) ended_owner_[a.slot] = a.owner;
            return false;
          } else if constexpr (std::is_same_v<A, ar::ack::Plan>) {
            // The NoPlan test keeps an ack with id 0 from matching the initial plan_id_ when no
            // plan is watched. Later statuses of the watched plan replace earlier ones.
            if (!std::holds_alternative<plan_watch::NoPlan>(plan_status_) && a.key.id == plan_id_)
              plan_status_ = a.status;
            return false;
          } else {
            return false;
          }
        },
        *ack);
    if (counted) ++unapplied_;
    // The control must run while its ticket is still committed; retiring first would make the
    // voice impossible to find.
    if (wake)
      if (auto r = command(*wake, VoiceRequest::timer_due()); !r) return r;
    if (retired) retire(retired->slot, retired->owner);
  }
  return {};
}

// Slots count from 1, so 0 is never a voice. The generation check keeps a late notice for an
// earlier voice from reaching the one that now holds the slot.
std::optional<std::uint32_t> Host::voice_at(std::uint32_t slot, std::uint32_t owner) const noexcept {
  if (slot < 1 || slot > Session::capacity) return std::nullopt;
  const auto& ticket = session_.ticket(slot);
  if (ticket.state != vorn_audio_control::session::Ticket::State::Committed || ticket.generation != owner)
    return std::nullopt;
  return ticket.voice_id;
}

// Does nothing unless the slot's ticket and its held lease both still belong to this owner. The
// organ key is cleared under the same test, so a newer voice's key survives.
void Host::retire(std::uint32_t slot, std::uint32_t owner) noexcept {
  if (!voice_at(slot, owner) || !session_.lease(slot).held || session_.lease(slot).generation != owner) return;
  session_.renderer_retired(slot, owner);
  vorn_dsp::organ_keys::Entry& key = organ_keys_.entry(slot);
  if (key.held && key.slot == slot && key.token == owner) key = {};
}

std::expected<void, std::string> Host::command(std::uint32_t voice_id, const VoiceRequest& request) {
  if (auto r = session_.run(voice_id, request, lab_); !r) return std::unexpected("voice controller: " + r.error());
  return {};
}

// Timers are checked once per block, so they fire at the first block end at or after their due
// time. At 48000 Hz a 10 ms timer set at frame 0 misses the end at 256 (5.3 ms) and fires at 512
// (10.7 ms).
std::expected<void, std::string> Host::fire_timers() {
  const double t = now();
  due_.clear();
  // The ids are gathered first because a command can erase entries of sounding_ through the Ended
  // effect, which would break a loop over the map; each id is looked up again for the same reason.
  for (const auto& [id, s] : sounding_)
    if (std::ranges::any_of(s.timers, [&](const auto& timer) { return timer.first <= t; })) due_.push_back(id);
  for (const std::uint32_t id : due_) {
    auto it = sounding_.find(id);
    if (it == sounding_.end()) continue;
    // Expired timers go before the command runs, so one the command starts is not erased with
    // them. Several due timers of one voice lead to a single request.
    std::erase_if(it->second.timers, [&](const auto& timer) { return timer.first <= t; });
    if (auto r = command(id, VoiceRequest::timer_due()); !r) return r;
  }
  return {};
}

// Null unless the entry is held by exactly this slot and generation, so a late effect cannot
// change a key that has passed to another voice.
vorn_dsp::organ_keys::Entry* Lab::held_key(std::uint32_t slot, std::uint32_t generation) noexcept {
  if (slot < 1 || slot > vorn_dsp::topology::slots) return nullptr;
  vorn_dsp::organ_keys::Entry& key = host_.organ_keys_.entry(slot);
  return key.held && key.slot == slot && key.token == generation ? &key : nullptr;
}

// Carries out one session effect on the host and returns its reply. Effects without a value of
// their own, including those whose voice or key is gone, end in Done.
vorn_audio_control::session::VoiceReply Lab::answer(const vorn_audio_control::session::VoiceEffect& effect) {
  namespace fx = vorn_audio_control::session::effect;
  namespace reply = vorn_audio_control::session::reply;
  if (const auto* c = std::get_if<fx::Command>(&effect)) {
    // A full queue is reported to the session as a reply, not as a host error.
    if (!host_.port_.commands().push(c->queued())) return reply::Full{};
  } else if (std::holds_alternative<fx::Now>(effect)) {
    return reply::Time{host_.now()};
  } else if (const auto* r = std::get_if<fx::OrganRelease>(&effect)) {
    // A release can only bring the end forward, and not before the start: a key starting at 2.0 s
    // and released at 1.5 s ends at 2.0 s. A stop below has no such lower bound.
    if (auto* key = held_key(r->slot, r->generation)) key->end = std::min(key->end, std::max(key->start, r->time));
  } else if (const auto* s = std::get_if<fx::OrganStop>(&effect)) {
    if (auto* key = held_key(s->slot, s->generation)) key->end = std::min(key->end, s->time);
  } else if (const auto* g = std::get_if<fx::RhodesGain>(&effect)) {
    return reply::Gain{host_.port_.shared()->rhodes_output_value(g->slot, g->generation)};
  } else if (const auto* t = std::get_if<fx::StartTimer>(&effect)) {
    // An id is handed out even if the voice has no sounding entry; nothing is stored then and the
    // timer never fires.
    const vorn_audio_control::session::TimerId id = ++host_.timer_counter_;
    if (auto it = host_.sounding_.find(t->voice_id); it != host_.sounding_.end())
      it->second.timers.emplace_back(host_.now() + t->delay_ms / 1000.0, id);
    return reply::Timer{id};
  } else if (const auto* t = std::get_if<fx::ClearTimer>(&effect)) {
    // The effect is matched by timer id alone, so every voice's list is searched.
    for (auto& [voice, sounding] : host_.sounding_)
      std::erase_if(sounding.timers, [&](const auto& timer) { return timer.second == t->id; });
  } else if (const auto* f = std::get_if<fx::ForgetOrganKey>(&effect)) {
    if (auto* key = held_key(f->slot, f->generation)) *key = {};
  } else if (const auto* e = std::get_if<fx::Ended>(&effect)) {
    // Drops the voice's remaining timers along with its entry.
    host_.sounding_.erase(e->voice_id);
  }
  // Offline renders keep no piano cache: nothing is ever pending.
  return reply::Done{};
}

}  // namespace vorn_instrument_lab::render
