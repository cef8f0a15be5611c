// The instrument fit's rounds: the zones' samples cut from the recording
// (made dry when asked), written, replayed through the fitted definition and
// measured; the overall level and each zone's gain corrected from the level
// of every replayed note, and the best round kept.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/src/invariant.h"
#include "instrument-lab/src/analysis.h"
#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument-lab/src/capture/slice_sample.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/library/write.h"

namespace vorn_instrument_lab::capture::fit {

namespace json = vorn_base::json;
using report::Entry;
using report::Status;

namespace {

// std::clamp would hand a NaN back, as both of its comparisons fail; here it becomes lo, so a
// failed measurement cannot reach a written parameter. lo must not exceed hi.
double clamp_low(double v, double lo, double hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

std::string signed_one(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%+.1f", v);
  return text;
}

// Removing a member puts the object's last member in its place.
void swap_remove(json::Value& object, const std::string& key) {
  std::vector<std::pair<std::string, json::Value>> members;
  for (auto& [k, v] : object.items()) members.emplace_back(k, v);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != key) continue;
    // Removing a from a, b, c, d leaves d, b, c. When the key is already last there is nothing to
    // move, only to pop; a key that is not found leaves the members as they were.
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    break;
  }
  json::Value out = json::Value::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  object = std::move(out);
}

// Everything that belongs to one round, kept together so that the report's entries describe the
// very definition that is returned.
struct Best {
  double score = 0;
  json::Value definition;
  CaptureReport render;
  attitude::Measure attitude;
  environment::Measure environment;
  instrument::Instrument instrument;
  std::optional<attitude::Floor> floor;
};

}  // namespace

// Outside the two explicit modes the decay decides: 0.25 gives "song", while 0.3 or an unknown
// decay gives "baked". The results are string literals, so the report can keep the bare pointer.
const char* room_status(RoomMode mode, std::optional<double> decay) {
  if (mode == RoomMode::bake) return "baked";
  if (mode == RoomMode::dry) return "dry";
  return decay && *decay < 0.3 ? "song" : "baked";
}

// A zone at +3.0 cents and a lab reading of -12.4 differ by 15.4 and give a warning; a difference
// of exactly 5 does not, nor does one that is not a number.
std::optional<std::string> tuning_warning(std::uint8_t root_key, double zone_cents, double lab_cents) {
  if (!(std::abs(lab_cents - zone_cents) > 5)) return std::nullopt;
  return note_name(root_key) + " tuning uncertain: the capture analysis reads the sample " + signed_one(zone_cents) +
         " cents, the lab's fundamental " + signed_one(lab_cents) + "; the zone is tuned by the lab's fundamental";
}

// Splits the peak error, rendered minus recorded, into one overall part and one part per zone.
// With 2 and 3 dB in zone 0 and 7 dB in zone 1 the median is 3: the overall level drops by 3, zone
// 0 (mean 2.5) rises by 0.5 and zone 1 drops by 4. next must come in as a copy of current, since
// only levels and gains are written.
std::vector<Correction> level_corrections(const std::vector<instrument::Match>& pairs,
                                          const instrument::Instrument& current, instrument::Instrument& next) {
  std::vector<double> differences;
  std::vector<std::vector<double>> per_zone(current.zones.size());
  for (const auto& m : pairs) {
    const double d = m.rendered->peak_db - m.recorded->peak_db;
    differences.push_back(d);
    // A match without a zone still counts towards the median but corrects no zone.
    if (m.zone) per_zone[*m.zone].push_back(d);
  }
  std::sort(differences.begin(), differences.end());
  // An even count takes the upper of the two middle values, so 1 and 4 give 4. Without any matches
  // the median is 0 and the level stays.
  const double median = differences.empty() ? 0.0 : differences[differences.size() / 2];
  std::vector<Correction> corrections{{"instrument.level_db", median, 1.0}};
  // One round moves the level by at most 24 dB, and the result is held between -24 and 36.
  const double step = std::isnan(median) ? -24.0 : std::clamp(median, -24.0, 24.0);
  next.level_db = clamp_low(current.level_db - step, -24, 36);
  for (std::size_t i = 0; i < current.zones.size(); ++i) {
    // A zone with no matched note keeps its gain and adds no correction, so it cannot keep the
    // rounds going.
    if (per_zone[i].empty()) continue;
    double sum = 0;
    for (double d : per_zone[i]) sum += d;
    const double v = sum / static_cast<double>(per_zone[i].size()) - median;
    corrections.push_back({"zones[" + std::to_string(i) + "].level_db", v, 1.0});
    const double zone_step = std::isnan(v) ? -12.0 : std::clamp(v, -12.0, 12.0);
    next.zones[i].gain_db = clamp_low(current.zones[i].gain_db - zone_step, -40, 24);
  }
  return corrections;
}

// Prepares the zones once, then repeats write, render, measure and correct. An empty optional
// means the take yields no instrument, with the reason already in fit_report; an error means a
// write, a compile or a render failed. fit_report is filled along the way, so it may hold rounds
// and warnings even when the call fails.
std::expected<std::optional<FittedInstrument>, std::string> fit_instrument(
    const CaptureReport& report, const vorn_audio_assets::wav::Audio& recording, const FitOptions& options,
    const std::string& id, const AttitudeFit& attitude, const EnvironmentFit& environment,
    const json::Value& environment_character, const std::filesystem::path& folder, report::FitReport& fit_report) {
  const auto& notes = report.instrument.notes;
  const std::string kind = report.instrument.kind;
  if (kind == "chords" || kind == "strum") {
    std::size_t single = 0;
    for (const auto& n : notes)
      if (n.polyphony == notes::Polyphony::single && n.pitch) ++single;
    std::string why = "a strum or chords: the notes overlap, so there are no clean samples and no instrument; the "
                      "characters stand alone";
    if (single > 0)
      why += " (" + std::to_string(single) + " event" + (single == 1 ? "" : "s") +
             " that read as single notes are not trusted in a strummed take)";
    fit_report.could_not.push_back(Issue::create("instrument", std::move(why)));
    return std::nullopt;
  }
  instrument::Instrument current;
  current.zones = instrument::layout(report, fit_report.warnings, fit_report.could_not);
  if (current.zones.empty()) {
    fit_report.could_not.push_back(Issue::create(
        "instrument", notes.empty() ? "no notes were found, so there is no instrument"
                                    : "no note is clean enough for a sample (overlapping notes, or no clear pitch), so "
                                      "there is no instrument; the characters stand alone"));
    return std::nullopt;
  }
  const auto& decay = environment.recording.rt60;
  const char* mode = room_status(options.room, decay);
  fit_report.room = mode;
  // When neither flag is set the mode is "song": the samples are left as cut and the definition
  // names no room.
  const bool dry = std::strcmp(mode, "dry") == 0, baked = std::strcmp(mode, "baked") == 0;
  if (!decay)
    fit_report.could_not.push_back(Issue::create(
        "instrument.room", "the room was not measured: the samples keep whatever room they hold, and the instrument skips "
                           "the song's room so nothing doubles"));
  const double target_rt60 = environment.targets.rt60;
  std::array<double, room::band_count> band_rt60{};
  // Each band prefers the decay read after releases, then the one read from notes, then the
  // overall target. The note reading is capped at 1.2 times the target: with a target of 0.5 s,
  // 0.9 becomes 0.6 and 0.4 stays.
  for (std::size_t b = 0; b < room::band_count; ++b) {
    if (environment.recording.release_rt60[b])
      band_rt60[b] = *environment.recording.release_rt60[b];
    else if (environment.recording.note_rt60[b])
      band_rt60[b] = std::min(*environment.recording.note_rt60[b], 1.2 * target_rt60);
    else
      band_rt60[b] = target_rt60;
  }
  // The floor laid under the samples carries the recording's steady noise
  // alone: the samples, cut from the same recording, would carry it too, and
  // every note would sound it twice.
  const auto& heard = attitude.recording;
  // The same flag decides whether noise is taken out of the samples and whether a floor is laid
  // under them, so the two must change together.
  const bool floored = heard.hiss_dbfs || heard.hum || heard.crackle;
  const auto noise = floored ? instrument::noise_spectra(recording, report.attitude.noise_floor.quiet_spans)
                             : std::vector<std::vector<double>>{};
  bool retuned = false;
  for (auto& zone : current.zones) {
    VORN_INVARIANT(zone.note < notes.size(), "a zone's note lies in the report");
    const auto& note = notes[zone.note];
    VORN_INVARIANT(note.sample.has_value(), "a zone's note has a sample");
    // Cutting, denoising and drying come before the lab's analysis, so the tuning is read from the
    // channels as they will be written.
    zone.channels = slice_sample(recording, *note.sample, report.stereo);
    VORN_INVARIANT(!zone.channels.empty() && !zone.channels[0].empty(), "a zone has channels");
    if (floored) zone.channels = instrument::denoise(zone.channels, noise, recording.rate, 18);
    if (dry) zone.channels = instrument::dereverb(zone.channels, band_rt60, recording.rate, 18);
    const auto& left = zone.channels[0];
    // A mono zone hands its one channel to both sides of the analysis.
    const auto& right = zone.channels.size() > 1 ? zone.channels[1] : zone.channels[0];
    // Equal temperament around key 69 at 440 Hz, so key 57 gives 220 Hz.
    const double nominal = 440.0 * std::pow(2.0, (static_cast<double>(zone.root_key) - 69) / 12);
    const auto lab = analysis::analyze_note(left, right, recording.rate, 0,
                                            static_cast<double>(left.size()) / recording.rate, nominal);
    // The lab measures the fundamental itself, where the capture's reading
    // can follow a stretched partial: a zone tuned by that reading plays the
    // instrument off the notes it was made from.
    if (lab.fundamental) {
      if (auto warning = tuning_warning(zone.root_key, zone.cents, lab.fundamental->cents)) {
        fit_report.warnings.push_back(std::move(*warning));
        // The warning was worded from the old tuning, so the zone may change only now. The new one
        // is held within a semitone either way.
        zone.cents = clamp_low(lab.fundamental->cents, -100, 100);
        retuned = true;
      }
    }
  }
  // The replay plays each zone's own note at the pitch the zone is tuned to,
  // so the rounds measure the zones as they now play.
  CaptureReport tuned;
  if (retuned) {
    // The copy is made only when a zone was retuned. The report itself stays untouched, as the
    // rendered notes are matched against it in every round.
    tuned = report;
    for (const auto& zone : current.zones) tuned.instrument.notes[zone.note].sample->cents = zone.cents;
  }
  if (dry)
    fit_report.could_not.push_back(Issue::create(
        "instrument.dry", "the dry samples are an estimate: late reverberation is suppressed (by up to 18 dB) but the "
                          "early reflections stay in them"));
  const auto& room_rt60 = report.environment.room.rt60;
  // A room baked into the samples lends its decay time to the release, between 0.2 and 4: 0.1
  // becomes 0.2 and 6 becomes 4. A decay known only as an upper bound is no measurement, so the
  // release then keeps its default.
  if (baked && room_rt60 && !report.environment.room.upper_bound) current.release = clamp_low(*room_rt60, 0.2, 4);
  current.rate = recording.rate;

  std::optional<attitude::Floor> floor;
  if (floored) {
    attitude::Floor f;
    const auto& group = attitude.params.floor;
    // A floor is built as soon as one kind of noise was heard, so the others still need values:
    // hiss and hum that were not heard are set to -120 dB.
    f.hiss_db = heard.hiss_dbfs ? clamp_low(*heard.hiss_dbfs, -120, -30) : -120;
    f.hiss_tone = group ? std::max(group->hiss_tone, 500.0) : 500;
    // A measured hiss edge overrides the fitted tone; without one the fitted tone stands, but not
    // under 500.
    if (heard.hiss_edge_hz) f.hiss_tone = clamp_low(*heard.hiss_edge_hz, 500, 20000);
    if (heard.hum) {
      f.hum_db = group ? group->hum_db : 0;
      f.hum_hz = group ? group->hum_hz : 0;
      f.hum_harmonics = group ? group->hum_harmonics : 0;
    } else {
      f.hum_db = -120;
      f.hum_hz = 60;
      f.hum_harmonics = 0.3;
    }
    if (heard.crackle) {
      f.crackle = group ? group->crackle : 0;
      f.crackle_db = group ? group->crackle_db : 0;
    } else {
      f.crackle = 0;
      f.crackle_db = -30;
    }
    floor = f;
  }
  std::vector<std::string> report_words;
  for (const char* w : report.attitude.words) report_words.emplace_back(w);
  for (const char* w : report.environment.words) report_words.emplace_back(w);
  const instrument::FloorText floor_text{
      "The recording's own noise floor (hiss, hum and crackle) under the samples.", words(report_words, "recorded")};
  const std::string description = short_text(instrument::describe(report, current));
  // A target of 0.8 s gives a tail of 1.2; 0.2 s is raised to 0.5 and 3 s is cut to 4.
  const double tail = clamp_low(1.5 * target_rt60, 0.5, 4);
  const phrase::Phrase replay = instrument::replay(retuned ? tuned : report, current.rate, baked, tail);

  // Builds the definition for one round. Baked writes a room with an empty chain, dry writes the
  // environment character with its chain made from the round's parameters, and otherwise the room
  // stays unset. Name, description and floor are the same in every round.
  const auto fitted_definition = [&](const instrument::Instrument& ins, const environment::Params& params) {
    std::optional<json::Value> room;
    if (baked) {
      json::Value r = json::Value::object();
      r["name"] = "Baked in";
      r["description"] = "The recording's room is in the samples; this empty environment keeps the song's room off it.";
      r["words"] = json::Value::array({"baked", "recorded room"});
      r["chain"] = json::Value::array();
      room = std::move(r);
    } else if (dry) {
      VORN_INVARIANT(json::is_object(environment_character), "the environment character is an object");
      json::Value r = environment_character;
      swap_remove(r, "format");
      swap_remove(r, "field");
      swap_remove(r, "id");
      // The id is read from the original character because it has just been removed from the copy,
      // where it lives on as "character".
      const json::Value* character_id = json::find(environment_character, "id");
      r["character"] = character_id ? *character_id : json::Value(nullptr);
      const json::Value* axes = json::find_object(environment_character, "axes");
      const auto axis = [&](const char* name) {
        const auto v = axes ? json::find_f64(*axes, name) : std::nullopt;
        // An axis that is missing or not a number counts as 0.5.
        return v && !std::isnan(*v) ? *v : 0.5;
      };
      r["chain"] = environment::chain(params, "room-ir.wav", axis("x"), axis("y"));
      room = std::move(r);
    }
    return instrument::definition(ins, id, options.name, 1, description, floor, room, floor_text);
  };

  environment::Params room_params = environment.params;
  std::optional<Best> best;
  // The loop ends only at the break below, so options.rounds = 3 allows four renders, numbered 0
  // to 3. Round 0 measures the starting values, which is why a best round exists whenever the loop
  // ends without an error.
  for (std::uint32_t r = 0;; ++r) {
    for (const auto& zone : current.zones) {
      const auto bytes = vorn_audio_assets::wav::encode_f32_channels(current.rate, zone.channels);
      const auto path = folder / zone.file;
      // The result is ignored because a directory that could not be made shows up as a failure of
      // the write that follows.
      std::error_code ignored;
      std::filesystem::create_directories(path.parent_path(), ignored);
      auto written = vorn_instrument::library::write_atomic(
          path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!written) return std::unexpected(zone.file + ": " + (written.error().error ? std::string(std::strerror(written.error().error)) : written.error().message));
    }
    // Only an impulse plan needs a file beside the samples. It is written again in each round
    // because the room parameters may have changed.
    if (std::holds_alternative<room::ImpulsePlan>(room_params)) {
      if (auto written = write_ir(folder, room_params, current.rate); !written)
        return std::unexpected(std::move(written.error()));
    }
    json::Value following = fitted_definition(current, room_params);
    if (auto compiled = vorn_instrument::compile::compile_value(following); !compiled)
      return std::unexpected("the fitted definition is invalid: " + compiled.error().text());
    // The written instrument with its floor held on, as the recording's was:
    // what plays is what is measured.
    const std::string held = json::dump(instrument::replayed(following));
    auto render = measure_render(held, replay, options, folder);
    if (!render) return std::unexpected(std::move(render.error()));
    // Corrections go into a copy, so current remains the instrument that was just rendered and can
    // be stored with its own measurements.
    instrument::Instrument next = current;
    std::vector<Correction> corrections =
        level_corrections(instrument::matched(report, *render, current.zones), current, next);
    const auto attitude_measure = attitude::measure(*render);
    const auto environment_measure = environment::measure(*render);
    environment::Params next_room = room_params;
    // Only a dry instrument plays through the fitted room, so only then are the room's parameters
    // corrected. Their errors join the level errors in the round's score and in the test for
    // convergence.
    if (dry && environment.targets.measured) {
      for (auto& c : environment::update(next_room, environment.targets, environment_measure))
        corrections.push_back(std::move(c));
    }
    report::Round round;
    round.stage = "instrument";
    round.round = r;
    for (const auto& c : corrections) round.errors.emplace_back(c.name, c.error);
    fit_report.rounds.push_back(std::move(round));
    const double s = score(corrections);
    // The comparison is strict, so on a tie the earlier round stays. The definition and the render
    // are moved out here, which is why both measures are taken beforehand.
    if (!best || best->score > s)
      best = Best{s, std::move(following), std::move(*render), attitude_measure, environment_measure, current, floor};
    // Tested after the round has been stored, so a converged or last round can still be the best.
    // Its own corrections are then dropped unapplied.
    if (converged(corrections) || r >= options.rounds) break;
    current = std::move(next);
    room_params = std::move(next_room);
  }
  VORN_INVARIANT(best.has_value(), "the instrument fit kept a best round");

  // From here on everything is reported from the best round, which need not be the last one
  // rendered.
  for (auto& e : instrument::entries(best->instrument.zones, report, best->render)) fit_report.entries.push_back(std::move(e));
  if (best->floor && heard.hiss_dbfs) {
    Entry e;
    e.field = "instrument";
    e.quantity = "floor.hiss_db";
    e.unit = "dBFS";
    e.target = heard.hiss_dbfs;
    e.parameter = "attitude.floor.hiss_db";
    e.fitted = best->floor->hiss_db;
    e.remeasured = best->attitude.hiss_dbfs;
    if (e.remeasured) e.error = *e.remeasured - *e.target;
    e.tolerance = 1.5;
    e.confidence = heard.hiss_weight;
    // Without a second hiss reading there is no error, and the status is then approximate.
    e.status = e.error && std::abs(*e.error) <= 1.5 ? Status::reproduced : Status::approximate;
    e.note = "the recording's hiss under the replayed samples (measured with the floor held on, as the recording's was), "
             "set to the measured level and not iterated";
    fit_report.entries.push_back(std::move(e));
  }
  {
    Entry e;
    e.field = "instrument";
    e.quantity = "replay.rt60_s";
    e.unit = "s";
    e.target = decay;
    e.remeasured = best->environment.rt60;
    // The error is in percent of the target: 0.56 s against 0.5 s is 12, within the tolerance of
    // 15.
    if (e.target && e.remeasured) e.error = (*e.remeasured / *e.target - 1) * 100;
    e.tolerance = 15;
    e.confidence = environment.recording.confidence;
    // The order of the tests matters: the error exists only when both the target and the second
    // reading do, so it is read last. This entry is written even when the room was not measured,
    // then with the default status.
    if (!decay)
      e.status = Status::default_value;
    else if (!e.remeasured || !(std::abs(*e.error) <= 15))
      e.status = Status::approximate;
    else
      e.status = Status::reproduced;
    e.note = dry ? "the dry samples replayed through the fitted environment"
                 : baked ? "the room baked into the samples, replayed with an empty environment"
                         : "the dry take replayed without a room";
    fit_report.entries.push_back(std::move(e));
  }
  // Unlike the decay entry, this one is left out unless both ratios were measured, so its error
  // can be computed without further tests.
  if (environment.recording.drr_db && best->environment.drr_db) {
    Entry e;
    e.field = "instrument";
    e.quantity = "replay.drr_db";
    e.unit = "dB";
    e.target = environment.recording.drr_db;
    e.remeasured = best->environment.drr_db;
    e.error = *e.remeasured - *e.target;
    e.tolerance = 2.5;
    e.confidence = environment.recording.drr_confidence;
    e.status = std::abs(*e.error) > 2.5 ? Status::approximate : Status::reproduced;
    e.note = "direct-to-reverb ratio of the replay";
    fit_report.entries.push_back(std::move(e));
  }
  if (std::any_of(best->instrument.zones.begin(), best->instrument.zones.end(),
                  [](const instrument::Zone& z) { return z.loop.has_value(); }))
    fit_report.could_not.push_back(Issue::create(
        "instrument.loops", "the loop points are written into the zones, but the sampled voice plays recordings once: a "
                            "held note ends when its sample does"));
  // The moves come last because the entries and the loop test above still read the best round.
  return FittedInstrument{std::move(best->definition), std::move(best->instrument)};
}

}  // namespace vorn_instrument_lab::capture::fit
