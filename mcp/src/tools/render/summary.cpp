#include <cmath>
#include <limits>

#include "mcp/src/tools/render/render.h"

namespace vorn_mcp::tools::render {

namespace {

namespace json = vorn_base::json;

constexpr std::size_t listed_notes = 12;
constexpr std::size_t listed_partials = 4;

const Value& at(const Value& value, std::string_view key) {
  static const Value null;
  const Value* found = value.is_object() ? json::find(value, key) : nullptr;
  return found != nullptr ? *found : null;
}

Value copy(const Value& value, std::string_view key) { return at(value, key); }

std::string text_or_empty(const Value& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::vector<std::optional<double>> series(const Value& value) {
  std::vector<std::optional<double>> out;
  if (!value.is_array()) return out;
  for (const Value& v : value) out.push_back(json::as_f64(v));
  return out;
}

Value music_centroid(const Value& analysis) {
  auto loudness = series(at(at(analysis, "rms_db"), "values"));
  auto centroid = series(at(at(analysis, "centroid_hz"), "values"));
  double loudest = -std::numeric_limits<double>::infinity();
  for (const auto& l : loudness) {
    if (l && *l > loudest) loudest = *l;
  }
  double sum = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < std::min(loudness.size(), centroid.size()); ++i) {
    if (loudness[i] && *loudness[i] > loudest - 30.0 && centroid[i]) {
      sum += *centroid[i];
      ++kept;
    }
  }
  if (kept == 0) return Value();
  return Value(static_cast<std::int64_t>(std::llround(sum / static_cast<double>(kept))));
}

Value note_digest(const Value& note) {
  Value out = Value::object();
  for (std::string_view key : {"key", "velocity", "start", "fundamental", "onset", "decay"}) {
    out[std::string(key)] = copy(note, key);
  }
  const Value& partials = at(note, "partials");
  if (!partials.is_array()) {
    out["partials"] = Value();
  } else {
    Value list = Value::array();
    for (std::size_t i = 0; i < std::min(listed_partials, partials.size()); ++i) {
      Value p = Value::object();
      p["ratio"] = copy(partials[i], "ratio");
      p["relative_db"] = copy(partials[i], "relative_db");
      list.push_back(std::move(p));
    }
    out["partials"] = std::move(list);
  }
  return out;
}

}  // namespace

Value brief(const Value& report) {
  const Value& analysis = at(report, "analysis");
  const Value& notes = at(analysis, "notes");
  Value out = Value::object();
  out["definition"] = copy(report, "definition");
  out["refused_notes"] = copy(at(report, "render"), "refused_notes");
  out["loudness"] = copy(analysis, "loudness");
  out["music_centroid_hz"] = music_centroid(analysis);
  out["music_centroid_note"] =
      "mean spectral centroid of the 50 ms frames within 30 dB of the loudest (detail full gives every frame)";
  const Value& chain = at(report, "chain");
  if (chain.is_null()) {
    out["chain"] = Value();
  } else {
    Value c = Value::object();
    c["cost"] = copy(chain, "cost");
    c["fields"] = copy(chain, "fields");
    out["chain"] = std::move(c);
  }
  out["notes_measured"] = notes.is_array() ? notes.size() : 0;
  out["notes_note"] = "the first " + std::to_string(listed_notes) + " notes are listed; detail full lists every note";
  if (!notes.is_array()) {
    out["notes"] = Value();
  } else {
    Value list = Value::array();
    for (std::size_t i = 0; i < std::min(listed_notes, notes.size()); ++i) list.push_back(note_digest(notes[i]));
    out["notes"] = std::move(list);
  }
  return out;
}

std::string words(const Value& field) {
  std::string out;
  const Value& list = at(field, "words");
  if (!list.is_array()) return out;
  for (const Value& w : list) {
    if (!w.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += w.get<std::string>();
  }
  return out;
}

std::string sound_line(const Value& report) {
  const Value& definition = at(report, "definition");
  const Value& loudness = at(at(report, "analysis"), "loudness");
  std::string out = text_or_empty(at(definition, "name")) + " (" + text_or_empty(at(definition, "family")) +
                    (at(definition, "builtin") == Value(true) ? ", built-in" : "") + "): integrated " +
                    json::dump(at(loudness, "integrated_lufs")) + " LUFS, true peak " +
                    json::dump(at(loudness, "true_peak_dbtp")) + " dBTP. ";
  const Value& fields = at(at(report, "chain"), "fields");
  if (fields.is_array() && !fields.empty()) {
    std::string part;
    for (const Value& f : fields) {
      if (!part.empty()) part += "; ";
      part += text_or_empty(at(f, "field")) + " '" + text_or_empty(at(f, "name")) + "' (" + words(f) + ")";
    }
    out += part + ".";
  } else {
    out += "No attitude or environment chain.";
  }
  return out;
}

}  // namespace vorn_mcp::tools::render
