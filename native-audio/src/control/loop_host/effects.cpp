// The host's side of a looper operation: runs one command to its end within
// the call and carries out each effect the looper asks for.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/src/overloaded.h"
#include "core/src/exported/helpers.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/control/loop_host/effects.h"

namespace vorn_native_audio::control {

namespace json = vorn_base::json;
namespace lp = vorn_core::looper;
namespace bus = vorn_core::note_bus;
namespace click = vorn_core::click_controller;

namespace loop_host {

lp::Settings looper_settings() { return lp::Settings{tracks, 0.1, 0.012, 25.0, 1.0, true, true, true, true, true}; }

LoopHost LoopHost::make() {
  lp::Settings settings = looper_settings();
  LoopHost host{lp::Looper::with_live_mixer(lp::Looper::create(settings)), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, 100.0,
                0, {}, {}, {}};
  // The shared values start as empty objects rather than null pointers, so a reader can
  // dereference them before the first refresh. The document holds an empty optional, which
  // open_document answers with null.
  host.notes = std::make_shared<const std::vector<lp::DrawnNote>>();
  host.pass_notes = std::make_shared<const std::vector<lp::DrawnNote>>();
  host.regions = std::make_shared<const std::vector<lp::Region>>();
  host.takes = std::make_shared<const TrackTakes>();
  host.document = std::make_shared<const std::optional<lp::Document>>();
  host.instruments = std::make_shared<const TrackInstruments>();
  host.instrument_ids = std::make_shared<const TrackInstrumentIds>();
  return host;
}

double record_position(const std::optional<lp::Publication>& publication, double beat) {
  // Written as a negation so that a NaN length is caught as well as zero or less; the beat then
  // comes back unchanged.
  if (!publication || !publication->loop || !(publication->beats > 0)) return beat;
  const lp::Cycle& cycle = publication->cycle;
  // A cycle of practically no length counts as none, which also keeps the division below away from
  // zero.
  const bool cycled = cycle.end - cycle.start > 1e-9;
  const double span = cycled ? cycle.end - cycle.start : publication->beats;
  const double base = cycled ? cycle.start : 0.0;
  // The beat counts from the start of the span: in a cycle from 4 to 8, beat 9.5 has passed two
  // rounds of 4 and lands on 4 + 1.5 = 5.5. In an 8-beat loop without a cycle it lands on 1.5. The
  // lower bound of 0 rounds leaves a negative beat before the start instead of wrapping it to the
  // end.
  return base + beat - std::max(std::floor(beat / span), 0.0) * span;
}

std::string host_failure(const lp::HostError& error, std::span<const std::string> failures) {
  switch (error.kind) {
    case lp::HostError::Kind::Thrown: {
      // Failure numbers count from 1; 0 names the first too.
      const std::size_t at = error.thrown == 0 ? 0 : error.thrown - 1;
      // The number was handed out by run_loop as the length of its failure list, so failure 2
      // reads index 1. A number past the list gets the fixed text.
      return at < failures.size() ? failures[at] : std::string("Unknown native looper host failure.");
    }
    case lp::HostError::Kind::InvalidReply: return "Native looper: InvalidReply";
    case lp::HostError::Kind::Disposed: return "Native looper: Disposed";
  }
  return "Unknown native looper host failure.";
}

json::Value time_value(std::optional<double> at) { return at ? json::Value(*at) : json::Value(nullptr); }

}  // namespace loop_host

namespace {

using vorn_base::Overloaded;

// The larger of the two, or `when` itself when they do not compare.
double start_of(double when, double earliest) {
  if (std::isnan(when) || std::isnan(earliest)) return when;
  return std::max(when, earliest);
}

// Passes a click controller's number on as the looper's reply; an answer of another kind is an
// error, since the looper asked for a timing value.
Result<lp::Reply> click_timing(Result<click::Response> answered) {
  if (!answered) return std::unexpected(std::move(answered.error()));
  if (const auto* n = std::get_if<click::reply::Number>(&*answered)) return lp::Reply::Number{n->value};
  return std::unexpected(std::string("Invalid native click timing reply."));
}

}  // namespace

// Steps one operation until it finishes, fails or waits for something the host cannot give. Each
// effect is carried out at once and its result handed to the next advance. A failing effect does
// not end the loop here: the looper is told and decides whether the operation goes on.
Result<lp::Response> Host::run_loop(lp::Command command) {
  if (!loop_) return std::unexpected(std::string("No native looper in finite audition mode."));
  const std::optional<double> begin = loop_begin_time();
  if (loop_->disposed) return std::unexpected(std::string("Native looper is disposed."));
  // Read now, because the next line moves the command away.
  const bool disposing = std::holds_alternative<lp::Command::Dispose>(command.kind);
  lp::Operation op = loop_->looper.begin_at(std::move(command), begin);
  // The looper's error carries only a number, so the texts stay here for host_failure to look up
  // when the operation gives up.
  std::vector<std::string> failures;
  std::optional<lp::Answer> reply;
  // A placeholder; each way out of the loop replaces it.
  Result<lp::Response> result = std::unexpected(std::string());
  while (true) {
    lp::Outcome outcome = op.advance(std::move(reply));
    // A moved-from optional still counts as holding a value, so it is emptied by hand.
    reply.reset();
    if (const lp::Effect* effect = outcome.effect()) {
      // A drum batch stops at its first failing hit; the looper hears how
      // many were played before it, so it can send the rest again.
      std::uint32_t played = 0;
      // `played` lives outside the lambda so that it survives the early return: when the third of
      // five hits fails, the looper is told 2. For effects other than a drum batch it stays 0.
      auto done = [&]() -> Result<lp::Reply> {
        const auto* batch = std::get_if<lp::Effect::DrumHits>(&effect->kind);
        if (!batch) return loop_effect(*effect);
        for (const lp::Effect::DrumHit& hit : batch->hits) {
          if (auto checked = loop_drum_hit(hit); !checked) return std::unexpected(std::move(checked.error()));
          ++played;
        }
        return lp::Reply::Done{};
      }();
      if (done) {
        reply = lp::Answer(std::move(*done));
      } else {
        failures.push_back(std::move(done.error()));
        // The text is pushed first, so the list's length is this failure's number, counted from 1.
        reply = lp::Answer(std::unexpected(lp::HostError::host(static_cast<std::uint32_t>(failures.size()), played)));
      }
      continue;
    }
    if (auto* finished = std::get_if<lp::Outcome::Finished>(&outcome.kind)) {
      result = std::move(finished->response);
    } else if (const auto* failed = std::get_if<lp::Outcome::Failed>(&outcome.kind)) {
      result = std::unexpected(loop_host::host_failure(failed->error, failures));
    } else {
      result = std::unexpected(std::string("Native looper awaited an unavailable host reply."));
    }
    break;
  }
  // Marked only after a successful dispose; a failed one leaves the looper open to another try.
  // From then on this function refuses each command.
  if (disposing && result && loop_) loop_->disposed = true;
  // Runs after failed operations too, since their earlier effects may already have cut clips.
  loop_ran();  // audio tracks: the clip cuts of this run
  return result;
}

// Carries out one effect and gives the looper its reply. The audio clock is read once at the top,
// so the lateness checks, the start times and the logged audioTime of one effect agree.
Result<lp::Reply> Host::loop_effect(const lp::Effect& effect) {
  const double audio = now();
  return std::visit(
      Overloaded{
          [&](const lp::Effect::Now&) -> Result<lp::Reply> {
            // While a floor is set, the looper's clock does not read below it: with a floor of
            // 12.50, a clock at 12.48 answers 12.50. The first reading at or past the floor
            // removes it.
            if (loop_ && loop_->clock_floor) {
              if (audio < *loop_->clock_floor) return lp::Reply::Number{*loop_->clock_floor};
              loop_->clock_floor.reset();
            }
            return lp::Reply::Number{audio};
          },
          [&](const lp::Effect::Tempo&) -> Result<lp::Reply> {
            if (!loop_) return std::unexpected(std::string("No native looper."));
            return lp::Reply::Number{loop_->tempo};
          },
          [&](const lp::Effect::Meter&) { return click_timing(run_click(click::command::Meter{})); },
          [&](const lp::Effect::CountIn&) { return click_timing(run_click(click::command::CountIn{})); },
          [&](const lp::Effect::NoteOn& n) -> Result<lp::Reply> {
            // A note more than 25 ms late is dropped but answered as done, so the looper does not
            // take it for a failure: at 10.000, a note for 9.970 is skipped and one for 9.980
            // still plays. A note without a time is not checked.
            if (n.when && *n.when < audio - 0.025) return lp::Reply::Done{};
            if (session_->held_leases() >= loop_host::busy_voices && loop_) {
              // The track number is checked against the track count before it indexes the mutes.
              const lp::MixerMutes mutes = loop_->looper.mixer_mutes();
              if (n.track.value < loop_host::tracks && mutes[n.track.value]) return lp::Reply::Done{};
            }
            event(json::Value{{"kind", "loop-note-on"},
                              {"midi", n.midi},
                              {"velocity", n.velocity},
                              {"when", loop_host::time_value(n.when)},
                              {"track", n.track.value},
                              {"audioTime", audio}});
            const double velocity = vorn_velocity(7, n.velocity);
            std::optional<std::uint32_t> voice;
            // A note more than 2 ms ahead gets its voice built now if there is capacity, starting
            // no earlier than the live lead allows. Otherwise the scheduled press goes out without
            // a voice.
            if (n.when && *n.when > audio + 0.002 && voice_capacity_available()) {
              VORN_TRY(built, build_voice_for(n.track, n.midi, velocity,
                                              start_of(*n.when, audio + live_lead())));
              voice = built;
            }
            if (auto checked = schedule(n.when, pending::PressLater{n.midi, velocity, bus::Owner::loop(n.track), voice}); !checked) return std::unexpected(std::move(checked.error()));
            return lp::Reply::Done{};
          },
          [&](const lp::Effect::NoteOff& n) -> Result<lp::Reply> {
            event(json::Value{{"kind", "loop-note-off"},
                              {"midi", n.midi},
                              {"when", loop_host::time_value(n.when)},
                              {"track", n.track.value},
                              {"audioTime", audio}});
            // A release is not dropped for being late, as a press is: without it the note would
            // stay held. It names the same owner as the press, the loop's track.
            if (auto checked = schedule(n.when, pending::ReleaseLater{n.midi, bus::Owner::loop(n.track), n.when}); !checked) return std::unexpected(std::move(checked.error()));
            return lp::Reply::Done{};
          },
          [&](const lp::Effect::Cancel& c) -> Result<lp::Reply> {
            // Every step runs whatever an earlier one answered: a cancel that
            // stopped halfway would leave drum hits and clicks to sound after
            // a Stop. The first failure is the answer.
            const double from = std::isnan(c.from) ? audio : std::min(c.from, audio);
            Result<> first{};
            const auto keep = [&](Result<> r) {
              // Remembers the first failure and lets the later steps run.
              if (!r && first) first = std::move(r);
            };
            loop_cut_clips(c.from);  // audio tracks
            // Notes and drums are cancelled from now at the latest, even when the looper names a
            // later time: at 10.0, a cancel from 10.2 works from 10.0. Clips and clicks get the
            // looper's own time instead.
            keep(cancel_source("loop", from));
            keep(cancel_source("drums", from));
            keep(cancel_clicks(static_cast<std::uint8_t>(click_host::ClickScope::Loop), c.from));
            if (!first) return std::unexpected(std::move(first.error()));
            return lp::Reply::Done{};
          },
          [&](const lp::Effect::MoveTracks& m) -> Result<lp::Reply> {
            json::Value moves = json::Value::array();
            for (const auto& [from, to] : m.moves) moves.push_back(json::Value::array({from.value, to.value}));
            event(json::Value{{"kind", "loop-move-tracks"}, {"move", std::move(moves)}, {"audioTime", audio}});
            // Presses and releases name their owner by track number, so the bus has to learn the
            // new numbers for a later release to match a note pressed under the old one.
            bus_.note_bus->move_tracks(m.moves);
            return lp::Reply::Number{1.0};
          },
          [&](const lp::Effect::Click& c) -> Result<lp::Reply> {
            if (auto checked = run_click(click::command::LoopClick{c.when, c.accent, c.beat, c.count}); !checked) return std::unexpected(std::move(checked.error()));
            return lp::Reply::Done{};
          },
          [&](const lp::Effect::StartTimer& t) -> Result<lp::Reply> {
            // The looper counts in milliseconds and the host's timers in seconds: 25 ms becomes
            // 0.025. The id goes back to the looper, which names it again to cancel.
            VORN_TRY(id, timer(timer::LoopTick{t.ms / 1000.0}, t.ms / 1000.0));
            return lp::Reply::Timer{id};
          },
          [&](const lp::Effect::CancelTimer& t) -> Result<lp::Reply> {
            timers_.remove(t.id);
            return lp::Reply::Done{};
          },
          [&](const lp::Effect::Publish& p) -> Result<lp::Reply> {
            const lp::Mode state = p.publication.state;
            // Pad gestures stay open only while the loop records or overdubs; the first
            // publication in another mode closes them and counts the closing.
            if (state != lp::Mode::Recording && state != lp::Mode::Overdubbing && drums_.pad_gestures.open()) {
              drums_.pad_gestures.close();
              ++drums_.pad_gestures_closed;
            }
            if (!loop_) return std::unexpected(std::string("No native looper."));
            // Must come before the publication is replaced: mode() reads the old one, and after
            // the assignment a new recording would look like one already running. link_finish
            // compares this count, so a finish set for an earlier pass lapses here.
            if (state == lp::Mode::Recording && loop_->mode() != lp::Mode::Recording) ++loop_->recording_pass;
            loop_->publication = p.publication;
            // The instrument selection follows after the publication is stored, so it can read the
            // new state.
            if (auto checked = instrument_command(vorn_core::instrument_selection::Follow{}); !checked) return std::unexpected(std::move(checked.error()));
            return lp::Reply::Done{};
          },
          [&](const lp::Effect::Changed&) -> Result<lp::Reply> {
            if (!loop_) return std::unexpected(std::string("No native looper."));
            // Only raises a flag; nothing is rebuilt in the middle of an operation.
            loop_->changed = true;
            return lp::Reply::Done{};
          },
          [&](const lp::Effect::RecordAudio& r) -> Result<lp::Reply> {
            event(json::Value{{"kind", "audio-record"},
                              {"track", r.track.value},
                              {"beat", r.beat},
                              {"when", r.when},
                              {"audioTime", audio}});
            return loop_record_audio(r.track, r.beat, r.when);  // audio tracks
          },
          [&](const lp::Effect::StopAudio& s) -> Result<lp::Reply> {
            event(json::Value{{"kind", "audio-stop"}, {"when", s.when}, {"audioTime", audio}});
            if (auto stopped = loop_stop_audio(s.when); !stopped) return std::unexpected(std::move(stopped.error()));  // audio tracks
            return lp::Reply::Done{};
          },
          [&](const lp::Effect::PlayClip& c) -> Result<lp::Reply> {
            event(json::Value{{"kind", "audio-clip"},
                              {"track", c.track.value},
                              {"id", c.id},
                              {"when", c.when},
                              {"offset", c.offset},
                              {"until", c.until},
                              {"audioTime", audio}});
            if (auto played = loop_play_clip(c.id, c.track, c.when, c.offset, c.until); !played) return std::unexpected(std::move(played.error()));  // audio tracks
            return lp::Reply::Done{};
          },
          [&](const lp::Effect::DrumHits& d) -> Result<lp::Reply> {
            // In order; the first hit that fails ends the batch with its text,
            // and the hits before it stand.
            for (const lp::Effect::DrumHit& hit : d.hits) if (auto checked = loop_drum_hit(hit); !checked) return std::unexpected(std::move(checked.error()));
            // run_loop plays batches itself, to count the hits, so it does not come here with one;
            // the visit still needs a case for this effect, and this one reports no count.
            return lp::Reply::Done{};
          },
      },
      effect.kind);
}

// Starts the voice for one hit and schedules its light. A hit that comes too late or while the
// host is stopped returns success, so the batch goes on and counts it as played.
Result<> Host::loop_drum_hit(const lp::Effect::DrumHit& hit) {
  const double audio = now();
  if (hit.when < audio - 0.025) return {};
  if (stopped()) return {};
  // A hit that fails starts no voice and lights nothing: the transport must
  // have room for its light before its voice starts, and the page hears of
  // it only once it is taken.
  if (last_scheduled_ == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("Native transport IDs exhausted."));
  // A hit that is due sooner than the live lead is moved to the earliest start; the light below
  // keeps the hit's own time.
  VORN_TRY(voice, start_drum_voice(hit.pad, hit.sound, hit.velocity, start_of(hit.when, audio + live_lead())));
  // The looper's voice number is capped at 255 to fit its byte, so larger ones share 255 instead
  // of wrapping to a low number.
  const pending::DrumHit scheduled{static_cast<double>(hit.pad),
                                   hit.velocity,
                                   hit.pad,
                                   static_cast<std::uint8_t>(std::min<std::size_t>(hit.voice, 255)),
                                   hit.step,
                                   voice};
  event(json::Value{{"kind", "loop-hit"},
                    {"voice", hit.voice},
                    {"pad", hit.pad},
                    {"velocity", hit.velocity},
                    {"when", hit.when},
                    {"audioTime", audio}});
  // Filed under the source "drums", one of the two names a looper cancel clears.
  return schedule_drum("drums", scheduled, hit.when);
}

// Keeps the highest number answered: after 7, a late 5 still returns 7. The snapshot is updated at
// once, without waiting for a refresh. Without a looper the answer is 0.
std::uint32_t Host::answer_loop(std::uint32_t number) {
  if (!loop_) return 0;
  loop_->answered = std::max(loop_->answered, number);
  if (loop_->snapshot) loop_->snapshot->answered = loop_->answered;
  return loop_->answered;
}

// Sends a played note to one of two places: to the looper as a Capture while it is in a phase past
// Playing, otherwise into the memory of recent playing that recall draws on.
Result<> Host::capture_loop(bool press, double pitch, double velocity) {
  // A note the host plays itself at a scheduled time (a chord's) carries that
  // time; a struck one the gesture's, while it is fresh; else the looper
  // takes it at its own clock.
  const std::optional<double> at = chords_->capture_at ? chords_->capture_at : loop_begin_time();
  // Relies on the declared order of the phases: those listed after Playing take notes. Reordering
  // the enum would change where notes go.
  if (loop_ && !loop_->disposed && loop_->publication &&
      static_cast<std::uint8_t>(loop_->publication->phase) > static_cast<std::uint8_t>(lp::Phase::Playing)) {
    auto captured = loop_command(lp::Command::Capture{press, pitch, velocity, at});
    if (!captured) return std::unexpected(std::move(captured.error()));
    return {};
  }
  // Nothing is remembered when the host is not interactive or has stopped.
  if (!interactive_ || stopped()) return {};
  const double time = at.value_or(now());
  std::optional<double> beat;
  // Only a press is given a loop beat. A release, or a press for which the looper has no beat, is
  // stored with the beat marked absent and 0.0 in its place.
  if (press && loop_) beat = loop_->looper.playing_beat_at(time, loop_->tempo);
  // Converting a double outside 0 to 255 to a byte is undefined, so the pitch is bounded first:
  // NaN becomes 0, 300 becomes 255, and a fraction is cut off by the cast.
  const double key = std::isnan(pitch) ? 0.0 : std::clamp(pitch, 0.0, 255.0);
  recall_memory_.event(press, static_cast<std::uint8_t>(std::min(key, 255.0)), beat.has_value(), velocity, time,
                       beat.value_or(0.0));
  return {};
}


}  // namespace vorn_native_audio::control
