// The command dispatcher (one table row per command), the queries, the load
// and dispose procedures, the operation and the looper handle.
#include <algorithm>
#include <array>
#include <cmath>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/looper/edit/rows.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
using T = Transport::Tag;
using Kind = Command::Kind;

namespace {

// Note ids and take groups are renumbered when fewer fresh ids than this
// remain below the largest exact id.
constexpr double fresh_id_margin = 4294967296.0;  // 2^32

Response done() { return Response::Done{}; }

using Row = Task<Result<Response>> (*)(Worker&, Kind&);

// A row not yet bound answers its response's neutral value and sends nothing.
template <class R>
Task<Result<Response>> neutral(Worker&, Kind&) {
  co_return Response(R{});
}

Task<Result<Response>> row_tick(Worker& w, Kind&) {
  Done d = co_await w.tick();
  if (!d) co_return std::unexpected(d.error());
  co_return done();
}
Task<Result<Response>> row_play(Worker& w, Kind&) {
  Done d = co_await w.play(std::nullopt);
  if (!d) co_return std::unexpected(d.error());
  co_return done();
}
Task<Result<Response>> row_play_at(Worker& w, Kind& k) {
  Done d = co_await w.play(std::get<Command::PlayAt>(k).time);
  if (!d) co_return std::unexpected(d.error());
  co_return done();
}
Task<Result<Response>> row_stop(Worker& w, Kind& k) {
  Done d = co_await w.stop(std::get<Command::Stop>(k).notice);
  if (!d) co_return std::unexpected(d.error());
  co_return done();
}
Task<Result<Response>> row_record(Worker& w, Kind&) {
  VORN_CO_CHECK(co_await w.record());
  co_return done();
}
Task<Result<Response>> row_record_targets(Worker& w, Kind& k) {
  auto& c = std::get<Command::RecordTargets>(k);
  VORN_CO_TRY(applied, co_await w.record_targets(c.midi, c.audio));
  co_return Response(Response::Flag{applied});
}
Task<Result<Response>> row_finish(Worker& w, Kind& k) {
  VORN_CO_CHECK(co_await w.finish(std::get<Command::Finish>(k).message));
  co_return done();
}
Task<Result<Response>> row_capture(Worker& w, Kind& k) {
  const auto c = std::get<Command::Capture>(k);
  VORN_CO_CHECK(co_await w.capture(c.on, c.midi, c.velocity, c.at));
  co_return done();
}
Task<Result<Response>> row_arm(Worker& w, Kind& k) {
  VORN_CO_CHECK(co_await w.arm(std::get<Command::Arm>(k).track));
  co_return done();
}
Task<Result<Response>> row_mute(Worker& w, Kind& k) {
  const auto c = std::get<Command::Mute>(k);
  VORN_CO_CHECK(co_await w.mute(c.track, c.on));
  co_return done();
}
Task<Result<Response>> row_solo(Worker& w, Kind& k) {
  const auto c = std::get<Command::Solo>(k);
  VORN_CO_CHECK(co_await w.solo(c.track, c.on));
  co_return done();
}
Task<Result<Response>> row_pass(Worker& w, Kind&) {
  VORN_CO_TRY(notes, co_await w.pass());
  co_return Response(Response::PassNotes{std::move(notes)});
}
Task<Result<Response>> row_set_loop(Worker& w, Kind& k) {
  VORN_CO_CHECK(co_await w.set_loop(std::get<Command::SetLoop>(k).on));
  co_return done();
}
Task<Result<Response>> row_locate(Worker& w, Kind& k) {
  VORN_CO_CHECK(co_await w.locate(std::get<Command::Locate>(k).beat));
  co_return done();
}
Task<Result<Response>> row_set_cycle(Worker& w, Kind& k) {
  const auto c = std::get<Command::SetCycle>(k);
  VORN_CO_TRY(changed, co_await w.set_cycle(c.start, c.end));
  co_return Response(Response::Flag{changed});
}
Task<Result<Response>> row_set_punch(Worker& w, Kind& k) {
  co_return Response(Response::Flag{w.set_punch(std::get<Command::SetPunch>(k).range)});
}
Task<Result<Response>> row_drum(Worker& w, Kind& k) {
  auto& c = std::get<Command::Drum>(k);
  VORN_CO_TRY(value, co_await w.drum(c.edit, c.gesture));
  co_return Response(Response::MaybeNumber{value});
}
Task<Result<Response>> row_drum_fill(Worker& w, Kind& k) {
  VORN_CO_CHECK(co_await w.drum_fill(std::get<Command::DrumFill>(k).on));
  co_return done();
}
Task<Result<Response>> row_snapshot(Worker& w, Kind&) { co_return Response(Response::Snapshot{w.state.use()->snapshot()}); }
Task<Result<Response>> row_load(Worker& w, Kind& k) {
  // load() moves from the document inside the command, so the command can't be run a second time.
  auto& load = std::get<Command::Load>(k);
  VORN_CO_TRY(loaded, co_await w.load(load.document, load.notice));
  co_return Response(Response::Flag{loaded});
}
Task<Result<Response>> row_track_info(Worker& w, Kind&) {
  co_return Response(Response::Tracks{w.state.use()->track_info()});
}
Task<Result<Response>> row_keep_phrase(Worker& w, Kind& k) { co_return co_await w.keep_phrase(std::get<Command::KeepPhrase>(k)); }
Task<Result<Response>> row_query(Worker& w, Kind& k) { co_return co_await w.query(std::get<Command::Query>(k).query); }
Task<Result<Response>> row_dispose(Worker& w, Kind&) {
  Done d = co_await w.dispose();
  if (!d) co_return std::unexpected(d.error());
  co_return done();
}

// Declared ahead because the table names it and its body reads the table.
Task<Result<Response>> row_notes(Worker& w, Kind& k);

template <class K, class V>
struct IndexIn;
template <class K, class... Ts>
struct IndexIn<K, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    // The fold stops at the first match, having counted the types before it: for the second type
    // of a variant, one step gives 1. A type the variant lacks yields the number of types.
    std::size_t i = 0;
    (void)((std::is_same_v<K, Ts> ? false : (++i, true)) && ...);
    return i;
  }();
};

template <class K>
constexpr std::size_t index_of() {
  return IndexIn<K, Kind>::value;
}

struct Entry {
  std::size_t index;
  Row row;
};

template <class K>
constexpr Entry row(Row r) {
  return Entry{index_of<K>(), r};
}

using C = Command;
using R = Response;

// In declaration order; the check below keeps it so.
constexpr std::array<Entry, command_count> table{{
    row<C::Tick>(row_tick),
    row<C::Record>(row_record),
    row<C::RecordTargets>(row_record_targets),
    row<C::Finish>(row_finish),
    row<C::Play>(row_play),
    row<C::PlayAt>(row_play_at),
    row<C::Stop>(row_stop),
    row<C::Undo>(edit_rows::undo),
    row<C::Redo>(edit_rows::redo),
    row<C::Clear>(edit_rows::clear),
    row<C::Capture>(row_capture),
    row<C::Snapshot>(row_snapshot),
    row<C::Load>(row_load),
    row<C::Arm>(row_arm),
    row<C::Mute>(row_mute),
    row<C::Solo>(row_solo),
    row<C::ClearTrack>(edit_rows::clear_track),
    row<C::AddTrack>(edit_rows::add_track),
    row<C::RemoveTrack>(edit_rows::remove_track),
    row<C::RenameTrack>(edit_rows::rename_track),
    row<C::RemoveTrackAt>(edit_rows::remove_track_at),
    row<C::Notes>(row_notes),
    row<C::Pass>(row_pass),
    row<C::Regions>(edit_rows::regions),
    row<C::Takes>(edit_rows::takes),
    row<C::ChooseTake>(edit_rows::choose_take),
    row<C::SetInstrument>(edit_rows::set_instrument),
    row<C::TrackInfo>(row_track_info),
    row<C::SetLoop>(row_set_loop),
    row<C::Quantize>(edit_rows::quantize),
    row<C::SetLength>(edit_rows::set_length),
    row<C::Locate>(row_locate),
    row<C::EditNote>(edit_rows::edit_note),
    row<C::EditNotes>(edit_rows::edit_notes),
    row<C::DeleteNote>(edit_rows::delete_note),
    row<C::DeleteNotes>(edit_rows::delete_notes),
    row<C::AddNote>(edit_rows::add_note),
    row<C::BatchBegin>(edit_rows::batch_begin),
    row<C::BatchEnd>(edit_rows::batch_end),
    row<C::SetCycle>(row_set_cycle),
    row<C::RegionMove>(edit_rows::region_move),
    row<C::RegionDelete>(edit_rows::region_delete),
    row<C::RegionDuplicate>(edit_rows::region_duplicate),
    row<C::RegionSplit>(edit_rows::region_split),
    row<C::RegionLoop>(edit_rows::region_loop),
    row<C::RegionTrim>(edit_rows::region_trim),
    row<C::DeleteTake>(edit_rows::delete_take),
    row<C::SetKind>(edit_rows::set_kind),
    row<C::SetPunch>(row_set_punch),
    row<C::SetSound>(edit_rows::set_sound),
    row<C::KeepPhrase>(row_keep_phrase),
    row<C::RegionsCopy>(edit_rows::regions_copy),
    row<C::RegionsPaste>(edit_rows::regions_paste),
    row<C::Drum>(row_drum),
    row<C::DrumFill>(row_drum_fill),
    row<C::Rack>(edit_rows::rack),
    row<C::Volume>(edit_rows::volume),
    row<C::Query>(row_query),
    row<C::Dispose>(row_dispose),
}};

// Rows are picked by the variant's index, so two swapped lines would run the wrong command without
// an error. A row left out also fails the check: the table's last entry would then be zeroed, and
// its index 0 would not match its place.
constexpr bool in_order() {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].index != i) return false;
  return true;
}
static_assert(in_order(), "the dispatch table follows the command order");

// The notes of a running pass come from the Pass row, so that listing
// follows whatever binds it.
Task<Result<Response>> row_notes(Worker& w, Kind& k) {
  const auto& c = std::get<Command::Notes>(k);
  Response::Notes listed = w.notes(c.all);
  bool captured = false;
  {
    auto s = w.state.use();
    // Input still open counts as captured, so a pass with no finished note yet is listed too.
    captured = s->has_pass() && (!s->pass_notes.empty() || !s->inputs.empty());
  }
  if (c.pass && captured) {
    Kind pass = Command::Pass{};
    VORN_CO_TRY(live, co_await table[index_of<C::Pass>()].row(w, pass));
    if (auto* p = std::get_if<Response::PassNotes>(&live.kind)) {
      listed.notes.insert(listed.notes.end(), p->notes.begin(), p->notes.end());
      // A listing that holds notes of a running pass is marked incomplete, as more may follow.
      listed.complete = false;
    }
  }
  co_return Response(std::move(listed));
}

std::string recall_label() { return "recall"; }
std::string regions_kind() { return "vorn-regions"; }

// Zero when there are no notes, which makes the first fresh id 1.
double largest_id(const std::vector<lf::Layer>& layers) {
  double m = 0;
  for (const lf::Layer& l : layers)
    for (const lf::LoopNote& n : l.notes) m = std::max(m, n.id);
  return m;
}

// Fresh note ids and take groups from 1 when the stored ones leave too few
// exact ids above them.
void number_ids(State& s) {
  const double top = largest_id(s.layers);
  // Ids are doubles that count up by one, which works only while whole numbers are exact. Room for
  // 2^32 more is therefore kept below the limit, and when it is gone the stored ids are numbered
  // anew. That breaks a match with ids kept elsewhere; load() clears undo and redo in the same
  // block.
  if (lf::max_id - top < fresh_id_margin) {
    double next = 1;
    for (lf::Layer& l : s.layers)
      for (lf::LoopNote& n : l.notes) n.id = next++;
    s.next_note = next;
  } else {
    s.next_note = std::max(top + 1, 1.0);
  }
  // Starting from the present counter keeps it from going back when the loaded groups are small.
  double group = s.next_group;
  for (const lf::Layer& l : s.layers)
    if (l.group) group = std::max(group, *l.group + 1);
  if (lf::max_id - group < fresh_id_margin) {
    std::vector<std::pair<double, double>> renamed;
    double next = 1;
    for (lf::Layer& l : s.layers) {
      // Group 0 stands for no group, as in commit(), and keeps its value.
      if (!l.group || *l.group == 0) continue;
      // Layers that shared a group must still share one: old groups in the order G, G, H become 1,
      // 1, 2, and the counter goes on from 3.
      auto it = std::find_if(renamed.begin(), renamed.end(), [&](const auto& p) { return p.first == *l.group; });
      if (it == renamed.end()) {
        renamed.emplace_back(*l.group, next++);
        it = renamed.end() - 1;
      }
      l.group = it->second;
    }
    group = next;
  }
  s.next_group = group;
  VORN_INVARIANT(s.next_note <= lf::max_id && s.next_group <= lf::max_id, "an id counter ran past the exact ids");
}

}  // namespace

// ---- Dispatch -------------------------------------------------------------

Task<Result<Response>> dispatch(Worker worker, Command command) {
  // Disposing twice succeeds; other commands on a disposed looper fail before their row runs.
  if (worker.state.use()->disposed) {
    if (std::holds_alternative<Command::Dispose>(command.kind)) co_return done();
    co_return std::unexpected(HostError::disposed());
  }
  // The worker and the command are parameters by value, so they live in this coroutine's frame and
  // the references handed to the row stay valid across its suspensions.
  const Row r = table[command.kind.index()].row;
  co_return co_await r(worker, command.kind);
}

Task<Result<Response>> Worker::keep_phrase(Command::KeepPhrase& command) {
  VORN_CO_TRY(b, co_await bar());
  // The region goes through the paste path as a clip of one, with the bar length fetched first
  // because paste_complete() takes it as an argument.
  RegionClip clip{regions_kind(), 2, {command.region}};
  const std::string label = recall_label();
  const std::optional<InstrumentId> instrument = command.instrument;
  VORN_CO_TRY(pasted, co_await paste_complete(clip, command.track, instrument, label, command.at, b));
  co_return Response(Response::Pasted{std::move(pasted)});
}

// ---- Queries --------------------------------------------------------------

Task<Result<Response>> Worker::query(const Query& q) {
  using K = Query::Kind;
  // Position and Beat have to await, so they are answered before state is taken for the switch,
  // which runs to its return without suspending.
  if (q.kind == K::Position) {
    VORN_CO_TRY(p, co_await position());
    co_return Response(Response::Number{p});
  }
  if (q.kind == K::Beat) {
    {
      auto s = state.use();
      // No beat is given without a timer, while waiting() holds, or when the loop is empty and not
      // being recorded.
      if (!s->timer || (s->length == 0 && s->transport.tag != T::Recording) || s->waiting())
        co_return Response(Response::MaybeNumber{});
    }
    VORN_CO_TRY(b, co_await live_beat());
    co_return Response(Response::MaybeNumber{b});
  }
  auto s = state.use();
  // When slot() gives no track, the track queries answer false, 0 or no instrument instead of
  // indexing the lists.
  const std::optional<std::size_t> track = slot(q.number, s->track_count);
  const bool pass = s->has_pass();
  switch (q.kind) {
    case K::Cycle:
      if (s->cycle) co_return Response(Response::Range{s->cycle->first, s->cycle->second});
      co_return Response(Response::Range{0, s->length});
    case K::Muted: co_return Response(Response::Flag{track && s->muted[*track]});
    case K::Soloed: co_return Response(Response::Flag{track && s->soloed[*track]});
    case K::Quantized: co_return Response(Response::Number{track ? s->quantize[*track] : 0.0});
    case K::Instrument:
      co_return Response(Response::Instrument{track ? s->instruments[*track] : std::nullopt});
    // A running pass or a stored layer is enough for undo even with an empty undo list, while redo
    // is refused during a pass.
    case K::CanUndo: co_return Response(Response::Flag{pass || !s->undo.empty() || !s->layers.empty()});
    case K::CanRedo: co_return Response(Response::Flag{!s->redo.empty() && !pass});
    case K::Loop: co_return Response(Response::Flag{s->looping});
    case K::State: co_return Response(Response::Mode{s->mode()});
    case K::Tracks: co_return Response(Response::Number{static_cast<double>(s->track_count)});
    case K::TracksInUse: co_return Response(Response::Number{static_cast<double>(s->tracks_in_use())});
    case K::LayerCount: co_return Response(Response::Number{static_cast<double>(s->layers.size())});
    case K::Length: co_return Response(Response::Number{s->length});
    case K::Armed: co_return Response(Response::Number{static_cast<double>(s->armed)});
    case K::CountIn:
      co_return Response(Response::Flag{s->counting_in()});
    case K::Punch: co_return Response(Response::Punch{s->punch});
    case K::WithAudio:
      co_return Response(Response::MaybeNumber{s->second_target ? std::optional<double>(static_cast<double>(*s->second_target))
                                                                 : std::nullopt});
    case K::Phase: co_return Response(Response::Phase{s->published_phase()});
    case K::Playable: co_return Response(Response::Flag{s->playable()});
    case K::AudioTake:
      co_return Response(Response::Take{pass ? s->transport.pass->audio_take : std::nullopt});
    case K::Drums: co_return Response(Response::Drums{s->drums});
    case K::Sound: co_return Response(Response::Sound{s->sound});
    case K::Position:
    case K::Beat: break;
  }
  co_return Response(Response::Done{});
}

// ---- Load and dispose -----------------------------------------------------

Task<Result<bool>> Worker::load(Document& document, const std::string& notice) {
  std::size_t tracks = 0;
  bool flexible = false;
  {
    auto s = state.use();
    tracks = s->track_count;
    flexible = s->settings.audio || s->growing_tracks;
  }
  // Validation comes before the first change, so a refused document leaves the song, the timer and
  // the playhead as they were.
  std::optional<Document> accepted = validate_document(std::move(document), tracks, flexible);
  if (!accepted) co_return false;
  VORN_CO_TRY(b, co_await bar());
  accepted->settle_loop_ends(b);
  // What is still running belongs to the old song, so the audio, the timer and release() are dealt
  // with before the layers are swapped.
  VORN_CO_CHECK(co_await end_audio());
  VORN_CO_CHECK(co_await cancel_timer());
  VORN_CO_CHECK(co_await release());
  bool no_layers = false;
  {
    auto s = state.use();
    Document& d = *accepted;
    const std::optional<lf::SongSound> doc_sound = d.sound.copy();
    // Worked out before kinds and layers are moved out of the document below; a stored track count
    // wins over the inferred one.
    const std::size_t in_use = d.tracks ? *d.tracks : lf::inferred_tracks(d.kinds, d.layers, doc_sound);
    if (s->has_pass()) {
      s->pass_notes.clear();
      s->inputs.clear();
    }
    s->launch = Launch::None;
    s->rate_trim = 0;
    s->transport = Transport::paused();
    s->layers = std::move(d.layers);
    s->muted = std::move(d.muted);
    s->soloed = std::move(d.soloed);
    s->quantize = std::move(d.quantize);
    s->instruments = std::move(d.instruments);
    // A document may hold fewer tracks than the looper; the missing ones get neutral values so
    // that the lists stay indexable by track.
    s->muted.resize(tracks, false);
    s->soloed.resize(tracks, false);
    s->quantize.resize(tracks, 0.0);
    s->instruments.resize(tracks);
    s->names = std::move(d.names);
    s->names.resize(tracks);
    s->racks = d.racks ? *d.racks.take() : lf::SongRacks{};
    s->racks.tracks.resize(tracks);
    s->sound = d.sound.take();
    s->drums = d.drums.take();
    s->drum_switch.step(DrumSwitch::Event::Stop);
    s->recorded_hits.clear();
    s->drum_mark.reset();
    // Kinds are taken over only when there is one for each track; otherwise all tracks become
    // Midi.
    if (d.kinds.size() == tracks)
      s->kinds = std::move(d.kinds);
    else
      s->kinds.assign(tracks, lf::TrackKind::Midi);
    if (s->growing_tracks) {
      s->use_tracks(in_use);
      // Taken out of state, passed to trim_controls() after use_tracks() has run, and put back
      // only if it is not empty.
      std::optional<lf::SongSound> sound = std::move(s->sound);
      s->sound.reset();
      if (sound) {
        s->trim_controls(*sound);
        if (!sound->is_empty()) s->sound = std::move(sound);
      }
    }
    s->length = d.length;
    s->end_set = d.end_set;
    s->cycle = d.cycle;
    // The armed track stays armed across a load unless the new song has no such track, in which
    // case the first is armed.
    if (s->armed >= s->kinds.size()) s->armed = 0;
    if (s->second_target) {
      const std::size_t t = *s->second_target;
      // A second target survives only on an Audio track beside a different, armed Midi track, with
      // audio enabled. The check follows the reset of armed because it reads the result.
      const bool keep = s->settings.audio && t != s->armed && t < s->kinds.size() &&
                        s->kinds[t] == lf::TrackKind::Audio && s->kinds[s->armed] == lf::TrackKind::Midi;
      if (!keep) s->second_target.reset();
    }
    s->backfill_spans(b);
    s->rebuild();
    number_ids(*s);
    // Steps from the old song would put its layers back.
    s->undo.clear();
    s->redo.clear();
    s->position = 0;
    s->last_sixteenth = -1;
    no_layers = s->layers.empty();
  }
  if (no_layers) VORN_CO_CHECK(co_await fit_drums());
  VORN_CO_CHECK(co_await publish(notice));
  VORN_CO_CHECK(co_await changed_notice());
  co_return true;
}

// Each step is tried even if an earlier one failed, so one refused effect doesn't keep the rest
// from being sent; the first error is kept and returned at the end.
Task<Done> Worker::dispose() {
  std::optional<HostError> first;
  const auto keep = [&](const Done& d) {
    if (!d && !first) first = d.error();
  };
  std::optional<std::uint32_t> timer;
  {
    auto s = state.use();
    // Set before the first co_await, so commands begun from here on are refused; this operation
    // itself carries on because it was made with disposing set.
    s->disposed = true;
    timer = s->timer;
    s->timer.reset();
  }
  if (timer) {
    Effect e = Effect::CancelTimer{*timer};
    keep(co_await unit(e));
  }
  auto clock_now = co_await clock();
  double now = 0;
  if (clock_now) {
    now = *clock_now;
  } else {
    if (!first) first = clock_now.error();
    // Without a clock the last tick's time serves as now.
    now = state.use()->tick_time;
  }
  bool ahead = false;
  std::vector<double> voices;
  {
    auto s = state.use();
    const Schedule& sc = s->schedule;
    // Cancel is sent only if something is scheduled past now: at time 10, hits filled up to 10.2
    // need it, while hits up to 9.9 with nothing pending and no later click don't.
    ahead = !sc.pending.empty() || sc.last_click > now || sc.hits_until > now;
    const auto add = [&](double v) {
      // A key both held and sounding gets a single off.
      if (std::none_of(voices.begin(), voices.end(), [&](double x) { return same_key(x, v); })) voices.push_back(v);
    };
    for (const auto& e : sc.held.use()->entries) add(e.key);
    for (const auto& p : sc.sounding) add(p.first);
  }
  if (ahead) {
    Effect e = Effect::Cancel{now};
    keep(co_await unit(e));
  }
  for (const double v : voices) keep(co_await off(std::nullopt, v));
  {
    auto s = state.use();
    s->schedule.held.use()->clear();
    s->schedule.sounding.clear();
    s->schedule.pending.clear();
    s->pass_notes.clear();
    s->inputs.clear();
  }
  if (first) co_return std::unexpected(*first);
  co_return Done{};
}

// ---- Operation ------------------------------------------------------------

Outcome Operation::advance(std::optional<Answer> answer) {
  // After its last outcome an operation answers Waiting to further calls.
  if (done_) return Outcome{Outcome::Waiting{}};
  // The body isn't resumed once another operation has disposed the looper. An answer that just
  // delivered a timer id needs one more step: the body has not yet seen that id, so its cancel
  // goes out first and the next call reports the failure.
  if (state_.use()->disposed && !disposing_) {
    if (!timer_refused_ && answer && answer->has_value()) {
      if (const auto* t = std::get_if<Reply::Timer>(&(*answer)->kind); t && t->id) {
        timer_refused_ = true;
        return Outcome{Effect(Effect::CancelTimer{*t->id})};
      }
    }
    done_ = true;
    return Outcome{Outcome::Failed{HostError::disposed()}};
  }
  // Every tick asks several questions: the effect moves once, from its
  // step into the outcome.
  if (Effect* const e = body_.run(std::move(answer))) return Outcome{std::move(*e)};
  // A null effect from run() means the body has either returned or has nothing to ask yet.
  if (body_.completed()) {
    done_ = true;
    Result<Response> r = body_.take();
    if (r) return Outcome{Outcome::Finished{std::move(*r)}};
    return Outcome{Outcome::Failed{r.error()}};
  }
  return Outcome{Outcome::Waiting{}};
}

// ---- Looper ---------------------------------------------------------------

Looper Looper::create(Settings& settings) {
  // Written into the caller's settings too, as they are passed by reference.
  if (settings.tracks == 0) settings.tracks = 6;
  return Looper(operation::Shared<State>::make(settings));
}

Looper Looper::with_live_mixer(Looper looper) {
  looper.state_.use()->live_mixer = true;
  return looper;
}

Operation Looper::begin_at(Command command, std::optional<double> at) const {
  if (at && !std::isfinite(*at)) at.reset();
  const bool disposing = std::holds_alternative<Command::Dispose>(command.kind);
  operation::Shared<State> state = state_;
  // The lambda captures locals by reference, so Body must call it before begin_at() returns; the
  // coroutine then owns its own worker and command.
  return Operation(Operation::Body([&](const operation::Shared<Mailbox>& mailbox) {
                     return dispatch(Worker{at, state, mailbox}, std::move(command));
                   }),
                   state_, disposing);
}

namespace {
// A plain function with value parameters, so the worker and step live in the coroutine frame; like
// dispatch(), it fails on a disposed looper.
Task<Result<Response>> run_step(Worker worker, StepFn step) {
  if (worker.state.use()->disposed) co_return std::unexpected(HostError::disposed());
  co_return co_await step(worker);
}
}  // namespace

Operation Looper::begin_step(StepFn step, std::optional<double> at) const {
  if (at && !std::isfinite(*at)) at.reset();
  operation::Shared<State> state = state_;
  return Operation(Operation::Body([&](const operation::Shared<Mailbox>& mailbox) {
                     return run_step(Worker{at, state, mailbox}, step);
                   }),
                   state_, false);
}

std::optional<double> Looper::pending_launch() const {
  auto s = state_.use();
  if (s->launch == Launch::None) return std::nullopt;
  return s->launch_time;
}

MixerMutes Looper::mixer_mutes() const {
  MixerMutes out{};
  auto s = state_.use();
  if (!s->live_mixer) return out;
  const bool track_solo = std::find(s->soloed.begin(), s->soloed.end(), true) != s->soloed.end();
  // Entries 0 to 5 are tracks and 6 is the drums. With one track soloed the other tracks and the
  // drums go silent; with only the drums soloed the tracks do. An explicit mute wins over a solo.
  const bool any_solo = track_solo || (s->drums && s->drums->strip.solo);
  for (std::size_t i = 0; i < std::min<std::size_t>(s->track_count, 6); ++i) {
    out[i] = s->muted[i];
    if (!out[i] && any_solo) out[i] = !s->soloed[i];
  }
  if (s->drums) out[6] = s->drums->strip.mute || (track_solo && !s->drums->strip.solo);
  return out;
}

namespace {
// Counts on from the last known point: at tempo 120 with no trim and position 4 at second 10,
// second 10.5 gives 120 * 0.5 / 60 + 4 = 5. While a launch is pending, its time and beat are the
// point instead. An earlier time gives a smaller beat, even a negative one.
double beat_at(const State& s, double time, double tempo) {
  const bool launch = s.launch != Launch::None;
  const double anchor_time = launch ? s.launch_time : s.tick_time;
  const double anchor_beat = launch ? s.launch_beat : s.position;
  return (tempo + s.rate_trim) * (time - anchor_time) / 60 + anchor_beat;
}
}  // namespace

std::optional<double> Looper::playing_beat_at(double time, double tempo) const {
  auto s = state_.use();
  if (s->transport.tag != T::Playing || !s->timer) return std::nullopt;
  // A time before a pending launch has no beat.
  if (s->launch != Launch::None && time < s->launch_time) return std::nullopt;
  const double f = beat_at(*s, time, tempo);
  // Unlooped, the beat is held between 0 and the length.
  if (!s->looping || s->length <= 0) return std::min(s->length, std::max(f, 0.0));
  return s->wrap(f);
}

std::optional<double> Looper::unwrapped_beat_at(double time, double tempo) const {
  auto s = state_.use();
  // Unlike playing_beat_at(), a time before the launch is answered, and the beat may lie below 0
  // or past the length.
  if (s->transport.tag != T::Playing || !std::isfinite(time) || !s->timer) return std::nullopt;
  return beat_at(*s, time, tempo);
}

void Looper::trim_playback_rate(double now, double tempo, double phase) const {
  auto s = state_.use();
  if (s->transport.tag != T::Playing || !s->timer || s->launch != Launch::None) return;
  // A negative or NaN tempo allows no trim at all.
  const double limit = (tempo >= 0) ? 0.01 * tempo : 0.0;
  // The trim moves in steps of 0.01 and stops at 1% of the tempo: at 120, a phase of 0.01 gives
  // 0.3, while 0.05 would give 1.5 and is held to 1.2.
  double next = std::isfinite(phase) ? 0.01 * std::round(phase * 3000) : 0.0;
  next = std::clamp(next, -limit, limit);
  if (next == s->rate_trim) return;
  const double dt = now - s->tick_time;
  // Position is first brought up to now at the old rate, or the time since the tick would be
  // counted at the new one: 0.25 seconds at 120 move it 0.5 beats. A gap over half a second or a
  // time before the tick leaves the anchor alone.
  if (dt >= 0 && dt <= 0.5) {
    s->position = (tempo + s->rate_trim) * dt / 60 + s->position;
    s->tick_time = now;
  }
  s->rate_trim = next;
}

std::optional<VolumeClock> Looper::volume_clock(std::uint32_t rate, bool live, double tempo) const {
  auto s = state_.use();
  const bool running = s->timer && !s->waiting();
  if (running) {
    const double c = tempo + s->rate_trim;
    const bool launch = s->launch != Launch::None;
    const double anchor_time = launch ? s->launch_time : s->tick_time;
    const double anchor_beat = launch ? s->launch_beat : s->position;
    VolumeClock v;
    // The frame where beat 0 would fall: beat 4 at second 10 and tempo 120 puts it at second 8,
    // frame 384000 at 48000 frames a second. Each frame then adds 120 / (48000 * 60) beats.
    v.frame0 = vorn_base::to_i64(std::round((anchor_time - 60 * anchor_beat / c) * rate));
    v.per_frame = c / (rate * 60.0);
    if (s->looping) {
      v.base = s->cycle ? s->cycle->first : 0.0;
      v.span = s->cycle ? s->cycle->second - s->cycle->first : s->length;
    }
    return v;
  }
  if (!live || !s->live_mixer) {
    VolumeClock v;
    const double p = std::max(s->position, 0.0);
    // Stopped, the clock has just the playhead as its base, wrapped when looping and at most the
    // length.
    v.base = std::min(s->looping && s->length != 0 ? s->wrap(p) : p, s->length);
    return v;
  }
  // Live and stopped with a live mixer, there is no clock to give.
  return std::nullopt;
}

}  // namespace vorn_core::looper
