// Loop documents reaching the live looper: their instruments checked, the
// piano samples they will need counted before the swap, and the swap itself
// refused when the music changed while the load was being prepared.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "audio-render/src/renderer/instruments.h"
#include "core/src/exported/helpers.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace lp = vorn_core::looper;
using instrument_host::Choice;

namespace loop_host {

// An id passes only when every high surrogate is directly followed by a low one and no low one
// stands alone. The pair D83C DFB9 passes, while D83C as the last unit, or DFB9 without a high
// half before it, fails. An empty id passes here and is left for the instrument lookup to judge.
bool valid_utf16(const lp::InstrumentId& id) {
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char16_t u = id[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= id.size() || id[i + 1] < 0xDC00 || id[i + 1] > 0xDFFF) return false;
      // Steps over the low half just checked; without this the next round would meet it alone and
      // refuse a well-formed pair.
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// The surrogate check runs before the id is turned into text, so a malformed id gets its own
// message and never reaches the lookup or the error text that quotes it.
Result<Choice> validate_loop_instrument(const lp::InstrumentId& id) {
  if (!valid_utf16(id)) return std::unexpected(std::string("Invalid native instrument identifier."));
  std::string text = lp::instrument_text(id);
  if (auto choice = Choice::from_id(text)) return std::move(*choice);
  return std::unexpected("Instrument " + text + " is not yet available in the native renderer.");
}

std::string debug_text(const LoopLoadGuard& guard) {
  return "LoopLoadGuard { revision: " + std::to_string(guard.revision) +
         ", settings_revision: " + std::to_string(guard.settings_revision) + " }";
}

}  // namespace loop_host

namespace {

// A layer's track number as an index: negative or not a number is 0, too
// large saturates.
std::size_t track_index(double track) {
  // Written as a negated comparison so that NaN, which compares false with everything, also lands
  // on 0.
  if (!(track > 0)) return 0;
  // The bound is 2 to the 64th; converting a double that large to a 64-bit integer is undefined in
  // C++. The saturated index lies past any instrument list, so such a layer falls back to the
  // current instrument.
  if (track >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
  // The cast drops the fraction: 2.9 becomes track 2.
  return static_cast<std::size_t>(track);
}

// An answer of another kind counts as no, just like a false flag.
bool answered_yes(const lp::Response& response) {
  const auto* flag = std::get_if<lp::Response::Flag>(&response.kind);
  return flag && flag->value;
}

}  // namespace

// Stops at the first instrument that cannot play here. Tracks that name none pass, since they take
// the current instrument when their layers are planned.
Result<> loop_host::validate_document(const lp::Document& document) {
  for (const auto& entry : document.instruments)
    if (entry) if (auto checked = loop_host::validate_loop_instrument(*entry); !checked) return std::unexpected(std::move(checked.error()));
  return {};
}

Result<std::vector<vorn_dsp::piano::Key>> loop_host::load_sample_keys(const lp::Document& loaded,
                                                                     const Choice& current, std::uint32_t sample_rate,
                                                                     const custom_host::Instruments& customs,
                                                                     bool suite_adopted) {
  // Compiled custom instruments carry no sampled profile here, so only the
  // sampled built-ins name keys; the document is the one the load will
  // play, migrated onto the suite once it is adopted.
  std::optional<lp::Document> migrated;
  if (suite_adopted) {
    migrated = loaded;
    // When the migration reports false the copy is dropped, and the document is planned as it was
    // handed in.
    if (!player_controls::migrate_document(*migrated, customs)) migrated.reset();
  }
  const lp::Document& document = migrated ? *migrated : loaded;
  if (auto checked = validate_document(document); !checked) return std::unexpected(std::move(checked.error()));
  std::vector<vorn_dsp::piano::Key> keys;
  // Keeps each key once, in the order first met: two notes that plan to the same root and layer
  // add a single entry, so the limit below counts distinct samples rather than notes.
  const auto add = [&keys](vorn_dsp::piano::Key key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  };
  for (const auto& layer : document.layers) {
    const std::size_t track = track_index(layer.track);
    // A layer starts from the current instrument and changes only if its own track names one. A
    // track index beyond the instrument list keeps the current one too.
    Choice choice = current;
    if (track < document.instruments.size() && document.instruments[track]) {
      VORN_TRY(named, loop_host::validate_loop_instrument(*document.instruments[track]));
      choice = std::move(named);
    }
    const auto* builtin = choice.builtin();
    if (!builtin || (*builtin != vorn_dsp::instrument::Instrument::Piano &&
                     *builtin != vorn_dsp::instrument::Instrument::Felt))
      continue;
    // Skipped before the instrument set is fetched, so a document without sampled notes succeeds
    // even where that set cannot be had.
    if (layer.notes.empty()) continue;
    const auto set = vorn_audio_render::instruments();
    if (!set) return std::unexpected(set.error());
    for (const auto& note : layer.notes) {
      vorn_dsp::VoiceParams input;
      input.note = note.midi;
      input.velocity = vorn_velocity(7, note.velocity);
      input.onset = 0.0;
      input.release = 0.7;
      input.brightness = 1.0;
      input.level = 1.0;
      input.attack = 0.016;
      const auto plan = vorn_audio_render::sample_plan(set->get(), static_cast<std::size_t>(*builtin), input, sample_rate);
      if (!plan) return std::unexpected(std::string(vorn_dsp::message(plan.error())));
      // One note may need several sample layers. The count is capped by the array's size so that
      // the loop cannot read past its end.
      for (std::size_t i = 0; i < std::min<std::size_t>(plan->layer_count, plan->layers.size()); ++i)
        add(vorn_dsp::piano::Key{plan->root, plan->layers[i].layer});
    }
  }
  // Checked once all layers are planned: 64 distinct keys pass, 65 refuse the whole load, and no
  // partial list is returned.
  if (keys.size() > loop_host::max_load_keys)
    return std::unexpected(std::string("This arrangement needs more samples than one prepared load can retain."));
  return keys;
}

// Both numbers must equal the host's present ones. A load prepared at revision 12 is refused once
// a refresh has moved the loop to 13, even if the music was changed back. The stale pair is
// reported before the recording state is looked at, so a matching pair is the only way to the
// "Finish recording" message.
Result<> Host::check_loop_load(std::uint64_t revision, std::uint64_t settings_revision) const {
  if (stopped()) return std::unexpected(std::string(session_closed));
  if (!loop_ || loop_->disposed || !loop_->snapshot)
    return std::unexpected(std::string("No native arrangement is available."));
  const loop_host::LoopSnapshot& snapshot = *loop_->snapshot;
  if (revision == snapshot.revision && settings_revision == settings_revision_) {
    const lp::Publication& p = snapshot.publication;
    const bool settled = p.state == lp::Mode::Empty || p.state == lp::Mode::Playing || p.state == lp::Mode::Paused;
    // A pending launch or a count-in refuses the load even while the state itself reads Empty,
    // Playing or Paused.
    if (!p.waiting && !p.count_in && settled) return {};
    return std::unexpected(std::string("Finish recording before opening another arrangement."));
  }
  return std::unexpected(std::string("The music changed while this arrangement was preparing. Open it again."));
}

// Reads the revision from the snapshot as it stands at the call, so it must come after the command
// and its follow-ups; the pair then guards the loader's next step.
Result<loop_host::LoopLoadReceipt> Host::load_receipt(double tempo, std::optional<std::string> notice) const {
  if (!loop_) return std::unexpected(std::string("No native looper."));
  if (!loop_->snapshot) return std::unexpected(std::string("No loaded arrangement receipt."));
  return loop_host::LoopLoadReceipt{loop_->snapshot->revision, settings_revision_, tempo, std::move(notice)};
}

Result<loop_host::LoopLoadReceipt> Host::clear_loop_document(std::uint64_t revision, std::uint64_t settings_revision) {
  if (auto checked = check_loop_load(revision, settings_revision); !checked) return std::unexpected(std::move(checked.error()));
  VORN_TRY(cleared, loop_command(lp::Command::Clear{}));
  // The loop is cleared from here on: what fails after it is the receipt's
  // notice, or the loader would try again a clear that happened.
  std::optional<std::string> notice = std::move(cleared.notice);
  // An earlier notice wins: this failure is recorded only when the clear itself left none.
  if (auto followed = flush_instrument_follow(); !followed && !notice) notice = std::move(followed.error());
  return load_receipt(loop_ ? loop_->tempo : 0.0, std::move(notice));
}

Result<loop_host::LoopLoadReceipt> Host::replace_loop_document(lp::Document document, std::uint64_t revision,
                                                               std::uint64_t settings_revision, double tempo) {
  // Everything that can refuse is checked before the load command takes the document, so a refusal
  // up to there leaves the playing loop as it was.
  if (auto checked = validate_loop_document(document); !checked) return std::unexpected(std::move(checked.error()));
  // 40 and 220 themselves are accepted. The finite test is needed for NaN, which would slip
  // through both comparisons.
  if (!std::isfinite(tempo) || tempo < 40.0 || tempo > 220.0)
    return std::unexpected(std::string("Invalid arrangement tempo."));
  if (auto checked = check_loop_load(revision, settings_revision); !checked) return std::unexpected(std::move(checked.error()));
  VORN_TRY(loaded, loop_command(lp::Command::Load{std::move(document), {}}));
  // The looper can answer without an error and still decline. Returning here keeps the old tempo,
  // because the new one is set only after an accepted load.
  if (!answered_yes(loaded.response)) return std::unexpected(std::string("This arrangement is invalid or unsupported."));
  std::optional<std::string> notice = std::move(loaded.notice);
  // From here the swap stands, so failed follow-ups become the notice instead of an error. Only
  // the first is kept, and the later steps still run.
  const auto note = [&notice](Result<> r) {
    if (!r && !notice) notice = std::move(r.error());
  };
  note(set_loop_tempo(tempo));
  note(flush_instrument_follow());
  sync_residency();
  return load_receipt(tempo, std::move(notice));
}

// Replaces the looper with a newly created one on the standard settings, so whatever the old one
// held is gone. The other fields of the loop record are left alone.
void Host::static_mix_before_load() {
  VORN_INVARIANT(loop_.has_value(), "a bounce host always has a looper");
  lp::Settings settings = loop_host::looper_settings();
  loop_->looper = lp::Looper::create(settings);
}

}  // namespace vorn_native_audio::control
