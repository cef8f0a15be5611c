// The voicing table: every built-in, stock suite and signature instrument
// measured as a player hears it (velocity curve at key 60, level at 0.8, a
// five-note chord's and a four-bar phrase's true peak, the note-off above
// 8 kHz, a note of duration 0 beside a 10 ms one, brightness 0 and 4), with
// FluidSynth and FluidR3_GM playing the same notes on the instrument's
// General MIDI program beside each figure. Writes a Markdown table.
//
//   vorn_voicing [--rate <hz>] [id ...]
//   vorn_voicing [--rate <hz>] --probe <id> <key> <velocity> <seconds> [brightness]
//   vorn_voicing [--rate <hz>] --kits [kit id ...]
//   vorn_voicing [--rate <hz>] --strings [id ...]
//   vorn_voicing [--rate <hz>] --keys [--macro <name>=<value> ...] [id ...]
//   vorn_voicing [--rate <hz>] --controls [id ...]
//   vorn_voicing [--rate <hz>] --bands [id ...]
// The probe plays one note and prints its loudness, peaks, fundamental, how
// its tail ends and its level every half second, FluidSynth's beside it.
// A table takes minutes: each instrument and case it starts is told on
// stderr with how many instruments remain, the table going to stdout.
#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "instrument-lab/src/analysis.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument-lab/src/render_phrase.h"
#include "instrument-lab/src/voicing.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/instrument.h"

namespace {

namespace lab = vorn_instrument_lab;
namespace voicing = lab::voicing;
using lab::phrase::Phrase;

// Every Fluid loads its sounds from this one path. When the font is not there, ready() turns false
// and the mode being run ends with exit code 1.
constexpr const char* sound_font = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// "vorn_voicing: 3/31 piano: keyboard range (28 more after it)" on stderr.
void progress(std::size_t index, std::size_t total, const std::string& id, const char* step) {
  // The index counts from 0 and must be below total, because total - index - 1 is unsigned and
  // would wrap round to a huge number.
  std::fprintf(stderr, "vorn_voicing: %zu/%zu %s: %s (%zu more after it)\n", index + 1, total, id.c_str(), step,
               total - index - 1);
  std::fflush(stderr);
}

// FluidSynth at the render's rate, reverb and chorus off, its default gain.
class Fluid {
 public:
  // The order matters here: the settings are filled in before the synth is created from them, and
  // the font can only be loaded into an existing synth.
  explicit Fluid(std::uint32_t rate) {
    // The log functions belong to the whole process, not to one synth. With all levels set to null
    // FluidSynth prints nothing itself, so a font that fails to load shows only through ready().
    for (int level = FLUID_PANIC; level <= FLUID_DBG; ++level)
      fluid_set_log_function(level, nullptr, nullptr);
    settings_ = new_fluid_settings();
    fluid_settings_setnum(settings_, "synth.sample-rate", static_cast<double>(rate));
    fluid_settings_setint(settings_, "synth.reverb.active", 0);
    fluid_settings_setint(settings_, "synth.chorus.active", 0);
    // FluidSynth cuts off sounding voices once its polyphony is used up. A high limit leaves room
    // for the notes a pedal or a long release keeps ringing.
    fluid_settings_setint(settings_, "synth.polyphony", 256);
    synth_ = new_fluid_synth(settings_);
    // The call gives the font's id, which play() needs to select a program, or FLUID_FAILED, which
    // ready() tests for. The last argument has the channels' programs reassigned from the new
    // font.
    font_ = fluid_synth_sfload(synth_, sound_font, 1);
    rate_ = rate;
  }
  // The class owns two raw FluidSynth handles which its destructor frees, so a copy would free
  // them a second time.
  Fluid(const Fluid&) = delete;
  Fluid& operator=(const Fluid&) = delete;
  ~Fluid() {
    // The synth goes first because it still refers to the settings it was made from.
    delete_fluid_synth(synth_);
    delete_fluid_settings(settings_);
  }
  bool ready() const { return font_ != FLUID_FAILED; }

  // The phrase's notes and pedal on `program`, into its release plus tail.
  // `drums` plays the phrase on the percussion channel's standard kit.
  std::pair<std::vector<float>, std::vector<float>> play(const Phrase& p, int program, bool drums = false) {
    // One synth serves many phrases, so each starts by dropping the voices, the held pedal and the
    // controller values of the phrase before. For very quiet tails controls() goes further and
    // makes a new synth for each instrument.
    fluid_synth_system_reset(synth_);
    // FluidSynth counts channels from 0, so 9 is MIDI channel 10, the percussion channel. Bank 128
    // is where a SoundFont keeps its drum kits, and program 0 there is the standard kit.
    const int channel = drums ? 9 : 0;
    fluid_synth_program_select(synth_, channel, font_, drums ? 128 : 0, drums ? 0 : program);
    struct Event {
      std::size_t frame;
      int kind;  // 0 off, 1 on, 2 pedal up, 3 pedal down
      int key;
      int velocity;
    };
    std::vector<Event> events;
    // Times become whole frames by truncation, and a negative time counts as 0. At 48000 Hz, 0.5 s
    // is frame 24000.
    const auto frame = [&](double t) { return static_cast<std::size_t>(std::max(0.0, t) * rate_); };
    for (const auto& n : p.notes) {
      // A note-on takes only a whole key, so a fractional one goes to the nearest: 60.4 plays as
      // 60. Our own renderer is handed the phrase with its key unrounded.
      const int key = static_cast<int>(std::lround(n.key));
      // MIDI velocity 0 is a note-off: the quietest note is 1.
      const int velocity = std::clamp(static_cast<int>(std::lround(n.velocity * 127.0)), 1, 127);
      // Each note becomes two events. The list is out of time order until the sort below, since
      // all notes are queued before any pedal move.
      events.push_back({frame(n.start), 1, key, velocity});
      events.push_back({frame(n.start + n.duration), 0, key, 0});
    }
    for (const auto& s : p.pedal) {
      events.push_back({frame(s.down), 3, 0, 0});
      events.push_back({frame(s.up), 2, 0, 0});
    }
    // At one frame, offs before ons, so a zero-length note still strikes.
    std::ranges::stable_sort(events, [](const Event& a, const Event& b) {
      // The comparison only sets ons apart from everything else at the same frame. Being stable,
      // the sort leaves offs ahead of pedal moves, as they were queued. When a key is struck again
      // at the frame where it is let go, the off ends the old note and not the new one.
      return a.frame != b.frame ? a.frame < b.frame : (a.kind == 1) < (b.kind == 1);
    });
    // The buffers end at the last release plus the phrase's tail. An event at or past that frame
    // is never sent, as the loop stops first.
    const std::size_t total = frame(p.last_release() + p.tail);
    std::vector<float> left(total), right(total);
    std::size_t at = 0, next = 0;
    // Each pass sends the events that are due, then renders up to the next event, the end, or 256
    // frames, whichever comes first. With the next event at frame 300, the passes cover 0 to 256
    // and 256 to 300, and the event is sent before frame 300 is rendered.
    while (at < total) {
      while (next < events.size() && events[next].frame <= at) {
        const Event& e = events[next++];
        if (e.kind == 1) fluid_synth_noteon(synth_, channel, e.key, e.velocity);
        if (e.kind == 0) fluid_synth_noteoff(synth_, channel, e.key);
        // Controller 64 is the sustain pedal, where 127 is down and 0 is up.
        if (e.kind >= 2) fluid_synth_cc(synth_, channel, 64, e.kind == 3 ? 127 : 0);
      }
      std::size_t until = total;
      // The events up to this frame have been sent, so the next one lies ahead. The at + 1 still
      // guarantees that each pass renders at least one frame and the loop moves on.
      if (next < events.size()) until = std::min(until, std::max(events[next].frame, at + 1));
      const auto n = static_cast<int>(std::min<std::size_t>(until - at, 256));
      // The offset 0 and step 1 write each channel as a plain run of samples into its own buffer,
      // starting where the last pass ended.
      fluid_synth_write_float(synth_, n, left.data() + at, 0, 1, right.data() + at, 0, 1);
      at += static_cast<std::size_t>(n);
    }
    return {std::move(left), std::move(right)};
  }

 private:
  fluid_settings_t* settings_ = nullptr;
  fluid_synth_t* synth_ = nullptr;
  // It starts as failed, so ready() can turn true only after a load has succeeded.
  int font_ = FLUID_FAILED;
  // It has to equal the synth's own sample rate, or play() would place its events at the wrong
  // times.
  std::uint32_t rate_ = 48000;
};

// The highest single sample of either channel in dBFS, with no interpolation between samples: a
// peak of 0.5 gives about -6.0. Silence gives -200, which keeps the logarithm away from 0 and the
// result finite.
double peak_db(const std::vector<float>& left, const std::vector<float>& right) {
  double peak = 0.0;
  for (const auto* channel : {&left, &right})
    for (const float x : *channel) peak = std::max(peak, static_cast<double>(std::fabs(x)));
  return peak > 1e-10 ? 20.0 * std::log10(peak) : -200.0;
}

// Plays the voicing phrases through FluidSynth to fill the same struct that voicing::measure
// returns for our instrument, so main can print the two field by field. The brightness fields and
// the count of pedalled voices are not set here, and main prints those for our side alone.
voicing::Measures fluid_measures(Fluid& fluid, int program, std::uint32_t rate) {
  voicing::Measures m;
  const double r = static_cast<double>(rate);
  const auto lufs = [&](const Phrase& p) {
    const auto [l, rr] = fluid.play(p, program);
    return lab::analysis::integrated_loudness(l, rr, r);
  };
  for (std::size_t i = 0; i < voicing::velocities.size(); ++i) {
    const Phrase p = voicing::single(voicing::velocities[i], 1.0, rate);
    const auto [l, rr] = fluid.play(p, program);
    m.velocity_lufs[i] = lab::analysis::integrated_loudness(l, rr, r);
    // The note at 0.8 also supplies the release figures, which saves rendering it again. The
    // comparison is exact, so the three fields are filled only if the velocity list holds this
    // very value. The 1.0 passed to each is where the one-second note ends.
    if (voicing::velocities[i] == 0.8) {
      m.note_off = voicing::note_off_db(l, rr, r, 0.0, 1.0, 0.02);
      m.key_up = voicing::key_up_db(l, rr, r, 1.0, 0.02);
      m.tail_cut = voicing::tail_cut_db(l, rr, r, 1.0);
    }
  }
  m.zero_velocity_lufs = lufs(voicing::single(0.0, 1.0, rate));
  {
    const auto [l, rr] = fluid.play(voicing::chord(rate), program);
    m.chord_peak = lab::analysis::true_peak_db(l, rr);
  }
  {
    const auto [l, rr] = fluid.play(voicing::four_bars(rate), program);
    m.phrase_peak = lab::analysis::true_peak_db(l, rr);
  }
  {
    // On and off fall on the same frame here, so this reading depends on play() sending offs
    // before ons.
    const auto [l, rr] = fluid.play(voicing::single(0.8, 0.0, rate), program);
    m.zero_peak = peak_db(l, rr);
  }
  {
    const auto [l, rr] = fluid.play(voicing::single(0.8, 0.01, rate), program);
    m.short_peak = peak_db(l, rr);
  }
  {
    const auto [l, rr] = fluid.play(voicing::single(0.8, voicing::hold_seconds, rate), program);
    // The level is compared between half a second after the strike and half a second before the
    // key-up, which leaves out both the attack and the release. For a hold of 8 s that is from 0.5
    // s to 7.5 s.
    m.hold_db = voicing::level_change(l, rr, r, 0.5, voicing::hold_seconds - 0.5);
  }
  return m;
}

// Gives the FluidSynth half of the second table: the loudness of each range key at velocity 0.8,
// then the true peak and the fundamental of one key at full velocity.
voicing::KeyRange fluid_keys(Fluid& fluid, int program, std::uint32_t rate) {
  voicing::KeyRange k;
  const double r = static_cast<double>(rate);
  for (std::size_t i = 0; i < voicing::range_keys.size(); ++i) {
    Phrase p = voicing::single(0.8, 1.0, rate);
    // voicing::single makes a phrase of one note, and the callers that need another key overwrite
    // it in place, as here.
    p.notes[0].key = voicing::range_keys[i];
    const auto [l, rr] = fluid.play(p, program);
    k.lufs[i] = lab::analysis::integrated_loudness(l, rr, r);
  }
  Phrase p = voicing::single(1.0, 1.0, rate);
  p.notes[0].key = voicing::loud_key;
  const auto [l, rr] = fluid.play(p, program);
  k.loud_peak = lab::analysis::true_peak_db(l, rr);
  // The expected pitch is equal temperament with key 69 at 440 Hz, twelve keys to the octave: key
  // 81 gives 880 Hz and key 60 about 261.6 Hz.
  const auto note = lab::analysis::analyze_note(l, rr, r, 0.0, 2.0, 440.0 * std::pow(2.0, (voicing::loud_key - 69.0) / 12.0));
  // With no fundamental found the field keeps its default.
  if (note.fundamental) k.loud_fundamental = note.fundamental->hz;
  return k;
}

// A missing value and an infinite or undefined one both print as a dash, so a measure that could
// not be taken never looks like a number. With one decimal, -12.34 prints as -12.3.
std::string num(std::optional<double> x, int decimals = 1) {
  if (!x || !std::isfinite(*x)) return "–";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, *x);
  return text;
}

// Our figure always stands before the slash and FluidSynth's after it, and either can be a dash on
// its own.
std::string pair(std::optional<double> ours, std::optional<double> theirs) {
  return num(ours) + " / " + num(theirs);
}

// Unlike pair(), both values are our own, taken at two settings of one control, and are rounded to
// whole numbers.
std::string pair_of(std::optional<double> a, std::optional<double> b) { return num(a, 0) + " / " + num(b, 0); }

// Entries 0 and 3 are the curve's ends, velocities 0.2 and 1.0 in the table's heading. A curve
// from -30 to -12 LUFS rises by 18 LU. If either end is missing there is no rise to give.
std::optional<double> rise(const voicing::Measures& m) {
  if (!m.velocity_lufs[0] || !m.velocity_lufs[3]) return std::nullopt;
  return *m.velocity_lufs[3] - *m.velocity_lufs[0];
}

int probe(Fluid& fluid, std::uint32_t rate, const std::string& id, double key, double velocity, double seconds,
          std::optional<double> brightness) {
  auto definition = voicing::played(id);
  if (!definition) {
    std::fprintf(stderr, "%s: %s\n", id.c_str(), definition.error().c_str());
    return 1;
  }
  // The compiled instrument is needed only for its General MIDI program. The render below starts
  // from the definition again.
  auto compiled = lab::render::compile(*definition);
  if (!compiled) {
    std::fprintf(stderr, "%s: %s\n", id.c_str(), compiled.error().c_str());
    return 1;
  }
  Phrase p = voicing::single(velocity, seconds, rate);
  p.notes[0].key = key;
  // The long tail lets the half-second levels at the end follow the note well into its release.
  p.tail = 4.0;
  // Brightness reaches our render only: play() reads a phrase's notes and pedal and nothing else,
  // so FluidSynth's figures stay the same whatever is given here.
  p.controls.brightness = brightness;
  // A definition file finds its samples beside it, as in its instrument folder.
  lab::Options options;
  // The error_code overload makes a failed lookup count as not a file instead of throwing, so a
  // built-in's id leaves the folder unset. For a path such as voices/a.json the folder is voices.
  if (std::error_code e; std::filesystem::is_regular_file(id, e)) options.folder = std::filesystem::path(id).parent_path();
  auto r = lab::render_phrase(*definition, p, options);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", id.c_str(), r.error().c_str());
    return 1;
  }
  const auto [fl, fr] = fluid.play(p, compiled->metadata.gm_program);
  const double hz = static_cast<double>(rate);
  const auto& a = r->report.analysis;
  // The analysis may list no notes. The empty optional then turns the fundamental and its cents
  // into dashes, where reading the first note would run past the end.
  const auto& f = a.notes.empty() ? std::optional<lab::analysis::Fundamental>{} : a.notes[0].second.fundamental;
  // Each num() makes a temporary string that lives until the whole printf statement ends, which is
  // what keeps its c_str() pointer valid. Storing such a pointer in a variable first would leave
  // it dangling.
  std::printf("refused %llu; LUFS %s / %s; true peak %.2f / %.2f dBTP; sample peak %.2f / %.2f dBFS; fundamental %s Hz "
              "(%s cents); centroid %s / %s Hz; note-off %s / %s dB\n",
              static_cast<unsigned long long>(r->report.refused_notes), num(a.integrated_lufs).c_str(),
              num(lab::analysis::integrated_loudness(fl, fr, hz)).c_str(), a.true_peak,
              lab::analysis::true_peak_db(fl, fr), a.sample_peak, peak_db(fl, fr),
              f ? num(f->hz).c_str() : "–", f ? num(f->cents).c_str() : "–",
              num(voicing::mean_centroid(r->audio.left, r->audio.right, hz)).c_str(),
              num(voicing::mean_centroid(fl, fr, hz)).c_str(),
              num(voicing::note_off_db(r->audio.left, r->audio.right, hz, 0.0, seconds, 0.02)).c_str(),
              num(voicing::note_off_db(fl, fr, hz, 0.0, seconds, 0.02)).c_str());
  std::printf("tail cut %.1f / %.1f dBFS\n", voicing::tail_cut_db(r->audio.left, r->audio.right, hz, seconds),
              voicing::tail_cut_db(fl, fr, hz, seconds));
  if (!a.notes.empty()) {
    std::printf("partials (Hz dB):");
    for (const auto& partial : a.notes[0].second.partials) std::printf(" %.1f %.1f", partial.hz, partial.relative_db);
    std::printf("\n");
  }
  const auto ours = lab::analysis::rms_series(r->audio.left, r->audio.right, hz, 0.5);
  const auto theirs = lab::analysis::rms_series(fl, fr, hz, 0.5);
  std::printf("dB RMS every 0.5 s:");
  // The two renders need not be equally long, so the loop runs to the longer one and prints a dash
  // where the shorter has ended.
  for (std::size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i)
    std::printf(" %s/%s", i < ours.size() ? num(ours[i]).c_str() : "–", i < theirs.size() ? num(theirs[i]).c_str() : "–");
  std::printf("\n");
  return 0;
}

// Strikes each pad three times on FluidSynth's percussion channel, at 0.2, 0.8 and 1.0, then plays
// the beat once for its peak. The pads come out in the order of the notes given.
voicing::KitMeasures fluid_kit(Fluid& fluid, std::span<const int> notes, std::uint32_t rate) {
  voicing::KitMeasures k;
  const double r = static_cast<double>(rate);
  for (const int note : notes) {
    voicing::PadMeasure pad{note, {}, {}, {}, {}};
    std::array<std::optional<double>, 3> lufs;
    for (const auto& [i, velocity] : {std::pair{0, 0.2}, std::pair{1, 0.8}, std::pair{2, 1.0}}) {
      const auto [l, rr] = fluid.play(voicing::hit(note, velocity, rate), 0, true);
      lufs[static_cast<std::size_t>(i)] = voicing::hit_lufs(l, rr, r);
      // Only the middle hit, at 0.8, goes on to the decay times. The soft and the loud one serve
      // just for the range.
      if (i != 1) continue;
      pad.decay = voicing::decay_seconds(l, rr, r);
      pad.deep_decay = voicing::decay_seconds(l, rr, r, voicing::tom_drop_db);
    }
    pad.lufs = lufs[1];
    // The range is the loud hit less the soft one: -12 LUFS against -27 gives 15 LU. It stays
    // empty unless both could be measured.
    if (lufs[0] && lufs[2]) pad.range = *lufs[2] - *lufs[0];
    k.pads.push_back(pad);
  }
  const auto [l, rr] = fluid.play(voicing::beat(rate), 0, true);
  k.beat_peak = lab::analysis::true_peak_db(l, rr);
  return k;
}

// Each kit's pads beside the General MIDI kit's
// same pads: level at 0.8, against the kick, velocity range and decay; and
// a two-bar beat's true peak.
int kits(Fluid& fluid, std::uint32_t rate, std::vector<std::string> ids) {
  if (ids.empty())
    for (const auto id : vorn_instrument::kits::ids) ids.emplace_back(id);
  // This one list is measured on both sides, and gm_pad relies on that: it uses the pad it finds
  // without testing for a miss, so each note looked up has to be in here.
  std::vector<int> notes{voicing::kick_note, voicing::snare_note, voicing::closed_hat_note};
  notes.insert(notes.end(), voicing::tom_notes.begin(), voicing::tom_notes.end());
  notes.insert(notes.end(), voicing::other_notes.begin(), voicing::other_notes.end());
  // The General MIDI kit does not change from one kit to the next, so it is measured once, before
  // the loop.
  const voicing::KitMeasures gm = fluid_kit(fluid, notes, rate);
  const auto gm_pad = [&](int note) {
    return *std::ranges::find_if(gm.pads, [&](const voicing::PadMeasure& p) { return p.note == note; });
  };
  std::printf("| kit | pad | LUFS at 0.8 | LU against the kick | range 0.2→1.0 LU | decay ms | to 40 dB ms |\n"
              "|---|---|---|---|---|---|---|\n");
  int failures = 0;
  for (std::size_t index = 0; index < ids.size(); ++index) {
    const std::string& id = ids[index];
    progress(index, ids.size(), id, "pads and a beat");
    // A shipped kit's id, or a definition file being voiced.
    const auto text = vorn_instrument::kits::kit(id);
    // Both arms of the conditional need the same type, so the shipped kit's text is wrapped in the
    // std::expected that from_arg returns. Both cases can then share the error check below.
    const auto definition =
        text ? std::expected<lab::render::Definition, std::string>(lab::render::Definition{std::string(*text)})
             : lab::render::Definition::from_arg(id);
    if (!definition) {
      std::fprintf(stderr, "%s: %s\n", id.c_str(), definition.error().c_str());
      ++failures;
      continue;
    }
    const auto ours = voicing::kit(*definition, notes, rate);
    if (!ours) {
      std::fprintf(stderr, "%s: %s\n", id.c_str(), ours.error().c_str());
      ++failures;
      continue;
    }
    // Looks up the kick's level within the kit it is given, so each side is compared with its own
    // kick.
    const auto kick = [](const voicing::KitMeasures& k) -> std::optional<double> {
      for (const auto& p : k.pads)
        if (p.note == voicing::kick_note) return p.lufs;
      return std::nullopt;
    };
    // The difference shows the balance inside a kit whatever its overall level: a snare at -20
    // against a kick at -18 is -2 LU.
    const auto against = [](std::optional<double> x, std::optional<double> k) -> std::optional<double> {
      if (!x || !k) return std::nullopt;
      return *x - *k;
    };
    const auto ms = [](std::optional<double> x) -> std::optional<double> {
      if (!x) return std::nullopt;
      return 1000.0 * *x;
    };
    for (const auto& p : ours->pads) {
      const auto theirs = gm_pad(p.note);
      std::printf("| %s | %d | %s | %s | %s | %s / %s | %s / %s |\n", id.c_str(), p.note,
                  pair(p.lufs, theirs.lufs).c_str(),
                  pair(against(p.lufs, kick(*ours)), against(theirs.lufs, kick(gm))).c_str(),
                  pair(p.range, theirs.range).c_str(), num(ms(p.decay), 0).c_str(), num(ms(theirs.decay), 0).c_str(),
                  num(ms(p.deep_decay), 0).c_str(), num(ms(theirs.deep_decay), 0).c_str());
    }
    std::printf("| %s | beat dBTP | %s | | | | |\n", id.c_str(), pair(ours->beat_peak, gm.beat_peak).c_str());
    // A kit's rows are flushed as soon as they are done, so a table sent to a file or a pipe can
    // be followed while the rest is still being measured.
    std::fflush(stdout);
  }
  // A kit that fails is reported and passed over, and the others still get their rows. The exit
  // code tells that at least one went wrong.
  return failures == 0 ? 0 : 1;
}

// The General MIDI program of what `id` plays as, told on stderr when it
// does not compile.
std::optional<int> program_of(const std::string& id,
                              const std::expected<lab::render::Definition, std::string>& definition) {
  // A definition that failed to load hands its error on as a failed compile, so both kinds of
  // failure are reported in one place. A caller that gets a program back therefore knows the
  // definition holds a value and may dereference it.
  auto compiled = definition ? lab::render::compile(*definition)
                             : std::expected<vorn_instrument::compile::CompiledInstrument, std::string>(
                                   std::unexpected(definition.error()));
  if (!compiled) {
    std::fprintf(stderr, "%s: %s\n", id.c_str(), compiled.error().c_str());
    return std::nullopt;
  }
  return compiled->metadata.gm_program;
}

// The strings' measures: loudness in velocity steps of 0.05 at keys 36, 60
// and 84 (the least rise from one step to the next), the held note's
// left/right correlation, and each of keys 96-108's largest distance from
// the harmonic series among components within 40 dB of the loudest, at
// 44.1, 48 and 96 kHz whatever the table's rate (as voicing::series reads
// it: as played, and with the vibrato at depth 0).
int strings(Fluid& fluid, std::uint32_t rate, std::vector<std::string> ids) {
  if (ids.empty()) ids.emplace_back("vorn-strings");
  const double r = static_cast<double>(rate);
  int failures = 0;
  for (std::size_t index = 0; index < ids.size(); ++index) {
    const std::string& id = ids[index];
    auto definition = voicing::played(id);
    const auto program = program_of(id, definition);
    if (!program) {
      ++failures;
      continue;
    }
    for (const double key : {36.0, 60.0, 84.0}) {
      progress(index, ids.size(), id, key == 36.0 ? "velocity steps at key 36" : key == 60.0 ? "velocity steps at key 60"
                                                                                              : "velocity steps at key 84");
      const auto ours = voicing::steps(*definition, key, rate);
      if (!ours) {
        std::fprintf(stderr, "%s: %s\n", id.c_str(), ours.error().c_str());
        ++failures;
        // A key that fails counts as a failure, but the remaining keys are still tried.
        continue;
      }
      std::printf("%s key %.0f LUFS by 0.05:", id.c_str(), key);
      double least = 1e9;
      for (std::size_t i = 0; i < voicing::velocity_steps; ++i) {
        std::printf(" %s", num(ours->lufs[i]).c_str());
        // Only neighbouring steps that were both measured are compared. Levels of -30.0, -28.5 and
        // -27.9 give a least step of 0.6 LU, and a negative result means that a harder strike came
        // out quieter.
        if (i > 0 && ours->lufs[i] && ours->lufs[i - 1]) least = std::min(least, *ours->lufs[i] - *ours->lufs[i - 1]);
      }
      std::printf("; least step %.2f LU\n", least);
    }
    progress(index, ids.size(), id, "width of a held note");
    std::printf("%s left/right correlation at keys 36 / 48 / 60 / 72 / 84:", id.c_str());
    // The line has already been begun when a render fails, so the failure is only noted here. The
    // newline is printed first, and then the instrument is given up without its top keys being
    // read.
    bool held_failed = false;
    for (const double key : {36.0, 48.0, 60.0, 72.0, 84.0}) {
      Phrase held = voicing::single(0.8, 1.0, rate);
      held.notes[0].key = key;
      auto ours = lab::render_phrase(*definition, held, {});
      if (!ours) {
        std::fprintf(stderr, "%s: %s\n", id.c_str(), ours.error().c_str());
        held_failed = true;
        break;
      }
      const auto [fl, fr] = fluid.play(held, *program);
      std::printf(" %s / %s",
                  num(voicing::correlation(ours->audio.left, ours->audio.right, r, voicing::correlation_from,
                                           voicing::correlation_to), 2).c_str(),
                  num(voicing::correlation(fl, fr, r, voicing::correlation_from, voicing::correlation_to), 2).c_str());
    }
    std::printf("\n");
    if (held_failed) {
      ++failures;
      continue;
    }
    // At every common rate, not only the table's: a top key's period is a
    // few dozen samples, so the string runs a different number of substeps
    // a period at each rate and can be in tune at one and not another.
    for (const std::uint32_t top_rate : {44100u, 48000u, 96000u}) {
      progress(index, ids.size(), id,
               top_rate == 44100u ? "top keys against the series at 44.1 kHz"
               : top_rate == 48000u ? "top keys against the series at 48 kHz"
                                    : "top keys against the series at 96 kHz");
      std::vector<voicing::SeriesReading> readings;
      for (double key = 96.0; key <= 108.0; key += 1.0) {
        auto reading = voicing::series(*definition, key, top_rate);
        if (!reading) {
          std::fprintf(stderr, "%s: %s\n", id.c_str(), reading.error().c_str());
          ++failures;
          // An empty reading holds the failed key's place. The lines below work out the key as 96
          // plus the index, so leaving it out would shift all later keys down by one.
          readings.emplace_back();
          continue;
        }
        readings.push_back(*reading);
      }
      // Both lines come from the same readings, first with the vibrato as played and then with it
      // still, so no note is rendered again for the second.
      for (const bool played : {true, false}) {
        if (played) {
          // The vibrato figures in this heading are those of the first reading, key 96, and stand
          // for the whole line.
          std::printf("%s cents off the series within 40 dB at %u Hz, as played (beyond a vibrato of %.1f cents at "
                      "%.1f Hz):",
                      id.c_str(), top_rate, readings.front().sweep_cents, readings.front().vibrato_hz);
        } else {
          std::printf("%s cents off the series within 40 dB at %u Hz, vibrato at depth 0:", id.c_str(), top_rate);
        }
        double worst = 0.0;
        for (std::size_t i = 0; i < readings.size(); ++i) {
          const auto& off = played ? readings[i].played : readings[i].still;
          // Zero or less means the key is not off the series, so it prints as 0.0 without naming a
          // component. A dash further down means there was no reading at all.
          if (off && off->cents <= 0.0) {
            std::printf(" key %zu 0.0", 96 + i);
          } else if (off) {
            std::printf(" key %zu %.1f (%.0f Hz, %.1f dB down)", 96 + i, off->cents, off->hz, off->below_db);
            worst = std::max(worst, off->cents);
          } else {
            std::printf(" key %zu –", 96 + i);
          }
        }
        std::printf("; worst %.1f cents\n", worst);
      }
    }
  }
  return failures == 0 ? 0 : 1;
}

// What a pianist hears at the keys, beside FluidSynth's same program: a
// staccato note's fall after its key-up at keys 36 and 60, the highs of the
// key-up against the held note at every key and velocity of the bound (the
// worst), fifty repeated strikes' peaks against the first (and at a full
// gate the loudest over the first), the top keys'
// fundamentals in cents from equal temperament, and a held note's level
// 1 s past its peak.
// The standard release and reverb controls heard in a note's tail: its
// level 0.4 s past the key-up at release 0.02 s, the instrument's own and
// 2 s, and at reverb 0, 0.5 and 1; FluidSynth's plain note beside them.
int controls(std::uint32_t rate, std::vector<std::string> ids) {
  if (ids.empty()) ids = voicing::instrument_ids();
  const double r = static_cast<double>(rate);
  std::printf("| instrument | GM | release 0.02 / own / 2 s, dB 0.4 s past the key-up | reverb 0 / 0.5 / 1 | "
              "FluidSynth |\n|---|---|---|---|---|\n");
  int failures = 0;
  for (std::size_t index = 0; index < ids.size(); ++index) {
    const std::string& id = ids[index];
    progress(index, ids.size(), id, "release and reverb");
    const auto definition = voicing::played(id);
    const auto program = program_of(id, definition);
    if (!program) {
      ++failures;
      continue;
    }
    // Renders the control phrase with one setting of release and reverb and reads how far the tail
    // has fallen. An empty release leaves the instrument its own. A failed render is counted and
    // becomes a dash, while the rest of the row still prints.
    const auto tail = [&](std::optional<double> release, double reverb) -> std::optional<double> {
      auto out = lab::render_phrase(*definition, voicing::controlled(release, reverb, rate), {});
      if (!out) {
        std::fprintf(stderr, "%s: %s\n", id.c_str(), out.error().c_str());
        ++failures;
        return std::nullopt;
      }
      return voicing::fall_db(out->audio.left, out->audio.right, r, voicing::control_note, voicing::control_after);
    };
    // The instrument's own release with no reverb belongs to both groups of columns, so it is
    // rendered once and printed twice.
    const auto own = tail(std::nullopt, 0.0);
    // A synth of its own: one that played another program before leaves
    // something of it in a tail this quiet.
    Fluid fluid(rate);
    if (!fluid.ready()) {
      std::fprintf(stderr, "vorn_voicing: cannot load %s\n", sound_font);
      return 1;
    }
    const auto [fl, fr] = fluid.play(voicing::controlled(std::nullopt, 0.0, rate), *program);
    std::printf("| %s | %d | %s / %s / %s | %s / %s / %s | %s |\n", id.c_str(), *program, num(tail(0.02, 0.0)).c_str(),
                num(own).c_str(), num(tail(2.0, 0.0)).c_str(), num(own).c_str(), num(tail(std::nullopt, 0.5)).c_str(),
                num(tail(std::nullopt, 1.0)).c_str(),
                num(voicing::fall_db(fl, fr, r, voicing::control_note, voicing::control_after)).c_str());
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}

// The tone of a strike: each octave band from 1 to 8 kHz in a note's first
// 300 ms against its whole spectrum there, at keys 36, 60 and 84 and
// velocities 0.5, 0.8 and 1.0, FluidSynth's same program after the slash.
int bands(Fluid& fluid, std::uint32_t rate, std::vector<std::string> ids) {
  if (ids.empty()) ids = voicing::instrument_ids();
  const double r = static_cast<double>(rate);
  std::printf("| instrument | GM | key |");
  // The heading has one column for each velocity and band, and the rows below go through them in
  // the same order. The edges bound the bands, so there is one band fewer than edges.
  for (const double velocity : voicing::balance_velocities)
    for (std::size_t b = 0; b + 1 < voicing::balance_edges.size(); ++b)
      std::printf(" %.0f–%.0f kHz at %.1f |", voicing::balance_edges[b] / 1000.0, voicing::balance_edges[b + 1] / 1000.0,
                  velocity);
  std::printf("\n|---|---|---|");
  for (std::size_t i = 0; i < voicing::balance_velocities.size() * (voicing::balance_edges.size() - 1); ++i)
    std::printf("---|");
  std::printf("\n");
  int failures = 0;
  for (std::size_t index = 0; index < ids.size(); ++index) {
    const std::string& id = ids[index];
    progress(index, ids.size(), id, "octave bands of the strike");
    const auto definition = voicing::played(id);
    const auto program = program_of(id, definition);
    if (!program) {
      ++failures;
      continue;
    }
    for (const double key : voicing::balance_keys) {
      // The row is gathered in full before it is printed, so a render that fails halfway leaves no
      // broken row in the table.
      std::string row = "| " + id + " | " + std::to_string(*program) + " | " + num(key, 0);
      bool failed = false;
      for (const double velocity : voicing::balance_velocities) {
        Phrase p = voicing::single(velocity, 1.0, rate);
        p.notes[0].key = key;
        const auto ours = lab::render_phrase(*definition, p, {});
        if (!ours) {
          std::fprintf(stderr, "%s: %s\n", id.c_str(), ours.error().c_str());
          failed = true;
          break;
        }
        const auto [fl, fr] = fluid.play(p, *program);
        const auto a = voicing::band_balance(ours->audio.left, ours->audio.right, r);
        const auto b = voicing::band_balance(fl, fr, r);
        for (std::size_t i = 0; i < a.size(); ++i) row += " | " + pair(a[i], b[i]);
      }
      // One failed render ends this instrument: its remaining keys are not tried, it counts once,
      // and the rows already printed stay.
      if (failed) {
        ++failures;
        break;
      }
      std::printf("%s |\n", row.c_str());
      std::fflush(stdout);
    }
  }
  return failures == 0 ? 0 : 1;
}

int keys(Fluid& fluid, std::uint32_t rate, std::vector<std::string> ids, const lab::phrase::Named& macros) {
  if (ids.empty()) ids = voicing::instrument_ids();
  const double r = static_cast<double>(rate);
  int failures = 0;
  std::printf("| instrument | GM | fall at key 36, dB at 100 / 200 / 400 ms | at key 60 | "
              "worst key-up dB (key, velocity) | strikes at keys 36 / 60, most dB from the first | "
              "full gate at keys 36 / 60, loudest dB over the first | "
              "cents at key 36 / 60 / 72 / 87 / 88 / 93 / 99 / 105 / 108 | "
              "key 60 held, dB 1 s past its peak |\n|---|---|---|---|---|---|---|---|---|\n");
  for (std::size_t index = 0; index < ids.size(); ++index) {
    const std::string& id = ids[index];
    progress(index, ids.size(), id, "keys");
    auto definition = voicing::played(id);
    const auto program = program_of(id, definition);
    if (!program) {
      ++failures;
      continue;
    }
    using Audio = std::pair<std::vector<float>, std::vector<float>>;
    bool failed = false;
    // Renders one phrase on both sides. It takes the phrase by value so that it can add the
    // macros, which FluidSynth's side never reads. On failure it sets the flag and returns empty
    // audio, so the measures that follow run on nothing and the check before the printf discards
    // the whole row.
    const auto both = [&](Phrase p) -> std::pair<Audio, Audio> {
      p.controls.macros = macros;
      auto ours = lab::render_phrase(*definition, p, {});
      if (!ours) {
        std::fprintf(stderr, "%s: %s\n", id.c_str(), ours.error().c_str());
        failed = true;
        return {};
      }
      return {Audio{std::move(ours->audio.left), std::move(ours->audio.right)}, fluid.play(p, *program)};
    };
    std::string falls[2];
    for (const auto& [i, key] : {std::pair{0, 36.0}, std::pair{1, 60.0}}) {
      const auto [ours, theirs] = both(voicing::staccato(key, rate));
      for (std::size_t j = 0; j < voicing::fall_after.size(); ++j) {
        const double after = voicing::fall_after[j];
        // The delays are joined by dots within one cell, each with its own pair of figures, in the
        // order of fall_after.
        falls[i] += (j ? " · " : "") +
                    pair(voicing::fall_db(ours.first, ours.second, r, voicing::staccato_seconds, after),
                         voicing::fall_db(theirs.first, theirs.second, r, voicing::staccato_seconds, after));
      }
    }
    // Starting far below any real level lets the first reading take the place at once. The key and
    // velocity are kept along with it, so the table can say where the worst case was heard.
    struct Worst {
      double db = -1e9, key = 0, velocity = 0;
    } worst_ours, worst_theirs;
    for (const double key : voicing::key_up_keys)
      for (const double velocity : voicing::key_up_velocities) {
        Phrase p = voicing::single(velocity, 1.0, rate);
        p.notes[0].key = key;
        const auto [ours, theirs] = both(p);
        // A note without a reading is skipped and cannot become the worst. The two sides are
        // searched apart, so theirs may come from another key and velocity than ours.
        if (const auto d = voicing::key_up_window_db(ours.first, ours.second, r, 1.0); d && *d > worst_ours.db)
          worst_ours = {*d, key, velocity};
        if (const auto d = voicing::key_up_window_db(theirs.first, theirs.second, r, 1.0); d && *d > worst_theirs.db)
          worst_theirs = {*d, key, velocity};
      }
    // The largest distance from the first strike in either direction, without its sign. Peaks of
    // -10.0, -9.5 and -11.2 give 1.2 here, while build_up below gives 0.5 for the same three.
    const auto spread = [](const std::vector<double>& peaks) -> std::optional<double> {
      if (peaks.empty()) return std::nullopt;
      double most = 0.0;
      for (const double p : peaks) most = std::max(most, std::fabs(p - peaks.front()));
      return most;
    };
    // The loudest strike over the first, signed: a build-up reads above 0.
    const auto build_up = [](const std::vector<double>& peaks) -> std::optional<double> {
      if (peaks.empty()) return std::nullopt;
      // The first strike is among those searched, so the result is 0 at the least.
      return *std::ranges::max_element(peaks) - peaks.front();
    };
    std::string struck, full_gate;
    for (const double key : {36.0, 60.0}) {
      const auto [ours, theirs] = both(voicing::strikes(key, rate));
      struck += (key == 36.0 ? "" : " · ") + pair(spread(voicing::strike_peaks(ours.first, ours.second, r)),
                                                  spread(voicing::strike_peaks(theirs.first, theirs.second, r)));
      // The third argument sets how long each strike is held. At a full gate a note's off can meet
      // the next note's on at one frame, where the order play() sorts them into decides that the
      // new note sounds.
      const auto [held, their_held] = both(voicing::strikes(key, rate, voicing::strike_every));
      full_gate += (key == 36.0 ? "" : " · ") +
                   pair(build_up(voicing::strike_peaks(held.first, held.second, r)),
                        build_up(voicing::strike_peaks(their_held.first, their_held.second, r)));
    }
    std::string cents;
    // These keys and their order are spelled out again in the table's heading, so the two have to
    // change together.
    for (const double key : {36.0, 60.0, 72.0, 87.0, 88.0, 93.0, 99.0, 105.0, 108.0}) {
      Phrase p = voicing::single(0.8, 1.0, rate);
      p.notes[0].key = key;
      const auto [ours, theirs] = both(p);
      const auto heard = [&](const Audio& a) { return voicing::fundamental_cents(a.first, a.second, r, key, 0.05, 0.55); };
      cents += (key == 36.0 ? "" : " · ") + pair(heard(ours), heard(theirs));
    }
    // The note is held for 3 s so that the level 1 s past its peak is read with the key still
    // down, provided the peak comes within the first 2 s.
    const auto [held_ours, held_theirs] = both(voicing::single(0.8, 3.0, rate));
    if (failed) {
      ++failures;
      continue;
    }
    std::printf("| %s | %d | %s | %s | %.1f (%.0f, %.1f) / %.1f (%.0f, %.1f) | %s | %s | %s | %s |\n", id.c_str(),
                *program, falls[0].c_str(), falls[1].c_str(), worst_ours.db, worst_ours.key, worst_ours.velocity,
                worst_theirs.db, worst_theirs.key, worst_theirs.velocity,
                struck.c_str(), full_gate.c_str(),
                cents.c_str(),
                pair(voicing::after_peak_db(held_ours.first, held_ours.second, r, 1.0),
                     voicing::after_peak_db(held_theirs.first, held_theirs.second, r, 1.0)).c_str());
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t rate = 48000;
  std::vector<std::string> wanted;
  bool probing = false, kit_table = false, string_table = false, key_table = false, control_table = false,
       band_table = false;
  lab::phrase::Named macros;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that takes a value also checks that another argument follows, and the ++i steps
    // over that value so it is not read again as an id.
    if (arg == "--rate" && i + 1 < argc) {
      rate = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--probe") {
      probing = true;
    } else if (arg == "--kits") {
      kit_table = true;
    } else if (arg == "--strings") {
      string_table = true;
    } else if (arg == "--keys") {
      key_table = true;
    } else if (arg == "--controls") {
      control_table = true;
    } else if (arg == "--bands") {
      band_table = true;
    } else if (arg == "--macro" && i + 1 < argc) {
      // name=value, set on every phrase of --keys (a piano's room off, say).
      const std::string m = argv[++i];
      const auto eq = m.find('=');
      // The text is split at the first equals sign, so room=0 becomes the name room with the value
      // 0. An argument without one adds no macro.
      if (eq != std::string::npos) macros.emplace_back(m.substr(0, eq), std::strtod(m.c_str() + eq + 1, nullptr));
    } else {
      // Whatever matches no option is kept in order. These are instrument ids, or for a probe its
      // id, key, velocity, seconds and brightness by position.
      wanted.push_back(arg);
    }
  }
  // A table option wins over --probe. If several are given, only one table is written: keys first,
  // then bands, controls and kits, with strings last.
  if (kit_table || string_table || key_table || control_table || band_table) {
    Fluid fluid(rate);
    if (!fluid.ready()) {
      std::fprintf(stderr, "vorn_voicing: cannot load %s\n", sound_font);
      return 1;
    }
    if (key_table) return keys(fluid, rate, wanted, macros);
    if (band_table) return bands(fluid, rate, wanted);
    // controls() builds its own synth for each instrument, so the one made above serves here only
    // to find out early whether the font loads.
    if (control_table) return controls(rate, wanted);
    return kit_table ? kits(fluid, rate, wanted) : strings(fluid, rate, wanted);
  }
  std::vector<std::string> ids = wanted.empty() ? voicing::instrument_ids() : wanted;

  Fluid fluid(rate);
  if (!fluid.ready()) {
    std::fprintf(stderr, "vorn_voicing: cannot load %s\n", sound_font);
    return 1;
  }
  if (probing) {
    // Wrong usage ends with code 2, which sets it apart from the 1 given when a font, definition
    // or render fails.
    if (wanted.size() < 4 || wanted.size() > 5) {
      std::fprintf(stderr, "vorn_voicing: --probe <id> <key> <velocity> <seconds> [brightness]\n");
      return 2;
    }
    std::optional<double> brightness;
    if (wanted.size() == 5) brightness = std::strtod(wanted[4].c_str(), nullptr);
    return probe(fluid, rate, wanted[0], std::strtod(wanted[1].c_str(), nullptr),
                 std::strtod(wanted[2].c_str(), nullptr), std::strtod(wanted[3].c_str(), nullptr), brightness);
  }
  // The heading, the separator line and the format string of the rows below have to keep the same
  // number and order of columns.
  std::printf(
      "| instrument | GM | LUFS at 0.2 | 0.5 | 0.8 | 1.0 | rise 0.2→1.0 | velocity 0 | chord dBTP | 4 bars dBTP | "
      "note-off dB | duration 0 dBFS | 10 ms dBFS | brightness 0 | brightness 4 | centroid Hz at 0 / 4 | "
      "8 s hold dB | key-up dB | tail cut dBFS | pedalled voices |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  // The second table's rows are kept until the loop is over. The first table is written while the
  // loop runs, and printing these at once would break into it.
  std::vector<std::string> keyboard;
  int failures = 0;
  for (std::size_t index = 0; index < ids.size(); ++index) {
    const std::string& id = ids[index];
    auto definition = voicing::played(id);
    if (!definition) {
      std::fprintf(stderr, "%s: %s\n", id.c_str(), definition.error().c_str());
      ++failures;
      continue;
    }
    auto compiled = lab::render::compile(*definition);
    if (!compiled) {
      std::fprintf(stderr, "%s: %s\n", id.c_str(), compiled.error().c_str());
      ++failures;
      continue;
    }
    const int program = compiled->metadata.gm_program;
    progress(index, ids.size(), id, "velocity curve, peaks, note-off, brightness, hold and pedal");
    const auto ours = voicing::measure(*definition, rate);
    if (!ours) {
      std::fprintf(stderr, "%s: %s\n", id.c_str(), ours.error().c_str());
      ++failures;
      continue;
    }
    progress(index, ids.size(), id, "FluidSynth on the same notes");
    const voicing::Measures theirs = fluid_measures(fluid, program, rate);
    // The brightness columns hold our figures alone, and only dashes for an instrument that does
    // not take the control. All the paired columns have FluidSynth's figure after the slash.
    std::printf("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %llu |\n",
                id.c_str(), program,
                pair(ours->velocity_lufs[0], theirs.velocity_lufs[0]).c_str(),
                pair(ours->velocity_lufs[1], theirs.velocity_lufs[1]).c_str(),
                pair(ours->velocity_lufs[2], theirs.velocity_lufs[2]).c_str(),
                pair(ours->velocity_lufs[3], theirs.velocity_lufs[3]).c_str(), pair(rise(*ours), rise(theirs)).c_str(),
                pair(ours->zero_velocity_lufs, theirs.zero_velocity_lufs).c_str(),
                pair(ours->chord_peak, theirs.chord_peak).c_str(), pair(ours->phrase_peak, theirs.phrase_peak).c_str(),
                pair(ours->note_off, theirs.note_off).c_str(), pair(ours->zero_peak, theirs.zero_peak).c_str(),
                pair(ours->short_peak, theirs.short_peak).c_str(),
                ours->takes_brightness ? num(ours->brightness_0_lufs).c_str() : "–",
                ours->takes_brightness ? num(ours->brightness_4_lufs).c_str() : "–",
                ours->takes_brightness ? pair_of(ours->brightness_0_centroid, ours->brightness_4_centroid).c_str() : "–",
                pair(ours->hold_db, theirs.hold_db).c_str(), pair(ours->key_up, theirs.key_up).c_str(),
                pair(ours->tail_cut, theirs.tail_cut).c_str(),
                static_cast<unsigned long long>(ours->pedalled_voices));
    std::fflush(stdout);
    progress(index, ids.size(), id, "keyboard range, FluidSynth beside it");
    // Within this loop the name keys stands for the measured range and hides the function of that
    // name. If the range fails, the instrument keeps its row in the first table and has none in
    // the second.
    const auto keys = voicing::key_range(*definition, rate);
    if (!keys) {
      std::fprintf(stderr, "%s: %s\n", id.c_str(), keys.error().c_str());
      ++failures;
      continue;
    }
    const voicing::KeyRange their_keys = fluid_keys(fluid, program, rate);
    std::string row = "| " + id;
    for (std::size_t i = 0; i < voicing::range_keys.size(); ++i) row += " | " + pair(keys->lufs[i], their_keys.lufs[i]);
    row += " | " + pair(keys->loud_peak, their_keys.loud_peak) + " | " +
           num(keys->loud_fundamental) + " / " + num(their_keys.loud_fundamental) + " |";
    keyboard.push_back(row);
  }
  std::printf("\n| instrument |");
  for (const double key : voicing::range_keys) std::printf(" key %.0f |", key);
  std::printf(" key %.0f at 1.0 dBTP | its fundamental Hz |\n|---|", voicing::loud_key);
  // The two extra columns are the loud key's peak and its fundamental, which follow the range keys
  // in each row.
  for (std::size_t i = 0; i < voicing::range_keys.size() + 2; ++i) std::printf("---|");
  std::printf("\n");
  for (const auto& row : keyboard) std::printf("%s\n", row.c_str());
  return failures == 0 ? 0 : 1;
}
