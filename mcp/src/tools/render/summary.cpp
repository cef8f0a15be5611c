/*
 * Condenses a full render report into a short digest and a line of text. brief copies chosen
 * members, shortens the note list and works out one mean centroid from two per-frame tracks, while
 * sound_line words the name, loudness and chain. Lookups pass a missing parent along as a null
 * pointer, so an incomplete report yields null, zero or empty text rather than an error. Nothing
 * is kept between calls.
 */
#include <cmath>
#include <limits>

#include "mcp/src/tools/render/render.h"

namespace vorn_mcp::tools::render {

namespace {

namespace json = vorn_base::json;

// brief also quotes this number in its notes_note text, so the two stay in step.
constexpr std::size_t listed_notes = 12;
// Taken from the front in the report's own order; nothing is sorted here.
constexpr std::size_t listed_partials = 4;

// A part of the report that may be missing, as does the object it is looked up in.
const Value* find_in(const Value* object, std::string_view key) {
  return object != nullptr ? json::find(*object, key) : nullptr;
}

// A member for the digest: null where the report has none.
Value copy(const Value* object, std::string_view key) {
  const Value* found = find_in(object, key);
  return found != nullptr ? *found : Value();
}

// Empty when the member is absent or not a string.
std::string text(const Value* object, std::string_view key) {
  const Value* found = find_in(object, key);
  return std::string(found != nullptr ? json::as_str(*found).value_or("") : "");
}

// An entry that is not a number stays as an empty optional instead of being skipped, so index i
// means the same frame in every track. A missing track gives an empty list.
std::vector<std::optional<double>> series(const Value* analysis, std::string_view key) {
  std::vector<std::optional<double>> out;
  const Value* track = find_in(analysis, key);
  const Value* values = track != nullptr ? json::find_array(*track, "values") : nullptr;
  if (values == nullptr) return out;
  for (const Value& v : *values) out.push_back(json::as_f64(v));
  return out;
}

// Averages the centroid over the louder frames, so near-silence does not pull the mean. With
// levels -10, -35 and -50 dB and centroids 1000, 2000 and 9000 Hz, the threshold is -40 and the
// result is 1500. A frame exactly 30 dB down is left out.
Value music_centroid(const Value* analysis) {
  auto loudness = series(analysis, "rms_db");
  auto centroid = series(analysis, "centroid_hz");
  // Stays at minus infinity when no frame has a level; no frame is kept then, and the result is
  // null.
  double loudest = -std::numeric_limits<double>::infinity();
  for (const auto& l : loudness) {
    if (l && *l > loudest) loudest = *l;
  }
  double sum = 0;
  std::size_t kept = 0;
  // The tracks may differ in length, so only frames present in both are averaged.
  for (std::size_t i = 0; i < std::min(loudness.size(), centroid.size()); ++i) {
    if (loudness[i] && *loudness[i] > loudest - 30.0 && centroid[i]) {
      sum += *centroid[i];
      ++kept;
    }
  }
  if (kept == 0) return Value();
  return Value(static_cast<std::int64_t>(std::llround(sum / static_cast<double>(kept))));
}

// Writes each key even when the note lacks it, with null as the value, so all digests have the
// same shape. Missing partials give null, an empty list stays an empty list.
Value note_digest(const Value& note) {
  Value out = Value::object();
  for (std::string_view key : {"key", "velocity", "start", "fundamental", "onset", "decay"}) {
    out[std::string(key)] = copy(&note, key);
  }
  const Value* partials = json::find_array(note, "partials");
  if (partials == nullptr) {
    out["partials"] = Value();
  } else {
    Value list = Value::array();
    for (std::size_t i = 0; i < std::min(listed_partials, partials->size()); ++i) {
      const Value& partial = (*partials)[i];
      Value p = Value::object();
      p["ratio"] = copy(&partial, "ratio");
      p["relative_db"] = copy(&partial, "relative_db");
      list.push_back(std::move(p));
    }
    out["partials"] = std::move(list);
  }
  return out;
}

}  // namespace

// Builds the digest. With 40 notes in the report, notes_measured is 40 while notes holds 12.
Value brief(const Value& report) {
  const Value* analysis = json::find(report, "analysis");
  const Value* notes = analysis != nullptr ? json::find_array(*analysis, "notes") : nullptr;
  Value out = Value::object();
  out["definition"] = copy(&report, "definition");
  out["refused_notes"] = copy(json::find(report, "render"), "refused_notes");
  out["loudness"] = copy(analysis, "loudness");
  out["music_centroid_hz"] = music_centroid(analysis);
  out["music_centroid_note"] =
      "mean spectral centroid of the 50 ms frames within 30 dB of the loudest (detail full gives every frame)";
  const Value* chain = json::find(report, "chain");
  // An absent chain and a null one look the same in the digest; from a real one only cost and
  // fields are kept.
  if (chain == nullptr || json::is_null(*chain)) {
    out["chain"] = Value();
  } else {
    Value c = Value::object();
    c["cost"] = copy(chain, "cost");
    c["fields"] = copy(chain, "fields");
    out["chain"] = std::move(c);
  }
  out["notes_measured"] = notes != nullptr ? notes->size() : 0;
  out["notes_note"] = "the first " + std::to_string(listed_notes) + " notes are listed; detail full lists every note";
  // Null says the report has no note list, which differs from a list with no notes in it.
  if (notes == nullptr) {
    out["notes"] = Value();
  } else {
    Value list = Value::array();
    for (std::size_t i = 0; i < std::min(listed_notes, notes->size()); ++i) list.push_back(note_digest((*notes)[i]));
    out["notes"] = std::move(list);
  }
  return out;
}

// Joins the strings and skips other entries without leaving a stray comma: "warm", 3, "wide" gives
// "warm, wide".
std::string words(const Value& field) {
  std::string out;
  const Value* list = json::find_array(field, "words");
  if (list == nullptr) return out;
  for (const Value& w : *list) {
    const auto word = json::as_str(w);
    if (!word) continue;
    if (!out.empty()) out += ", ";
    out += *word;
  }
  return out;
}

// Loudness values are written as JSON, so a missing one reads "integrated null LUFS" and the
// sentence keeps its form.
std::string sound_line(const Value& report) {
  const Value* definition = json::find(report, "definition");
  const Value* loudness = find_in(json::find(report, "analysis"), "loudness");
  // find_bool gives an optional; comparing with true makes a missing flag count as false.
  const bool builtin = definition != nullptr && json::find_bool(*definition, "builtin") == true;
  std::string out = text(definition, "name") + " (" + text(definition, "family") + (builtin ? ", built-in" : "") +
                    "): integrated " + json::dump(copy(loudness, "integrated_lufs")) + " LUFS, true peak " +
                    json::dump(copy(loudness, "true_peak_dbtp")) + " dBTP. ";
  const Value* fields = find_in(json::find(report, "chain"), "fields");
  // Missing, null and empty fields all lead to the fallback sentence.
  if (fields != nullptr && json::is_array(*fields) && !fields->empty()) {
    std::string part;
    for (const Value& f : *fields) {
      if (!part.empty()) part += "; ";
      // One entry reads: field 'name' (word, word).
      part += text(&f, "field") + " '" + text(&f, "name") + "' (" + words(f) + ")";
    }
    out += part + ".";
  } else {
    out += "No attitude or environment chain.";
  }
  return out;
}

}  // namespace vorn_mcp::tools::render
