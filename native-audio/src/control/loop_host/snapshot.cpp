// The host's view of the looper, rebuilt after every command that may have
// changed it. The expensive parts (document, notes, takes, instruments) are
// asked for only after the looper announced a change; everything else is a
// handful of cheap questions.
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace lp = vorn_core::looper;
using loop_host::tracks;

namespace {

// One question's answer of the expected kind, or `wrong` when it came in
// another; the looper's own failure as it is.
template <class K>
Result<K> answer_of(Result<lp::Response> answered, const char* wrong) {
  // The looper's own error is passed on first; `wrong` is used only for an answer that arrived as
  // another kind.
  if (!answered) return std::unexpected(std::move(answered.error()));
  if (auto* k = std::get_if<K>(&answered->kind)) return std::move(*k);
  return std::unexpected(std::string(wrong));
}

lp::Command query(lp::Query::Kind kind, double number = 0) { return lp::Command::Query{lp::Query{kind, number}}; }

// Relies on the declaration order of the phases: each one declared after Playing counts as
// recording. Reordering that enum, or appending a phase to it, changes what this returns.
bool recording_phase(lp::Phase phase) {
  return static_cast<std::uint8_t>(phase) > static_cast<std::uint8_t>(lp::Phase::Playing);
}

}  // namespace

// Without a publication, or once disposed, this succeeds and leaves the snapshot as it was. The
// snapshot is replaced only after every question is answered, so a failure on the way keeps the
// previous one readable.
Result<> Host::refresh_loop() {
  if (!loop_) return std::unexpected(std::string("No native looper."));
  if (!loop_->publication) return {};
  // A copy, so the phase tested below and the publication stored in the snapshot are the same one
  // throughout the refresh.
  const lp::Publication publication = *loop_->publication;
  if (loop_->disposed) return {};

  // A changed document may carry other instruments, so either flag asks again. The answers gather
  // in local arrays and replace the shared ones together; if one track fails, the old arrays and
  // the flags stay, and the next refresh retries.
  if (loop_->changed || loop_->instruments_changed) {
    loop_host::TrackInstruments instruments;
    loop_host::TrackInstrumentIds ids;
    for (std::size_t t = 0; t < tracks; ++t) {
      VORN_TRY(asked, answer_of<lp::Response::Instrument>(run_loop(query(lp::Query::Kind::Instrument, static_cast<double>(t))),
                                                          "Looper did not return its instrument assignment."));
      // A track without an assignment keeps none in both arrays.
      if (!asked.id) continue;
      if (!loop_host::valid_utf16(*asked.id)) return std::unexpected(std::string("Invalid instrument identifier."));
      std::string id = lp::instrument_text(*asked.id);
      const auto choice = instrument_host::Choice::from_id(id);
      if (!choice) return std::unexpected("Unsupported native instrument " + id + ".");
      // An instrument that is not built in is entered as Glass here. Its real id stands in `ids`,
      // so a reader who must tell the two apart has to look there.
      instruments[t] = choice->builtin() ? *choice->builtin() : vorn_dsp::instrument::Instrument::Glass;
      ids[t] = std::move(id);
    }
    loop_->instruments = std::make_shared<const loop_host::TrackInstruments>(instruments);
    loop_->instrument_ids = std::make_shared<const loop_host::TrackInstrumentIds>(std::move(ids));
    loop_->instruments_changed = false;
  }

  if (loop_->changed) {
    VORN_TRY(document,
             answer_of<lp::Response::Snapshot>(run_loop(lp::Command::Snapshot{}), "Native looper did not return its document."));
    VORN_TRY(notes, answer_of<lp::Response::Notes>(run_loop(lp::Command::Notes{true, false}),
                                                   "Native looper did not return its note view."));
    loop_host::TrackTakes takes;
    for (std::size_t t = 0; t < tracks; ++t) {
      VORN_TRY(asked, answer_of<lp::Response::Takes>(run_loop(lp::Command::Takes{static_cast<double>(t)}),
                                                     "Native looper did not return its takes."));
      takes[t] = std::move(asked.groups);
    }
    loop_->notes = std::make_shared<const std::vector<lp::DrawnNote>>(std::move(notes.notes));
    loop_->takes = std::make_shared<const loop_host::TrackTakes>(std::move(takes));
    // Refuses instead of wrapping to 0, since a wrapped count could match a revision that a page
    // or a prepared load still holds.
    if (loop_->revision == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(std::string("Loop document revisions exhausted."));
    // Goes up once for each rebuild, not for each edit: three changes before one refresh move 7 to
    // 8. Note actions and load guards compare against this number, so anything prepared at 7 is
    // now refused. A change of instruments alone does not raise it.
    ++loop_->revision;
    loop_->document = std::make_shared<const std::optional<lp::Document>>(std::move(document.document));
    // Cleared last, so a failure in any step above leaves the flag set and the next refresh builds
    // the lists again.
    loop_->changed = false;
  }

  VORN_TRY(sound, answer_of<lp::Response::Sound>(run_loop(query(lp::Query::Kind::Sound)),
                                                 "Native looper did not return its sound."));
  if (sound.sound != loop_->song_sound) loop_->song_sound = std::move(sound.sound);

  if (recording_phase(publication.phase)) {
    // Runs on every refresh during a recording phase, while the recall below is interrupted only
    // on entering one, judged by the previous snapshot.
    if (auto checked = audition_off(); !checked) return std::unexpected(std::move(checked.error()));
    if (!loop_->snapshot || !recording_phase(loop_->snapshot->publication.phase)) if (auto checked = interrupt_recall(); !checked) return std::unexpected(std::move(checked.error()));
    VORN_TRY(pass, answer_of<lp::Response::PassNotes>(run_loop(lp::Command::Pass{}),
                                                      "Native looper did not return its recording pass."));
    loop_->pass_notes = std::make_shared<const std::vector<lp::DrawnNote>>(std::move(pass.notes));
  } else if (!loop_->pass_notes->empty()) {
    // Swapped for an empty list once after the pass ends; later refreshes find it empty and keep
    // sharing it. The old list is not cleared, because earlier snapshots may still read it.
    loop_->pass_notes = std::make_shared<const std::vector<lp::DrawnNote>>();
  }

  VORN_TRY(regions, answer_of<lp::Response::Regions>(run_loop(lp::Command::Regions{}),
                                                     "Native looper did not return its regions."));
  // An unchanged region revision keeps the list already shared. On the first refresh there is no
  // stored revision, so the list is taken whatever its number.
  if (!(loop_->regions_revision && *loop_->regions_revision == regions.revision)) {
    loop_->regions = std::make_shared<const std::vector<lp::Region>>(std::move(regions.regions));
    loop_->regions_revision = regions.revision;
  }

  VORN_TRY(position, answer_of<lp::Response::Number>(run_loop(query(lp::Query::Kind::Position)),
                                                     "Native looper did not return its position."));
  VORN_TRY(undo, answer_of<lp::Response::Flag>(run_loop(query(lp::Query::Kind::CanUndo)),
                                               "Native looper did not return undo state."));
  VORN_TRY(redo, answer_of<lp::Response::Flag>(run_loop(query(lp::Query::Kind::CanRedo)),
                                               "Native looper did not return redo state."));
  std::array<double, tracks> quantize{};
  for (std::size_t t = 0; t < tracks; ++t) {
    VORN_TRY(grid, answer_of<lp::Response::Number>(run_loop(query(lp::Query::Kind::Quantized, static_cast<double>(t))),
                                                   "Native looper did not return its quantize grid."));
    quantize[t] = grid.value;
  }

  // The lists are shared by pointer, so an idle refresh copies no notes or document, only the
  // small values.
  loop_->snapshot = loop_host::LoopSnapshot{publication,
                                            loop_->notes,
                                            loop_->pass_notes,
                                            loop_->regions,
                                            loop_->document,
                                            loop_->instruments,
                                            loop_->instrument_ids,
                                            loop_->takes,
                                            position.value,
                                            loop_->tempo,
                                            loop_->revision,
                                            quantize,
                                            loop_->answered,
                                            undo.value,
                                            redo.value};
  // The new snapshot is already in place here, so an error from this step does not mean that the
  // view is stale.
  return sync_audio_tracks();  // audio tracks
}

}  // namespace vorn_native_audio::control
