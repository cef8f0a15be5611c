/*
 * Builds the text of the two XML documents of the archive by appending to strings. `project` fills
 * two strings side by side: the track list, and the arrangement whose lanes point back to those
 * tracks by id, so both must use the same ids in the same pass. Each strip yields a rendered pair
 * and a muted source pair, the latter filled by the drum, recording or note helper according to
 * the strip. Clip times are in beats while audio content is in seconds, and beats per second
 * converts between them. Two repeat budgets run through the note helpers by reference, so the
 * order of the strips matters.
 */
#include "native-audio/src/bounce/dawproject/xml.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "base/src/decimal_text.h"
#include "base/src/json.h"
#include "base/src/unicode.h"
#include "core/src/instrument_catalog/instrument_catalog.h"
#include "core/src/loop_format/queries.h"
#include "core/src/session/song_midi.h"
#include "instrument/src/builtins/shipped.h"

namespace vorn_native_audio::bounce::dawproject::xml {

namespace lf = vorn_core::loop_format;
namespace lp = vorn_core::looper;
using vorn_base::format_decimal;

namespace {

constexpr const char* declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string b(bool v) { return v ? "true" : "false"; }

// The flag lists may be shorter than the track count; an index past the end reads as false.
bool flag_at(const std::vector<bool>& flags, std::size_t i) { return i < flags.size() && flags[i]; }

// Decides whether a layer's clips are written enabled. A layer without a group or in group 0
// counts by itself; one in group 3 counts only when its active flag is set, and an unset flag
// reads as false.
bool counts(const lf::Layer& layer) {
  return !layer.group || *layer.group == 0.0 || layer.active.value_or(false);
}

bool on_track(const lf::Layer& layer, std::size_t track) { return lp::track_index(layer.track).value == track; }

// `time` and `duration` are beats, the unit of the enclosing lanes, but `play_start` is seconds
// into the file because the clip declares its content in seconds. The inner duration is the whole
// file's, however little of it the clip plays.
void audio_clip(std::string& out, double time, double duration, double play_start, bool enable, const Media& media) {
  out += "<Clip time=\"" + format_decimal(time) + "\" duration=\"" + format_decimal(duration) + "\" playStart=\"" +
         format_decimal(play_start) + "\" contentTimeUnit=\"seconds\" enable=\"" + b(enable) +
         "\"><Audio timeUnit=\"seconds\" channels=\"" + std::to_string(media.channels) + "\" sampleRate=\"" +
         std::to_string(media.sample_rate) + "\" duration=\"" + format_decimal(media.seconds) + "\"><File path=\"" +
         media.name + "\"/></Audio></Clip>\n";
}

// A 10 second file at 2 beats per second becomes a clip of 20 beats at beat 0. A file without any
// length gives no clip, and its lane stays empty.
void rendered_clip(std::string& out, const Media& media, double beats_per_second) {
  const double duration = media.seconds * beats_per_second;
  if (duration > 0) audio_clip(out, 0, duration, 0, true, media);
}

void lanes(std::string& out, std::string_view track, const std::string& clips) {
  out += "<Lanes track=\"" + std::string(track) + "\"><Clips>\n" + clips + "</Clips></Lanes>\n";
}

std::string note(double time, double duration, double key, int channel, double velocity) {
  return "<Note time=\"" + format_decimal(time) + "\" duration=\"" + format_decimal(duration) + "\" key=\"" +
         format_decimal(key) + "\" channel=\"" + std::to_string(channel) + "\" vel=\"" + format_decimal(velocity) +
         "\"/>\n";
}

std::string drum_clips(const lp::Document& d) {
  std::string out;
  if (!d.drums) return out;
  // Song mode covers the whole document; any other mode writes the pattern once, cut at the
  // document's length.
  const double end = d.drums->mode == vorn_core::drum_machine::Mode::Song ? d.length
                                                                           : std::min(d.pattern_end(4.0), d.length);
  const auto part = vorn_core::session::song_midi::drum_part(end, *d.drums, "");
  std::map<std::uint64_t, std::vector<vorn_core::session::arrangement::DrumHit>> bars;
  for (const auto& hit : part.hits) {
    // Written as a negated comparison so that a beat that is not a number is dropped too.
    if (!(hit.beat < end)) continue;
    const double bar = std::floor(hit.beat / 4.0);
    // Bars are 4 beats: a hit at 9.5 falls in bar 2. The cap keeps the conversion to an integer
    // within range, and a hit before beat 0 goes to bar 0.
    const std::uint64_t index = bar > 0 ? static_cast<std::uint64_t>(std::min(bar, 4294967295.0)) : 0;
    bars[index].push_back(hit);
  }
  for (const auto& [bar, hits] : bars) {
    const double start = static_cast<double>(bar) * 4.0;
    // The last bar may be cut short: with an end of 10, bar 2 runs from 8 to 10. Bars without hits
    // have no map entry and so no clip.
    const double clip_end = std::min(start + 4.0, end);
    out += "<Clip time=\"" + format_decimal(start) + "\" duration=\"" + format_decimal(clip_end - start) +
           "\" playStart=\"0\"><Notes>\n";
    // Note times count from the clip's start, so the hit at 9.5 is written at 1.5. A hit lasts an
    // eighth of a beat, or less where the clip ends first. Channel 9, counted from 0, is the
    // General MIDI drum channel.
    for (const auto& hit : hits)
      out += note(hit.beat - start, std::min(clip_end - hit.beat, 0.125), hit.key, 9, hit.strength);
    out += "</Notes></Clip>\n";
  }
  return out;
}

std::string recorded_clips(const lp::Document& d, std::size_t track, const Recordings& recordings, double bps) {
  std::string out;
  // `origin` is the beat where the recording's first sample falls. With origin 2, a window from 4
  // to 12, a 3 second recording and 2 beats per second, the sound ends at beat 8: the clip runs
  // from 4 to 8 and starts 1 second into the file. An id without media, or a window the recording
  // does not reach, adds nothing. Callers must have checked `layer.audio`.
  const auto clip = [&](const lf::Layer& layer, double offset, lf::Span window, bool enable) {
    const auto found = recordings.find(layer.audio->id);
    if (found == recordings.end()) return;
    const double origin = layer.audio->at + offset;
    const double start = std::max(window.first, origin);
    const double end = std::min({window.second, origin + found->second.seconds * bps, d.length});
    if (end - start > 0) audio_clip(out, start, end - start, (start - origin) / bps, enable, found->second);
  };
  // Enabled clips follow the ranges worked out from the counting layers of this track together,
  // not layer by layer, and `cover.layer` indexes `d.layers`.
  const auto covers = lf::audio_cover(d.layers, [&](std::size_t, const lf::Layer& layer) {
    return on_track(layer, track) && layer.audio && layer.span && counts(layer);
  });
  for (const auto& cover : covers)
    for (const auto& window : cover.ranges) clip(d.layers[cover.layer], cover.offset, window, true);
  // Layers that do not count are left out of the cover and written instance by instance as
  // disabled clips, so the alternate recordings stay available in the project without sounding.
  for (const auto& layer : d.layers) {
    if (!on_track(layer, track) || !layer.audio || counts(layer)) continue;
    for (const lf::Window w : lf::instances(layer)) clip(layer, w.offset, w.range, false);
  }
  return out;
}

std::string note_clips(const lp::Document& d, std::size_t track, std::size_t& counted, std::size_t& alternates) {
  std::string out;
  for (const auto& layer : d.layers) {
    if (!on_track(layer, track) || layer.audio) continue;
    const bool enable = counts(layer);
    std::vector<lf::LoopNote> notes;
    // Layers that do not count draw on a budget of their own, so their repeats cannot use up that
    // of the notes that sound.
    for (const auto& sounding : lf::sounding_notes(layer, enable ? counted : alternates))
      if (sounding.note.beat < d.length) notes.push_back(sounding.note);
    if (notes.empty()) continue;
    // The clip starts at the layer's span or its earliest note, whichever comes first, so no note
    // gets a negative time. It ends at the visible end or the last note's end, whichever is later,
    // but not past the document. Span start 4, notes at 5 and 7 of 2 beats each, visible end 8 and
    // length 8 give a clip from 4 to 8.
    double start = std::numeric_limits<double>::infinity();
    for (const auto& n : notes) start = std::min(start, n.beat);
    if (layer.span) start = std::min(start, layer.span->first);
    double end = lf::visible_end(layer).value_or(start);
    for (const auto& n : notes) end = std::max(end, n.beat + n.duration);
    end = std::min(end, d.length);
    out += "<Clip time=\"" + format_decimal(start) + "\" duration=\"" + format_decimal(end - start) +
           "\" playStart=\"0\" enable=\"" + b(enable) + "\"";
    if (layer.take) out += " name=\"Take " + format_decimal(*layer.take) + "\"";
    out += "><Notes>\n";
    // In that example the note at 7 is written at time 3 and shortened to 1 beat. The key is cut
    // to a whole number, so 60.7 becomes 60.
    for (const auto& n : notes)
      out += note(n.beat - start, std::min(n.duration, end - n.beat), std::trunc(std::clamp(n.midi, 0.0, 255.0)), 0,
                  n.velocity);
    out += "</Notes></Clip>\n";
  }
  return out;
}

bool audio_track(const lp::Document& d, std::size_t track) {
  return track < d.kinds.size() && d.kinds[track] == lf::TrackKind::Audio;
}

// The name from the document or the audio kind, if any.
std::optional<std::string> own_name(const song::Song& song, const stems::Strip& strip) {
  // A strip without a track is the drum strip. It gets its name here, which is why code that finds
  // no own name may dereference `strip.track`.
  if (!strip.track) return "Drums";
  const std::size_t t = *strip.track;
  if (t < song.document.names.size() && song.document.names[t]) return *song.document.names[t];
  return std::nullopt;
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto scalar = vorn_base::unicode::next_scalar(text, pos);
    // Each undecodable byte costs one replacement character, and stepping over it lets decoding
    // resume at the next byte.
    if (!scalar) {
      ++pos;
      vorn_base::unicode::append_utf8(out, 0xFFFD);
      continue;
    }
    const char32_t c = *scalar;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF) {
          vorn_base::unicode::append_utf8(out, 0xFFFD);
        } else {
          vorn_base::unicode::append_utf8(out, c);
        }
    }
  }
  return out;
}

std::string metadata(std::string_view title) {
  return std::string(declaration) + "<MetaData><Title>" + escape(title) + "</Title></MetaData>\n";
}

// `id` and `content` go in as they are, so they must be plain text needing no escapes. The channel
// id derives from the track id, "channel-track-1" for "track-1", and the destination must match
// the id of the master channel that `project` writes.
void track(std::string& out, std::string_view id, std::string_view name, std::string_view content, bool mute,
           bool solo) {
  out += "<Track id=\"" + std::string(id) + "\" name=\"" + escape(name) + "\" contentType=\"" + std::string(content) +
         "\" loaded=\"true\"><Channel id=\"channel-" + std::string(id) +
         "\" role=\"regular\" destination=\"master\" audioChannels=\"2\" solo=\"" + b(solo) + "\"><Mute value=\"" +
         b(mute) + "\"/><Volume unit=\"linear\" value=\"1\"/></Channel></Track>\n";
}

// Takes the first name found: the strip's own, "Audio 3" for the audio track at index 2, then the
// instrument's. The instrument is the track's, or the song's where the track sets none, and its id
// is looked up in the custom table, the catalog and the shipped definitions; the bare id is the
// last resort.
std::string track_name(const song::Song& song, const song::Setup& setup, const stems::Strip& strip) {
  if (auto own = own_name(song, strip)) return *own;
  const std::size_t t = *strip.track;
  const lp::Document& d = song.document;
  if (audio_track(d, t)) return "Audio " + std::to_string(t + 1);
  const std::string id = t < d.instruments.size() && d.instruments[t] ? lp::instrument_text(*d.instruments[t])
                                                                       : std::string(song.instrument.id());
  auto custom = setup.instruments.name_of(id);
  if (custom) return *custom;
  if (const auto* record = vorn_core::instrument_catalog::by_id(id)) return std::string(record->name);
  if (const auto definition = vorn_instrument::suite::suite(id)) {
    if (auto parsed = vorn_base::json::parse(*definition)) {
      if (const auto name = vorn_base::json::find_str(*parsed, "name")) return std::string(*name);
    }
  }
  return id;
}

std::string project(const song::Song& song, const song::Setup& setup, const std::vector<StripMedia>& strips,
                    const Recordings& recordings, const Media& mix) {
  const lp::Document& d = song.document;
  // Beats per second: 120 bpm gives 2.
  const double bps = song.bpm / 60.0;
  std::string head = std::string(declaration) + "<Project version=\"1.0\"><Application name=\"VORN\" version=\"0.1.0\"/>"
                     "<Transport><Tempo unit=\"bpm\" value=\"" + format_decimal(song.bpm) +
                     "\"/><TimeSignature numerator=\"4\" denominator=\"4\"/></Transport><Structure>\n";
  std::string arrangement = "<Arrangement><Lanes timeUnit=\"beats\">\n";
  // Both budgets start equal and are shared by all note strips, not renewed for each.
  std::size_t counted = lf::repeat_budget(d.layers);
  std::size_t alternates = counted;

  const auto muted = [&](const stems::Strip& s) {
    if (s.track) return flag_at(d.muted, *s.track);
    return d.drums && d.drums->strip.mute;
  };
  const auto soloed = [&](const stems::Strip& s) {
    if (s.track) return flag_at(d.soloed, *s.track);
    return d.drums && d.drums->strip.solo;
  };
  // Looks at all tracks of the song, including those that have no strip in the list.
  bool any_solo = d.drums && d.drums->strip.solo;
  for (std::size_t t = 0; t < song::track_count; ++t) any_solo = any_solo || flag_at(d.soloed, t);
  // When the soloed track is not among the strips, no exported channel would show the solo, so
  // every strip is muted instead to keep the same silence.
  const bool solo_elsewhere =
      any_solo && std::none_of(strips.begin(), strips.end(), [&](const StripMedia& s) { return soloed(s.strip); });

  std::vector<std::string> names;
  for (const auto& s : strips) names.push_back(track_name(song, setup, s.strip));
  // Counting runs on the untouched `names`; counting on `shown` would miss the second of a pair
  // once the first is renamed. Two tracks that share an instrument name become "Piano (Track 1)"
  // and "Piano (Track 3)". Names from the document, "Drums" and "Audio 3" stay as they are.
  std::vector<std::string> shown = names;
  for (std::size_t i = 0; i < strips.size(); ++i) {
    const auto& strip = strips[i].strip;
    if (!strip.track || own_name(song, strip) || audio_track(d, *strip.track)) continue;
    if (std::count(names.begin(), names.end(), names[i]) > 1)
      shown[i] = names[i] + " (Track " + std::to_string(*strip.track + 1) + ")";
  }

  for (std::size_t i = 0; i < strips.size(); ++i) {
    const stems::Strip& strip = strips[i].strip;
    // Ids follow the position in the list, not the song's track index, and tie each track to its
    // lanes.
    const std::string n = std::to_string(i + 1);
    track(head, "track-" + n, shown[i], "audio", muted(strip) || solo_elsewhere, soloed(strip));
    std::string clips;
    rendered_clip(clips, strips[i].media, bps);
    lanes(arrangement, "track-" + n, clips);
    const bool audio = strip.track && audio_track(d, *strip.track);
    // Muted regardless of the strip's own state, since the rendered clip already carries this
    // sound and both together would double it.
    track(head, "source-" + n, shown[i] + (audio ? " (recordings)" : " (notes)"), audio ? "audio" : "notes", true,
          false);
    std::string sources;
    if (!strip.track) sources = drum_clips(d);
    else if (audio) sources = recorded_clips(d, *strip.track, recordings, bps);
    else sources = note_clips(d, *strip.track, counted, alternates);
    lanes(arrangement, "source-" + n, sources);
  }
  track(head, "reference", "VORN mix (reference)", "audio", true, false);
  std::string reference;
  rendered_clip(reference, mix, bps);
  lanes(arrangement, "reference", reference);
  // The master channel's id is the destination every other channel names. The structure closes
  // here, so no track may be added to `head` afterwards.
  head += "<Track id=\"master-track\" name=\"Master\" contentType=\"audio notes\"><Channel id=\"master\" "
          "role=\"master\" audioChannels=\"2\"><Volume unit=\"linear\" value=\"1\"/></Channel></Track></Structure>";
  return head + arrangement + "</Lanes></Arrangement></Project>\n";
}

}  // namespace vorn_native_audio::bounce::dawproject::xml
