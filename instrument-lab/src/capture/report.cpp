// The capture analysis document: every key always present, absent and
// non-finite values as null, numbers rounded as the document fixes them.
#include <array>
#include <cmath>

#include "instrument-lab/src/capture/mod.h"
#include "instrument-lab/src/report.h"

namespace vorn_instrument_lab::capture {

namespace {

using vorn_base::json::Value;

// Plain doubles go through opt, as the optional fields do, so a measurement keeps the same
// rounding and the same null when it changes from a double to an optional.
Value rounded(double v, int decimals) { return opt(v, decimals); }

// JSON has no NaN or infinity, so those become null; a finite value keeps full precision. Used for
// the hum's mains frequency and the room bands' centres.
Value unrounded(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }

// The factor of 1000 is applied before rounding, so `decimals` counts places of a millisecond:
// 0.01234 s at one decimal is written as 12.3. An absent time stays null rather than becoming 0.
Value ms(std::optional<double> seconds, int decimals) {
  return seconds ? opt(*seconds * 1000.0, decimals) : Value(nullptr);
}

// The explicit std::string conversion lets one template take lists of strings as well as lists of
// views or character pointers. An empty list gives an empty array, not null, so a reader can
// iterate without a test.
template <class T>
Value texts(const std::vector<T>& list) {
  Value out = Value::array();
  for (const auto& t : list) out.push_back(std::string(t));
  return out;
}

// A two-element array whose meaning rests on position, as in [hz, db] for spectrum points. Each
// half has its own number of decimals, and a non-finite half becomes null without shortening the
// array.
Value pair(double a, int da, double b, int db) {
  Value out = Value::array();
  out.push_back(rounded(a, da));
  out.push_back(rounded(b, db));
  return out;
}

// The name is derived from the key on the spot, so the two cannot disagree in the document; the
// remaining deviation is carried by the cents.
Value pitch_json(const notes::NotePitch& p) {
  Value out = Value::object();
  out["hz"] = rounded(p.hz, 3);
  out["key"] = static_cast<std::int64_t>(p.key);
  out["name"] = note_name(p.key);
  out["cents"] = rounded(p.cents, 1);
  out["confidence"] = rounded(p.confidence, 2);
  out["spread_cents"] = rounded(p.spread_cents, 1);
  return out;
}

// Partials keep the order of the measured list, and a note without them still gets an empty array.
// The inharmonicity has six decimals because such coefficients are small: 0.0004 would round to 0
// at two places.
Value timbre_json(const notes::NoteTimbre& t) {
  Value out = Value::object();
  Value partials = Value::array();
  for (const auto& p : t.partials) {
    Value one = Value::object();
    one["k"] = p.number;
    one["hz"] = rounded(p.hz, 2);
    one["relative_db"] = rounded(p.db, 1);
    partials.push_back(std::move(one));
  }
  out["partials"] = std::move(partials);
  out["inharmonicity"] = rounded(t.inharmonicity, 6);
  out["attack_centroid_hz"] = rounded(t.attack_centroid_hz, 0);
  out["centroid_hz"] = rounded(t.centroid_hz, 0);
  out["decay_db_per_s"] = rounded(t.decay_db_per_s, 1);
  out["t60_s"] = opt(t.t60_s, 2);
  return out;
}

// Times are in seconds at four decimals, a step of 0.1 ms, while fades are converted to
// milliseconds. The loop's own times get a finer step because a loop point that is slightly off
// can be heard.
Value sample_json(const notes::NoteSample& s) {
  Value out = Value::object();
  out["start_s"] = rounded(s.start_s, 4);
  out["end_s"] = rounded(s.end_s, 4);
  out["fade_in_ms"] = ms(s.fade_in_s, 1);
  out["fade_out_ms"] = ms(s.fade_out_s, 1);
  out["root_key"] = static_cast<std::int64_t>(s.root_key);
  out["cents"] = rounded(s.cents, 1);
  out["ends_in"] = s.ends_in;
  out["decayed_db"] = rounded(s.decayed_db, 1);
  out["bleed_db"] = opt(s.bleed_db, 1);
  // This flag and the loop object below read the same optional, so `loopable` is true exactly when
  // `loop` is an object.
  out["loopable"] = s.loop.has_value();
  if (s.loop) {
    Value loop = Value::object();
    // Five decimals round to within 5 microseconds, well under one sample at 48 kHz (about 20.8
    // microseconds), so the sample position can be recovered from the number.
    loop["start_s"] = rounded(s.loop->start_s, 5);
    loop["end_s"] = rounded(s.loop->end_s, 5);
    loop["correlation"] = rounded(s.loop->correlation, 4);
    loop["crossfade_ms"] = ms(s.loop->crossfade_s, 0);
    out["loop"] = std::move(loop);
  } else {
    // Written out as null so that the key exists on both paths; dropping this branch would make
    // the document's shape depend on the note.
    out["loop"] = nullptr;
  }
  // Both arms are spelled as Value because a string and nullptr have no common type for the
  // conditional operator. The same form recurs below for the other optional texts and objects.
  out["not_loopable"] = s.not_loopable ? Value(*s.not_loopable) : Value(nullptr);
  return out;
}

// Pitch, timbre and sample are each optional and turn into null independently, so a reader must
// test them one by one: a note may have a pitch and still lack a sample, with the reason in
// `why_no_sample`.
Value note_json(const notes::Note& n) {
  Value out = Value::object();
  out["index"] = n.index;
  out["onset_s"] = rounded(n.onset_s, 4);
  out["end_s"] = rounded(n.end_s, 3);
  out["attack_ms"] = ms(n.attack_s, 1);
  // The number of attacks is written, not the list itself; the cast gives the JSON value a
  // fixed-width type whatever size_t is on the platform.
  out["attacks"] = static_cast<std::uint64_t>(n.attacks.size());
  out["peak_dbfs"] = rounded(n.peak_db, 1);
  out["velocity"] = rounded(n.velocity, 2);
  out["polyphony"] = notes::polyphony_name(n.polyphony);
  out["pitch"] = n.pitch ? pitch_json(*n.pitch) : Value(nullptr);
  Value pitches = Value::array();
  for (double hz : n.pitches_hz) pitches.push_back(rounded(hz, 2));
  out["pitches_hz"] = std::move(pitches);
  out["harmonic_share"] = rounded(n.harmonic_share, 2);
  out["timbre"] = n.timbre ? timbre_json(*n.timbre) : Value(nullptr);
  out["sample"] = n.sample ? sample_json(*n.sample) : Value(nullptr);
  out["why_no_sample"] = n.why_no_sample ? Value(*n.why_no_sample) : Value(nullptr);
  return out;
}

// The long-term spectrum becomes [hz, db] pairs, and the resonances become objects in the order
// they were found. The four band edges are optional one by one, so a low edge can be present while
// a high edge is null.
Value tone_json(const tone::Tone& t) {
  Value out = Value::object();
  Value ltas = Value::array();
  for (const auto& [hz, db] : t.ltas) ltas.push_back(pair(hz, 1, db, 1));
  out["ltas"] = std::move(ltas);
  out["tilt_db_per_octave"] = rounded(t.tilt_db_per_octave, 2);
  out["centroid_hz"] = rounded(t.centroid_hz, 0);
  Value bw = Value::object();
  bw["low_3db_hz"] = opt(t.low_3db_hz, 0);
  bw["low_12db_hz"] = opt(t.low_12db_hz, 0);
  bw["high_3db_hz"] = opt(t.high_3db_hz, 0);
  bw["high_12db_hz"] = opt(t.high_12db_hz, 0);
  bw["limited_by_sample_rate"] = t.limited_by_sample_rate;
  bw["edge_in_noise_floor"] = t.edge_in_noise_floor;
  out["bandwidth"] = std::move(bw);
  Value res = Value::array();
  for (const auto& r : t.resonances) {
    Value one = Value::object();
    one["hz"] = rounded(r.hz, 0);
    one["gain_db"] = rounded(r.gain_db, 1);
    one["q"] = rounded(r.q, 2);
    one["kind"] = r.kind;
    res.push_back(std::move(one));
  }
  out["resonances"] = std::move(res);
  out["confidence"] = rounded(t.confidence, 2);
  return out;
}

// Whole-recording levels come first, then the compression estimate as a nested object with its own
// confidence; the confidence at the end belongs to the dynamics as a whole.
Value dynamics_json(const dynamics::Dynamics& d) {
  Value out = Value::object();
  out["peak_dbfs"] = rounded(d.peak_dbfs, 2);
  out["rms_dbfs"] = rounded(d.rms_dbfs, 2);
  out["crest_db"] = rounded(d.crest_db, 2);
  out["integrated_lufs"] = opt(d.integrated_lufs, 2);
  out["loudness_range_lu"] = opt(d.loudness_range_lu, 2);
  const auto& c = d.compression;
  Value comp = Value::object();
  comp["verdict"] = c.verdict;
  comp["threshold_dbfs_at_output"] = opt(c.threshold_dbfs_at_output, 1);
  comp["ratio"] = opt(c.ratio, 2);
  comp["release_ms"] = opt(c.release_ms, 0);
  // Both ends of the range are present or the whole value is null, so a half-open range never
  // appears here. The ends are rounded to whole milliseconds.
  comp["release_range_ms"] = c.release_range_ms ? pair(c.release_range_ms->first, 0, c.release_range_ms->second, 0) : Value(nullptr);
  comp["decays_used"] = c.decays_used;
  comp["evidence"] = c.evidence;
  comp["confidence"] = rounded(c.confidence, 2);
  out["compression"] = std::move(comp);
  out["confidence"] = rounded(d.confidence, 2);
  return out;
}

// The verdict and the two note counts are written whether or not the harmonic measures exist,
// which lets a reader tell a finding based on many notes from one with little behind it.
Value saturation_json(const saturation::Saturation& s) {
  Value out = Value::object();
  out["verdict"] = s.verdict;
  out["character"] = s.character ? Value(*s.character) : Value(nullptr);
  out["thd_db"] = opt(s.thd_db, 1);
  out["even_odd_db"] = opt(s.even_odd_db, 1);
  out["harmonics_db"] = opt(s.harmonics_db, 1);
  out["drive"] = opt(s.drive, 2);
  Value slopes = Value::array();
  for (const auto& [k, slope] : s.slopes) {
    Value one = Value::object();
    one["k"] = k;
    one["slope"] = rounded(slope, 2);
    slopes.push_back(std::move(one));
  }
  out["slopes"] = std::move(slopes);
  out["notes_used"] = s.notes_used;
  out["notes_with_evidence"] = s.notes_with_evidence;
  out["confidence"] = rounded(s.confidence, 2);
  return out;
}

// The two limits are written even when wow or flutter is null, so the absence of an estimate can
// be read together with the limit that applied.
Value wow_flutter_json(const modulation::Modulation& m) {
  Value out = Value::object();
  out["wow"] = modulation_json(m.wow);
  out["flutter"] = modulation_json(m.flutter);
  out["wow_limit_cents"] = rounded(m.wow_limit_cents, 2);
  out["flutter_limit_cents"] = rounded(m.flutter_limit_cents, 2);
  out["residual_cents"] = rounded(m.residual_cents, 2);
  out["notes_used"] = m.notes_used;
  out["seconds_used"] = rounded(m.seconds_used, 2);
  out["confidence"] = rounded(m.confidence, 2);
  return out;
}

// Hiss and crackle are objects in either case, with a `present` flag inside, whereas hum is null
// when there is none. A reader therefore tests the flag for the first two and the object itself
// for hum.
Value noise_json(const noise::NoiseFloor& n) {
  Value out = Value::object();
  out["measured"] = n.measured;
  out["clean"] = n.clean;
  out["level_dbfs"] = rounded(n.level_dbfs, 1);
  out["measured_seconds"] = rounded(n.measured_seconds, 2);
  out["digital_silence_seconds"] = rounded(n.digital_silence_seconds, 2);
  Value bands = Value::array();
  for (const auto& [hz, db] : n.bands) bands.push_back(pair(hz, 1, db, 1));
  out["bands"] = std::move(bands);
  Value hiss = Value::object();
  hiss["present"] = n.hiss.present;
  hiss["level_dbfs"] = rounded(n.hiss.level_dbfs, 1);
  hiss["psd_tilt_db_per_octave"] = rounded(n.hiss.psd_tilt_db_per_octave, 2);
  hiss["color"] = n.hiss.color;
  out["hiss"] = std::move(hiss);
  if (n.hum) {
    Value hum = Value::object();
    // The mains frequency is written as it stands, while the measured fundamental has two
    // decimals, so a small offset such as 50.02 against 50 stays visible.
    hum["mains_hz"] = unrounded(n.hum->mains_hz);
    hum["fundamental_hz"] = rounded(n.hum->fundamental_hz, 2);
    hum["level_dbfs"] = rounded(n.hum->level_dbfs, 1);
    Value harmonics = Value::array();
    for (const auto& h : n.hum->harmonics) {
      Value one = Value::object();
      one["k"] = static_cast<std::uint64_t>(h.number);
      one["hz"] = rounded(h.hz, 2);
      one["level_dbfs"] = rounded(h.level_dbfs, 1);
      harmonics.push_back(std::move(one));
    }
    hum["harmonics"] = std::move(harmonics);
    out["hum"] = std::move(hum);
  } else {
    out["hum"] = nullptr;
  }
  Value crackle = Value::object();
  crackle["present"] = n.crackle.present;
  crackle["count"] = n.crackle.count;
  crackle["per_second"] = rounded(n.crackle.per_second, 2);
  crackle["level_dbfs"] = rounded(n.crackle.level_dbfs, 1);
  out["crackle"] = std::move(crackle);
  out["confidence"] = rounded(n.confidence, 2);
  return out;
}

// The per-band correlations are a bare array, so a value's place in the list is the only thing
// that says which band it belongs to; the order must be kept.
Value stereo_json(const stereo::Stereo& s) {
  Value out = Value::object();
  out["is_stereo"] = s.is_stereo;
  out["correlation"] = rounded(s.correlation, 3);
  out["width"] = rounded(s.width, 3);
  out["side_to_mid_db"] = rounded(s.side_to_mid_db, 1);
  out["balance_db"] = rounded(s.balance_db, 2);
  Value bands = Value::array();
  for (double c : s.band_correlation) bands.push_back(rounded(c, 3));
  out["band_correlation"] = std::move(bands);
  out["confidence"] = rounded(s.confidence, 2);
  return out;
}

// A band without a usable decay carries NaN in fit_r and xi_permille, set by make_band in the room
// analysis, and both come out as null here. The optional times are independent: a band can have a
// t20 without a t30.
Value band_json(const room::Band& b) {
  Value out = Value::object();
  out["hz"] = unrounded(b.hz);
  out["rt60_s"] = opt(b.rt60, 3);
  out["t20_s"] = opt(b.t20, 3);
  out["t30_s"] = opt(b.t30, 3);
  out["edt_s"] = opt(b.edt, 3);
  out["fit_r"] = rounded(b.fit_r, 4);
  out["xi_permille"] = rounded(b.xi_permille, 1);
  out["decays"] = static_cast<std::uint64_t>(b.decays);
  out["kind"] = b.kind;
  out["drr_db"] = opt(b.drr_db, 1);
  out["confidence"] = rounded(b.confidence, 2);
  return out;
}

// The file name is a constant here and not part of the plan, so code that stores the response
// under a name has to agree with this text. Decay times and ratios are parallel per-band arrays
// read by position.
Value plan_json(const room::ImpulsePlan& p) {
  Value out = Value::object();
  out["file"] = "room-ir.wav";
  Value rt60 = Value::array(), drr = Value::array();
  for (double t : p.rt60) rt60.push_back(rounded(t, 3));
  for (double d : p.drr_db) drr.push_back(rounded(d, 1));
  out["rt60_s"] = std::move(rt60);
  out["drr_db"] = std::move(drr);
  out["predelay_ms"] = rounded(p.predelay * 1000.0, 1);
  out["stereo_correlation"] = opt(p.stereo_correlation, 2);
  out["seed"] = p.seed;
  return out;
}

}  // namespace

// Names a key with middle C, key 60, as C4: 60 / 12 - 1 = 4 with remainder 0. Key 69 gives 5 - 1 =
// 4 and remainder 9, hence A4. Sharps are used throughout, never flats.
std::string note_name(std::int32_t key) {
  static constexpr std::array<const char*, 12> names{"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  // Widened to 64 bits first, since negating the lowest 32-bit key below would overflow.
  const std::int64_t k = key;
  // Integer division truncates toward zero, so negative keys need their own branch to round down.
  // Key -1 gives -((1 + 11) / 12) - 1 = -2, the octave below key 0, which is C-1.
  const std::int64_t octave = (k >= 0 ? k / 12 : -((-k + 11) / 12)) - 1;
  // The remainder takes the sign of the dividend, so 12 is added before the second modulo to keep
  // the index in 0 ... 11: key -1 becomes 11, a B.
  const std::int64_t pc = ((k % 12) + 12) % 12;
  return std::string(names[static_cast<std::size_t>(pc)]) + std::to_string(octave);
}

Value axis(const vibe::Axis& a) {
  Value out = Value::object();
  out["value"] = rounded(a.value, 2);
  out["confidence"] = rounded(a.confidence, 2);
  out["basis"] = texts(a.basis);
  return out;
}

Value issues(std::span<const Issue> list) {
  Value out = Value::array();
  for (const auto& i : list) {
    Value one = Value::object();
    one["what"] = i.what;
    one["why"] = i.why;
    out.push_back(std::move(one));
  }
  return out;
}

// Shared by the instrument's vibrato and the recording's wow and flutter, so the three have the
// same shape: null, or an object with rate, depth and confidence.
Value modulation_json(const std::optional<modulation::Estimate>& e) {
  if (!e) return nullptr;
  Value out = Value::object();
  out["rate_hz"] = rounded(e->rate_hz, 2);
  out["depth_cents"] = rounded(e->depth_cents, 2);
  out["confidence"] = rounded(e->confidence, 2);
  return out;
}

// Builds each section as a local object and moves it into the document when complete, so a section
// must not be touched after its move. The report is only read, and equal reports give equal
// documents.
Value CaptureReport::to_json() const {
  Value out = Value::object();
  out["format"] = "vorn-capture-analysis";
  out["version"] = 1;
  Value source = Value::object();
  source["rate"] = rate;
  source["stereo"] = stereo;
  source["seconds"] = rounded(seconds, 3);
  source["analyzed_seconds"] = rounded(analyzed_seconds, 3);
  source["analysis_rate"] = analysis_rate;
  source["peak_dbfs"] = rounded(peak_dbfs, 2);
  source["clipped_samples"] = clipped_samples;
  out["source"] = std::move(source);

  Value ins = Value::object();
  ins["kind"] = instrument.kind;
  ins["description"] = instrument.description;
  ins["confidence"] = rounded(instrument.confidence, 2);
  ins["vibrato"] = modulation_json(instrument.vibrato);
  Value note_list = Value::array();
  for (const auto& n : instrument.notes) note_list.push_back(note_json(n));
  ins["notes"] = std::move(note_list);
  ins["could_not_measure"] = issues(instrument.could_not_measure);
  out["instrument"] = std::move(ins);

  const auto& a = attitude;
  Value att = Value::object();
  att["words"] = texts(a.words);
  att["description"] = a.description;
  Value att_axes = Value::object();
  att_axes["clean_worn"] = axis(a.clean_worn);
  att_axes["gentle_pushed"] = axis(a.gentle_pushed);
  att["axes"] = std::move(att_axes);
  att["confidence"] = rounded(a.confidence, 2);
  att["tone"] = tone_json(a.tone);
  att["dynamics"] = dynamics_json(a.dynamics);
  att["saturation"] = saturation_json(a.saturation);
  att["wow_flutter"] = wow_flutter_json(a.wow_flutter);
  att["noise_floor"] = noise_json(a.noise_floor);
  att["stereo"] = stereo_json(a.stereo);
  att["could_not_measure"] = issues(a.could_not_measure);
  out["attitude"] = std::move(att);

  // Aliases into the report, not copies. The section mixes two sources: words, axes, distance and
  // confidence come from the environment, the decay and reflection figures from the room inside
  // it.
  const auto& e = environment;
  const auto& r = e.room;
  Value env = Value::object();
  env["words"] = texts(e.words);
  env["description"] = e.description;
  Value env_axes = Value::object();
  env_axes["close_far"] = axis(e.close_far);
  env_axes["small_vast"] = axis(e.small_vast);
  env["axes"] = std::move(env_axes);
  env["distance"] = e.distance;
  env["confidence"] = rounded(e.confidence, 2);
  env["rt60_s"] = opt(r.rt60, 3);
  // Must be read together with the decay time above: when true, no note stopped sharply, and the
  // time, if there is one, comes from the notes' own decays. The flag can be true while the time
  // is null.
  env["rt60_upper_bound"] = r.upper_bound;
  env["edt_s"] = opt(r.edt, 3);
  env["predelay_ms"] = ms(r.predelay, 1);
  env["predelay_spread_ms"] = ms(r.predelay_spread, 1);
  env["drr_db"] = opt(r.drr_db, 1);
  env["releases"] = static_cast<std::uint64_t>(r.releases);
  env["tail_correlation"] = opt(r.tail_correlation, 3);
  Value bands = Value::array();
  for (const auto& b : r.bands) bands.push_back(band_json(b));
  env["bands"] = std::move(bands);
  env["impulse_response"] = e.impulse_response ? plan_json(*e.impulse_response) : Value(nullptr);
  env["could_not_measure"] = issues(e.could_not_measure);
  out["environment"] = std::move(env);
  out["guidance"] = texts(guidance);
  return out;
}

}  // namespace vorn_instrument_lab::capture
