/*
 * Renders a song into a folder of WAVs, MIDI files and a text guide. `write_stems` drives the
 * rest: it lists the strips, renders the mix, then renders each strip alone in both variants, pads
 * the WAVs to one length, and adds the notes and the guide. All output goes under the path of a
 * `Staging` object, whose destructor deletes the folder on an early return; only `Staging::commit`
 * gives it the final name. The mix has to come first, because its frame count sets the length of
 * the stems it contains.
 */
#include "native-audio/src/bounce/stems.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "base/src/atomic_write.h"
#include "base/src/decimal_text.h"
#include "base/src/os_error.h"
#include "core/src/session/song_midi.h"
#include "native-audio/src/bounce/file.h"
#include "native-audio/src/bounce/midi.h"
#include "native-audio/src/bounce/wav.h"

namespace vorn_native_audio::bounce::stems {

namespace fs = std::filesystem;
namespace lp = vorn_core::looper;
using vorn_base::Result;

std::atomic<std::uint64_t> Staging::NEXT{0};

namespace {

// A leftover of a killed run whose process id came back holds a name; the
// next number is taken instead, this many times at most.
constexpr int name_attempts = 1000;

std::string unwritable(int error) { return unwritable_prefix + vorn_base::os_error_text(error); }

// An index past the end reads as false, so a document with fewer flags than tracks counts the rest
// as neither muted nor soloed.
bool flag_at(const std::vector<bool>& flags, std::size_t i) { return i < flags.size() && flags[i]; }

// The folder names, in an order that matters: `write_stems` keeps the room for the first entry
// only, and `info` quotes both names in its text.
const char* const variants[] = {"As heard", "Dry"};

}  // namespace

// The folder is made in the destination's own parent, so the final move stays within one
// directory.
Result<Staging> Staging::make(const fs::path& destination) {
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t n = NEXT.fetch_add(1);
    const fs::path path = parent / (".vorn-stems-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp");
    if (::mkdir(path.c_str(), 0777) == 0) return Staging(path);
    const int error = errno;
    // Only a taken name is worth another number; any other error, such as a parent that is not
    // there, would come back each time. The thousandth taken name is returned as the error.
    if (error != EEXIST || attempt + 1 >= name_attempts) return std::unexpected(unwritable(error));
  }
}

// Takes the staging by value, so a failed move also ends with the parameter's destructor deleting
// the built folder. The caller cannot try again with another name.
Result<void> Staging::commit(Staging staging, const fs::path& destination) {
  auto moved = vorn_base::move_no_replace(staging.path_, destination);
  if (!moved) {
    if (vorn_base::already_exists(moved.error())) return std::unexpected(std::string(taken_text));
    return std::unexpected(moved.error().description());
  }
  // An empty path tells the destructor that the folder is no longer its to remove.
  staging.path_.clear();
  return {};
}

// Committed and moved-from objects have an empty path and do nothing here. A removal error is
// dropped, since a destructor has no way to report it.
Staging::~Staging() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// A track gets one strip however many layers it holds, and a layer counts even when it is inactive
// or its track is muted. Callers ask `heard` for the mute state.
std::vector<Strip> strips(const song::Song& song) {
  const lp::Document& d = song.document;
  std::vector<Strip> out;
  for (std::size_t t = 0; t < song::track_count; ++t) {
    const bool used = std::any_of(d.layers.begin(), d.layers.end(),
                                  [&](const auto& layer) { return lp::track_index(layer.track).value == t; });
    if (used) out.push_back(Strip::of_track(t));
  }
  if (d.drums && d.drums->has_beat()) out.push_back(Strip::drums());
  return out;
}

// Mute wins over solo, and one solo anywhere, drums included, silences every strip that is not
// soloed. With track 2 soloed, track 0 is not heard; if track 2 is also muted, nothing is.
bool heard(const song::Song& song, const Strip& strip) {
  const lp::Document& d = song.document;
  bool any_solo = d.drums && d.drums->strip.solo;
  for (std::size_t t = 0; t < song::track_count; ++t) any_solo = any_solo || flag_at(d.soloed, t);
  if (strip.track) return !flag_at(d.muted, *strip.track) && (flag_at(d.soloed, *strip.track) || !any_solo);
  if (!d.drums) return !any_solo;
  return !d.drums->strip.mute && (d.drums->strip.solo || !any_solo);
}

// Works on its own copy, since `write_stems` still needs the original flags for the mix and for
// `heard`. The flag vectors keep their sizes.
song::Song stem_template(song::Song song) {
  song.document.muted.assign(song.document.muted.size(), false);
  song.document.soloed.assign(song.document.soloed.size(), false);
  if (song.document.drums) {
    song.document.drums->strip.mute = false;
    song.document.drums->strip.solo = false;
  }
  return song;
}

std::string folder_name(std::string_view title) {
  return vorn_core::session::song_midi::file_stem(title) + " stems";
}

std::string file_name(const std::vector<std::optional<std::string>>& names, const Strip& strip) {
  if (!strip.track) return "Drums";
  const std::size_t t = *strip.track;
  char number[24];
  // The number keeps two tracks of the same name apart; without it the second file would truncate
  // the first.
  std::snprintf(number, sizeof number, "%02zu", t + 1);
  const std::string name = t < names.size() && names[t] ? *names[t] : "Track " + std::to_string(t + 1);
  return std::string(number) + " " + vorn_core::session::song_midi::file_stem(name);
}

// The file must not be a symbolic link at `path`, and an existing one is emptied. A failure may
// leave a partial file, which goes when the staging folder does.
Result<Rendered> render_into(const fs::path& path, bool float_samples, std::uint32_t rate, const Job& job) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(unwritable(errno));
  VORN_TRY(writer, wav::WavFile::create(File(fd), float_samples, rate));
  VORN_TRY(rendered, job([&](vorn_base::ConstFrames frames) { return writer.write(frames); }));
  // `create` wrote a header for 0 frames; `finish` writes it again with the real count, so it must
  // run after the job's last write.
  VORN_TRY(file, std::move(writer).finish());
  // Synced and closed with both results checked, so a late write error fails the export instead of
  // leaving a short file in it.
  if (::fdatasync(file.fd()) != 0) return std::unexpected(vorn_base::os_error_text(errno));
  if (auto closed = file.close(); !closed) return std::unexpected(std::move(closed).error());
  return rendered;
}

Result<void> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(unwritable(errno));
  File file(fd);
  if (auto written = file.write_all(bytes); !written) return written;
  if (::fdatasync(file.fd()) != 0) return std::unexpected(vorn_base::os_error_text(errno));
  return file.close();
}

// A null flag never stops anything. Relaxed order is enough because no other data is read on the
// strength of the flag.
Result<void> check_stop(const StopFlag& stop) {
  if (stop && stop->load(std::memory_order_relaxed)) return std::unexpected(std::string(stopped_text));
  return {};
}

Result<std::optional<std::string>> write_midi(const fs::path& folder,
                                              const std::vector<std::optional<std::string>>& names,
                                              vorn_core::session::MidiOptions options, const StopFlag& stop) {
  const auto has_notes = [](const vorn_core::session::MidiTrack& t) { return !t.events.empty(); };
  // Returns before anything is written, so a song without notes gets no "MIDI" folder either.
  if (std::none_of(options.tracks.begin(), options.tracks.end(), has_notes)) return std::nullopt;
  const std::string all = vorn_core::session::song_midi::file_stem(options.name) + ".mid";
  if (auto written = write_file(folder / all, vorn_core::session::midi(options)); !written)
    return std::unexpected(std::move(written).error());
  const fs::path parts = folder / "MIDI";
  if (::mkdir(parts.c_str(), 0777) != 0) return std::unexpected(vorn_base::os_error_text(errno));
  // Cleared only after the all-parts file has been written, so that file keeps its end and just
  // the single parts lose it.
  options.end = 0;
  std::vector<vorn_core::session::MidiTrack> tracks = std::move(options.tracks);
  for (auto& track : tracks) {
    if (!has_notes(track)) continue;
    if (auto stopped = check_stop(stop); !stopped) return std::unexpected(std::move(stopped).error());
    // Channel 9, counted from 0, is the General MIDI percussion channel. Other channels are taken
    // as track indexes and held to 0 to 5, so channel 3 is named as track 3, "04 ...".
    const Strip strip = track.channel == 9 ? Strip::drums() : Strip::of_track(static_cast<std::size_t>(
                                                                  std::clamp(track.channel, 0.0, 5.0)));
    // The name is copied before the next line moves the track away.
    options.name = track.name;
    options.tracks = {std::move(track)};
    if (auto written = write_file(parts / (file_name(names, strip) + ".mid"), vorn_core::session::midi(options));
        !written)
      return std::unexpected(std::move(written).error());
  }
  return all;
}

std::string info(std::string_view title, const song::Song& song, const Rendered& rendered, bool float_samples,
                 const std::vector<Strip>& strips, const std::optional<std::string>& midi_file) {
  const std::string tempo = vorn_base::format_decimal(song.bpm);
  const double seconds = static_cast<double>(rendered.frames) / static_cast<double>(rendered.sample_rate);
  const double minutes = std::floor(seconds / 60.0);
  char rest[32];
  // Zero-padded to two digits before the point: 3,120,000 frames at 48,000 Hz are 65 seconds,
  // giving 1 minute and "05.000".
  std::snprintf(rest, sizeof rest, "%06.3f", std::fmod(seconds, 60.0));
  std::string out;
  out += std::string(title) + "\n\nTempo: " + tempo + " BPM\nTime signature: 4/4\nSample rate: " +
         std::to_string(rendered.sample_rate) + " Hz\nBit depth: " + (float_samples ? "32-bit float" : "24-bit") +
         "\nLength: " + vorn_base::format_decimal(minutes) + ":" + rest + " (" + std::to_string(rendered.frames) +
         " frames per WAV)\n\n";
  if (rendered.missing_takes != 0)
    out += "Missing recordings: " + std::to_string(rendered.missing_takes) + ". Those sections are silent.\n\n";
  out += "Start with the audio\n";
  out += "1. Set your project to " + tempo + " BPM and 4/4. Keep the original audio speed.\n";
  out += "2. Drag the WAVs from \u201cAs heard\u201d to bar 1, each on its own track.\n";
  out += "3. Solo Mix.wav to compare. Keep it muted while playing the stems.\n";
  out += "\n";
  out += "Ableton Live \u2014 Turn off Auto-Warp Long Samples. In Arrangement View,\n";
  out += "hold Command (Mac) or Ctrl (Windows) as you drop the files on separate tracks.\n";
  out += "Logic Pro \u2014 Drag below the last track in the Tracks area and choose Create New Tracks.\n";
  out += "Reason \u2014 Move the song position to bar 1. Use File > Import Audio File\n";
  out += "and select all the WAVs in \u201cAs heard\u201d together.\n";
  out += "\n";
  out += "Mix.wav includes VORN\u2019s master processing. The stems leave it off.\n";
  out += "\u201cDry\u201d gives you the same tracks without the room sound. Use one version per track.\n";
  // These stems do sound in their own files, so the guide has to say why the mix lacks them.
  for (const Strip& strip : strips)
    if (!heard(song, strip)) out += "Muted in the reference mix: " + file_name(song.document.names, strip) + ".wav\n";
  if (midi_file) {
    out += "\nEdit the notes\nImport \u201c" + *midi_file +
           "\u201d at bar 1 for all parts, or choose individual files from \u201cMIDI\u201d.\n"
           "Assign an instrument to each MIDI track and mute its matching WAV.\n"
           "Recorded audio and VORN\u2019s instrument sounds stay in the WAV files.\n";
  } else {
    out += "\nThere are no notes to edit, so this folder contains audio only.\n";
  }
  return out;
}

Result<Stems> write_stems(song::Song song, const song::Setup& setup, bool float_samples, std::string_view title,
                          const fs::path& destination, StopFlag stop, const FileProgress& progress) {
  struct stat st{};
  // `lstat` also sees a link whose target is gone. This check only spares a long render for a name
  // already taken; the move in `commit` decides in the end.
  if (::lstat(destination.c_str(), &st) == 0) return std::unexpected(std::string(taken_text));
  const std::vector<Strip> list = strips(song);
  // Two files per strip and the mix: 4 strips give 9. Padding, MIDI and the guide are not counted,
  // so progress reaches the total before the export is done.
  const std::uint64_t total = 2 * list.size() + 1;
  const auto report = [&](std::uint64_t done) {
    if (progress) progress(done, total);
  };
  report(0);
  VORN_TRY(staging, Staging::make(destination));
  const std::uint32_t rate = setup.sample_rate;
  const Progress quiet;
  const auto bounce_of = [&](const song::Song& from, const MixSelection& mix) {
    return Bounce::prepare_with(from, setup, stop, mix, std::nullopt);
  };

  std::vector<std::pair<fs::path, std::uint64_t>> files;
  const fs::path mix_path = staging.path() / "Mix.wav";
  VORN_TRY(mix, render_into(mix_path, float_samples, rate, [&](const Sink& sink) -> Result<Rendered> {
             VORN_TRY(bounce, bounce_of(song, full_mix));
             return Bounce::render(std::move(bounce), sink, quiet);
           }));
  report(1);
  files.emplace_back(mix_path, mix.frames);

  const song::Song stem = stem_template(song);
  std::uint64_t done = 1;
  for (const char* variant : variants) {
    const bool room = variant == variants[0];
    const fs::path folder = staging.path() / variant;
    if (::mkdir(folder.c_str(), 0777) != 0) return std::unexpected(unwritable(errno));
    for (const Strip& strip : list) {
      const fs::path path = folder / (file_name(song.document.names, strip) + ".wav");
      const MixSelection selection{strip.channel(), false, room};
      // A strip the mix contains is rendered to exactly the mix's frame count. One the mix leaves
      // out may end later than the mix does, so it runs to its own end.
      const bool exact = heard(song, strip);
      VORN_TRY(rendered, render_into(path, float_samples, rate, [&](const Sink& sink) -> Result<Rendered> {
                 VORN_TRY(bounce, bounce_of(stem, selection));
                 if (exact) return Bounce::render_exact(std::move(bounce), mix.frames, sink, quiet);
                 return Bounce::render(std::move(bounce), sink, quiet);
               }));
      report(++done);
      files.emplace_back(path, rendered.frames);
    }
  }
  // The longest file sets the length and none is cut. With a mix of 480,000 frames and a muted
  // track of 528,000, the mix and the other shorter stems grow to 528,000.
  std::uint64_t common = 0;
  for (const auto& [path, frames] : files) common = std::max(common, frames);
  for (const auto& [path, frames] : files) {
    if (auto stopped = check_stop(stop); !stopped) return std::unexpected(std::move(stopped).error());
    if (frames < common) {
      // Extending the file adds zero bytes, which are silence in both sample formats, and its
      // header is rewritten to match.
      if (auto padded = wav::WavFile::pad_to(path, float_samples, rate, common); !padded)
        return std::unexpected(std::move(padded).error());
    }
  }
  VORN_TRY(options, midi::document_options(song.document, setup.instruments, std::string(title), song.bpm));
  VORN_TRY(midi_file, write_midi(staging.path(), song.document.names, std::move(options), stop));
  // The guide describes the mix render, but with the padded length that every WAV now has.
  Rendered summary = mix;
  summary.frames = common;
  const std::string text = info(title, song, summary, float_samples, list, midi_file);
  if (auto written = write_file(staging.path() / "info.txt",
                                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !written)
    return std::unexpected(std::move(written).error());
  // The last point at which a stop discards the export; after the move the folder is the user's.
  if (auto stopped = check_stop(stop); !stopped) return std::unexpected(std::move(stopped).error());
  if (auto committed = Staging::commit(std::move(staging), destination); !committed)
    return std::unexpected(std::move(committed).error());
  // The missing count is the mix render's alone, not a sum over the stems.
  return Stems{destination, list, common, rate, mix.missing_takes};
}

}  // namespace vorn_native_audio::bounce::stems
