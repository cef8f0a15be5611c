/*
 * Handles the Recall actions and plays a reviewed phrase back through the player's notes on the
 * bus. Opening freezes the recent strikes into a review under a new token, and the actions that
 * work on a review must carry that token. Listening only sets up an audition; the pump then sends
 * its due events from call to call and ends it when the events run out or the sound changes.
 * Keeping first checks that song, tempo, sound and target track are still those of the review,
 * then passes the phrase to the looper. Actions that replace, use or drop the review stop the
 * audition first, so its notes are released.
 */
#include "native-audio/src/control/recall_host.h"

#include <string>
#include <utility>
#include <variant>

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace bus = vorn_core::note_bus;
namespace lp = vorn_core::looper;
namespace rc = vorn_core::recall;
using recall_host::Done;
using recall_host::RecallResult;

namespace {

bool capturing(const std::optional<loop_host::LoopHost>& loop) {
  if (!loop || !loop->publication || !loop->document || !*loop->document) return false;
  // The test relies on the order of the phase values: each one declared after Playing counts as
  // capturing. Without a loop, a publication or an open document the answer is no.
  return loop->publication->phase > lp::Phase::Playing;
}

}  // namespace

// Without a loop snapshot the quantize values stay zero, and without a loop the list of track
// instruments stays empty. Open and Keep both call this, so they compare targets worked out by the
// same rule.
std::optional<std::uint64_t> Host::destination(const lp::Publication& publication,
                                               const instrument_host::Choice& choice) const {
  std::array<double, 6> quantize{};
  std::vector<std::optional<std::string>> ids;
  if (loop_) {
    if (loop_->snapshot) quantize = loop_->snapshot->quantize;
    ids.assign(loop_->instrument_ids->begin(), loop_->instrument_ids->end());
  }
  return rc::destination(publication, quantize, ids, choice.id());
}

// Open and Forget are handled first because they need no existing review. The other actions go
// through the token check, then the audition is stopped, and only then is the action itself
// carried out.
Result<RecallResult> Host::recall(const rc::RecallAction& action) {
  if (!interactive_ || stopped()) return std::unexpected(std::string(recall_host::closed));
  if (std::holds_alternative<rc::RecallAction::Open>(action.kind)) {
    // This comes before anything is stopped or reset, so an Open refused during recording leaves
    // the current review and audition as they were.
    if (capturing(loop_)) return std::unexpected(std::string("Finish recording before opening Recall."));
    if (auto stopped_audition = stop_recall(); !stopped_audition) return std::unexpected(std::move(stopped_audition.error()));
    recall_.review.reset();
    // The review records the song as it stands, live sound edits included.
    if (auto written = flush_sound_document(); !written) return std::unexpected(std::move(written.error()));
    if (auto settled = settle_selection(); !settled) return std::unexpected(std::move(settled.error()));
    if (!loop_ || !loop_->publication || !loop_->document || !*loop_->document)
      return std::unexpected(std::string("No open song."));
    const instrument_host::Choice choice = instruments_.player;
    const double at = now();
    std::vector<rc::Strike> strikes = recall_memory_.freeze(at);
    // Each Open takes a new number, so an action still carrying the token of an earlier review is
    // refused below. The number is used up even when creating the review fails.
    ++recall_.token;
    // The snapshot's revision is preferred because Keep later compares the review against the
    // snapshot.
    const std::uint64_t revision = loop_->snapshot ? loop_->snapshot->revision : loop_->revision;
    VORN_TRY(review, recall_host::Review::create(std::move(strikes), choice, choice_name(choice), recall_.token,
                                                 destination(*loop_->publication, choice), loop_->tempo, revision));
    recall_.review = std::move(review);
    return RecallResult{recall_.review->view()};
  }
  if (std::holds_alternative<rc::RecallAction::Forget>(action.kind)) {
    if (auto stopped_audition = stop_recall(); !stopped_audition) return std::unexpected(std::move(stopped_audition.error()));
    recall_.review.reset();
    recall_memory_.clear();
    return RecallResult{Done{}};
  }
  const std::uint32_t token = std::visit(
      [](const auto& a) -> std::uint32_t {
        // Actions without a token yield 0.
        if constexpr (requires { a.token; }) return a.token;
        else return 0;
      },
      action.kind);
  const bool lenient = std::holds_alternative<rc::RecallAction::Stop>(action.kind) ||
                       std::holds_alternative<rc::RecallAction::Close>(action.kind);
  // A stale Stop or Close is answered as done, since the review it meant is already gone. With
  // review 5 open, Stop for token 4 succeeds and leaves the audition of 5 playing, while Select
  // for token 4 gets an error.
  if (!recall_.review || recall_.review->view().token != token) {
    if (lenient) return RecallResult{Done{}};
    return std::unexpected(std::string(recall_host::changed));
  }
  // From here on the token matches, so this one call serves the remaining actions: Listen starts
  // afresh, Select ends playback of the old range, and Stop has nothing left to do further down.
  if (auto stopped_audition = stop_recall(); !stopped_audition) return std::unexpected(std::move(stopped_audition.error()));
  if (std::holds_alternative<rc::RecallAction::Close>(action.kind)) {
    recall_.review.reset();
    return RecallResult{Done{}};
  }
  if (capturing(loop_)) return std::unexpected(std::string("Finish recording first."));
  recall_host::Review& review = *recall_.review;
  if (const auto* select = std::get_if<rc::RecallAction::Select>(&action.kind)) {
    if (auto selected = review.select(select->range); !selected) return std::unexpected(std::move(selected.error()));
    return RecallResult{review.view()};
  }
  if (std::holds_alternative<rc::RecallAction::Listen>(action.kind)) {
    if (!plays_choice(review.choice())) return std::unexpected(std::string(recall_host::changed));
    const rc::Preview preview = review.preview(now());
    // The cursor starts at the first event, and the preview's start becomes the offset that the
    // pump adds to each event's time.
    recall_.audition = recall_host::Audition{preview.sounding, preview.events, 0, preview.started};
    if (auto prepared = prepare_live_audition(); !prepared) return std::unexpected(std::move(prepared.error()));
    return RecallResult{Done{}};
  }
  if (std::holds_alternative<rc::RecallAction::Stop>(action.kind)) return RecallResult{Done{}};
  // The review stays open after this, so the same phrase can still be kept or given another range.
  if (std::holds_alternative<rc::RecallAction::Midi>(action.kind))
    return RecallResult{recall_host::Midi{review.view().instrument, review.phrase(), review.bpm()}};

  // Keep.
  if (!review.view().track) return std::unexpected(std::string("No empty MIDI track. Save the phrase as MIDI instead."));
  const std::size_t track = static_cast<std::size_t>(*review.view().track);
  lp::Command keep = lp::Command::KeepPhrase{review.region(), track, 0.0, lp::instrument_id(review.choice().id())};
  // A sound edit since the review opened is written first, and then counts
  // as a change of the song.
  if (auto written = flush_sound_document(); !written) return std::unexpected(std::move(written.error()));
  // Each part guards something the review was built on: the revision, the tempo, the player's
  // sound and the target track. The track is worked out again, so one that is no longer the
  // offered target stops the keep instead of receiving the phrase.
  const bool unchanged = loop_ && loop_->publication && loop_->document && *loop_->document && loop_->snapshot &&
                         loop_->snapshot->revision == review.looper() && loop_->tempo == review.bpm() &&
                         plays_choice(review.choice()) &&
                         destination(*loop_->publication, review.choice()) == review.view().track;
  if (!unchanged) return std::unexpected(std::string(recall_host::changed));
  VORN_TRY(kept, loop_command(std::move(keep)));
  // A paste without indexes means the phrase was not placed. The review stays open in that case,
  // so a shorter range can be selected and tried.
  const auto* pasted = std::get_if<lp::Response::Pasted>(&kept.response.kind);
  if (!pasted || !pasted->indexes)
    return std::unexpected(std::string("This phrase does not fit. Try a shorter range or save MIDI."));
  // The view is taken before the reset, which destroys the review and leaves the reference to it
  // dangling.
  RecallResult view{recall_.review->view()};
  recall_.review.reset();
  return view;
}

// One call sends at most a fixed number of events and leaves the rest to the next. With 100 events
// due and a limit of 64, the first call sends 64 and the second 36.
Result<> Host::pump_recall() {
  if (!recall_.audition) return {};
  // The phrase was reviewed for one sound, so the audition ends once the player has another or the
  // review is gone.
  if (!recall_.review || !(instruments_.player == recall_.review->choice())) return stop_recall();
  const double at = now();
  for (std::size_t played = 0; played < recall_host::events_per_tick; ++played) {
    recall_host::Audition& audition = *recall_.audition;
    if (audition.cursor >= audition.events.size()) return stop_recall();
    const rc::Preview::Event& e = audition.events[audition.cursor];
    // Event times count from the audition's start: an event at 0.5 with offset 12.0 waits until
    // the clock reads 12.5. Returning at the first future event requires the events to be in time
    // order.
    if (e.time + audition.offset > at) return {};
    // When no voice is free the whole audition ends, which also releases the notes already held.
    if (e.on && !voice_capacity_available()) return stop_recall();
    // Cursor and held notes are updated before the event is sent. A failed send is therefore not
    // repeated, and a press that failed still gets a release when the audition stops. The pitch
    // indexes a table of 128 entries, so it must lie below 128.
    ++audition.cursor;
    audition.sounding[e.pitch] = e.on;
    const double pitch = static_cast<double>(e.pitch);
    Result<> sent = e.on ? bus_command(bus::PressNote{std::nullopt, std::nullopt, std::nullopt, bus::Owner::player(),
                                                      pitch, static_cast<double>(e.velocity)})
                         : bus_command(bus::ReleaseNote{std::nullopt, bus::Owner::player(), pitch});
    if (!sent) return sent;
  }
  return {};
}

Result<> Host::stop_recall() {
  if (!recall_.audition) return {};
  // The audition is moved out and cleared before any release is sent, so from then on the host
  // counts as having none, even if a release fails.
  const recall_host::Audition audition = std::move(*recall_.audition);
  recall_.audition.reset();
  // Every sounding note is released even when one release fails: a note
  // left out would hang with nothing left to end it.
  Result<> first;
  for (std::size_t pitch = 0; pitch < audition.sounding.size(); ++pitch) {
    if (!audition.sounding[pitch]) continue;
    auto released = bus_command(bus::ReleaseNote{std::nullopt, bus::Owner::player(), static_cast<double>(pitch)});
    // The result still reads as success until an error is stored, so only the first failure is
    // kept and returned.
    if (!released && first) first = std::move(released);
  }
  return first;
}

Result<> Host::interrupt_recall() {
  // If stopping fails, the review and the memory are left as they are.
  if (auto stopped_audition = stop_recall(); !stopped_audition) return stopped_audition;
  recall_.review.reset();
  recall_memory_.release();
  return {};
}

}  // namespace vorn_native_audio::control
