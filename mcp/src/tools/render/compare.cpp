// compare_to_reference: the phrase rendered in the worker at the reference's
// rate, both measured the same way, and the worker's comparison bounded into
// a paragraph and the handful of worst notes (or, in full detail, the whole).
#include <algorithm>
#include <cmath>
#include <utility>

#include "mcp/src/tools/render/render.h"
#include "mcp/src/worker/worker.h"

namespace vorn_mcp::tools::render {

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;

// The largest rate the lab renders at: what a reference of unknown rate may ask.
constexpr std::uint32_t highest_rate = 384000;

Value member(const Value& object, std::string_view key) {
  const Value* found = json::find(object, key);
  return found != nullptr ? *found : Value();
}

// The absolute value of a number, or 0 when it is absent or not a number, so a quantity that could
// not be measured adds nothing to a note's score.
double magnitude(const Value& object, std::string_view key) {
  const Value* found = json::find(object, key);
  const auto v = found != nullptr ? json::as_f64(*found) : std::nullopt;
  return v ? std::abs(*v) : 0.0;
}

// The number of elements, with 0 for a member that is absent or not an array.
std::size_t length(const Value& object, std::string_view key) {
  const Value* list = json::find_array(object, key);
  return list != nullptr ? list->size() : 0;
}

// The numbers are printed as JSON, so one the worker could not give reads as null in the sentence
// instead of passing for zero.
std::string head_text(const Value& differences) {
  return "Render minus reference: loudness " + json::dump(member(member(differences, "loudness"), "integrated_lu")) +
         " LU, mean |RMS| difference " + json::dump(member(member(differences, "rms"), "mean_abs_db")) +
         " dB, centroid " + json::dump(member(member(differences, "centroid"), "mean_hz")) + " Hz. ";
}

}  // namespace

// Each warning begins with a space so the result can be joined straight onto a finished sentence;
// with no warnings it is empty. Entries that aren't strings are skipped.
std::string warnings_text(const Value& answer) {
  std::string out;
  if (const Value* warnings = json::find_array(answer, "warnings"))
    for (const Value& w : *warnings)
      if (const auto text = json::as_str(w)) out += " Warning: " + std::string(*text) + ".";
  return out;
}

// Ranks the notes by how far the render is from the reference and returns at most five, worst
// first. Anything but an array gives an empty list.
Value worst_notes(const Value& notes) {
  std::vector<std::pair<double, Value>> scored;
  if (json::is_array(notes)) {
    for (const Value& note : notes) {
      const Value onset = member(note, "onset");
      const Value decay = member(note, "decay");
      const std::size_t missing = length(note, "missing_in_render");
      const std::size_t extra = length(note, "extra_in_render");
      // The divisors bring cents, milliseconds and decibels to one scale: 10 cents weigh as much
      // as 250 ms of decay, 20 ms of attack or 3 dB of peak. A note off by 50 cents, 500 ms, 10 ms
      // and 6 dB, with one partial missing and two extra, scores 5 + 2 + 0.5 + 2 + 0.5 + 0.5 =
      // 10.5.
      const double score = magnitude(note, "fundamental_cents") / 10.0 + magnitude(decay, "t60_ms") / 250.0 +
                           magnitude(onset, "attack_ms") / 20.0 + magnitude(onset, "peak_db") / 3.0 +
                           0.5 * static_cast<double>(missing) + 0.25 * static_cast<double>(extra);
      // The entry keeps the signed differences, while the score used their magnitudes, so the
      // reader can still see the direction.
      Value entry = Value::object();
      entry["key"] = member(note, "key");
      entry["start"] = member(note, "start");
      entry["pitch_cents"] = member(note, "fundamental_cents");
      entry["attack_ms"] = member(onset, "attack_ms");
      entry["peak_db"] = member(onset, "peak_db");
      entry["t60_ms"] = member(decay, "t60_ms");
      entry["partials_missing"] = static_cast<std::uint64_t>(missing);
      entry["partials_extra"] = static_cast<std::uint64_t>(extra);
      scored.emplace_back(score, std::move(entry));
    }
  }
  // Highest score first, with ties left in the order of the notes. std::strong_order ranks every
  // double, NaN included; a plain > would not be a valid ordering for the sort if a NaN appeared.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.first, b.first) > 0;
  });
  Value out = Value::array();
  for (std::size_t i = 0; i < scored.size() && i < 5; ++i) out.push_back(std::move(scored[i].second));
  return out;
}

// The short form of the differences, used when full detail isn't asked for. It takes the worker's
// whole answer, as the tone figures sit beside the differences and not inside them.
Value compare_summary(const Value& answer) {
  const Value comparison = member(answer, "comparison");
  const Value differences = member(comparison, "differences");
  const Value tone = member(comparison, "tone");
  Value d = Value::object();
  d["sign"] = "render minus reference";
  d["loudness"] = member(differences, "loudness");
  d["rms"] = member(differences, "rms");
  Value centroid = Value::object();
  centroid["mean_hz"] = member(member(differences, "centroid"), "mean_hz");
  centroid["mean_abs_hz"] = member(member(differences, "centroid"), "mean_abs_hz");
  d["centroid"] = std::move(centroid);
  // A missing band list is written as null, which differs from an empty list: the first has no
  // tone comparison, the second has one with no bands.
  if (const Value* bands = json::find_array(tone, "bands")) {
    Value listed = Value::array();
    for (const Value& band : *bands) {
      Value entry = Value::object();
      entry["hz"] = member(band, "hz");
      entry["db"] = member(band, "difference_db");
      listed.push_back(std::move(entry));
    }
    d["bands"] = std::move(listed);
  } else {
    d["bands"] = nullptr;
  }
  d["level_movement"] = member(tone, "level_movement");
  d["spectral_movement"] = member(tone, "spectral_movement");
  // Counts all the compared notes, so the reader can tell that worst_notes, cut to five, is only a
  // selection.
  d["notes_compared"] = static_cast<std::uint64_t>(length(differences, "notes"));
  d["worst_notes"] = worst_notes(member(differences, "notes"));
  return d;
}

// The paragraph for the agent. Both forms share the opening and the tail with the sound line, the
// WAV path and the warnings; the short form puts the octave bands and the findings between them.
std::string compare_text(const Value& answer, bool full) {
  const Value comparison = member(answer, "comparison");
  const Value differences = member(comparison, "differences");
  const std::string wav(json::find_str(answer, "wav").value_or(""));
  const std::string tail = sound_line(member(answer, "report")) + " Render WAV: " + wav + "." + warnings_text(answer);
  if (full) return head_text(differences) + tail;
  std::string bands;
  const Value tone = member(comparison, "tone");
  if (const Value* list = json::find_array(tone, "bands")) {
    for (const Value& band : *list) {
      const Value* difference = json::find(band, "difference_db");
      // A band without a numeric difference is left out of the sentence, though compare_summary
      // still lists it in the structured result.
      if (difference == nullptr || !json::as_f64(*difference)) continue;
      if (!bands.empty()) bands += ", ";
      bands += json::dump(member(band, "hz")) + " " + json::dump(*difference);
    }
  }
  std::string biggest;
  if (const Value* findings = json::find_array(comparison, "findings")) {
    for (const Value& f : *findings) {
      const auto s = json::as_str(f);
      if (!s) continue;
      biggest += (biggest.empty() ? "" : "; ") + std::string(*s);
    }
  }
  // The heading is added only if there is at least one finding, so the text never has a label with
  // nothing after it.
  if (!biggest.empty()) biggest = "Biggest differences: " + biggest + ". ";
  return head_text(differences) + "Tone by octave (dB, level taken out): " + bands + ". " + biggest + tail;
}

// The reference, the sound source and the phrase are each resolved before the render starts, and
// the first failure is returned as it is.
Result compare(const Ctx& ctx, const Value& arguments) {
  auto reference = input_file(arguments, "reference");
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto source = tools::source(ctx, arguments);
  if (!source) return std::unexpected(std::move(source.error()));
  auto phrase = tools::phrase(ctx, arguments);
  if (!phrase) return std::unexpected(std::move(phrase.error()));
  // The length to render runs past the release of the last note by the phrase's tail, so the decay
  // is included.
  const double seconds = phrase->parsed.last_release() + phrase->parsed.tail;
  // The render runs at the reference's rate, so the scratch folder makes room
  // for the larger of the two; a reference whose header does not say may be
  // at any rate the lab renders.
  const std::uint32_t reserve =
      std::max(phrase->parsed.rate, worker::header_rate(*reference).value_or(highest_rate));
  // The rate passed here is the larger one: a phrase at 48000 with a reference at 96000 reserves
  // for 96000, and a reference with an unreadable rate reserves for 384000.
  auto answer = run_render(ctx, *source, phrase->record, reserve, *reference, seconds, std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));

  // An absent detail never equals "full", so the bounded summary is the default.
  const bool full = json::find_str(arguments, "detail") == std::optional<std::string_view>("full");
  const Value comparison = member(*answer, "comparison");
  Value tried = Value::array();
  for (const Value& entry : source->characters) tried.push_back(entry);
  // Echoes the reference as the caller wrote it, not the resolved path that was handed to the
  // render.
  const std::string given(json::find_str(arguments, "reference").value_or(""));

  Value s = Value::object();
  s["wav"] = member(*answer, "wav");
  s["reference"] = given;
  s["tried_characters"] = std::move(tried);
  // Both forms use the key differences but with different contents: the worker's own object in
  // full detail, the output of compare_summary otherwise. Code that reads the result must know
  // which detail was asked for.
  if (full) {
    s["differences"] = member(comparison, "differences");
    s["tone"] = member(comparison, "tone");
    s["reference_analysis"] = member(comparison, "reference");
    s["render"] = member(*answer, "report");
  } else {
    s["differences"] = compare_summary(*answer);
    Value findings = Value::array();
    // Keeps only string findings, the same filter as compare_text, so the structured list and the
    // paragraph name the same ones. Without a list the result is an empty array, not null.
    if (const Value* list = json::find_array(comparison, "findings")) {
      for (const Value& f : *list)
        if (json::as_str(f)) findings.push_back(f);
    }
    s["findings"] = std::move(findings);
    s["detail"] = "detail full gives every note, the centroid every 50 ms and both whole reports";
  }
  Output out;
  out.text = compare_text(*answer, full);
  out.structured = std::move(s);
  return out;
}

}  // namespace vorn_mcp::tools::render
