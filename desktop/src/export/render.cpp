#include "desktop/src/export/render.h"

#include <algorithm>

#include "base/src/unicode.h"
#include "desktop/src/desktop.h"
#include "native-audio/src/bounce/bounce.h"
#include "native-audio/src/bounce/dawproject/dawproject.h"
#include "native-audio/src/bounce/midi.h"
#include "native-audio/src/bounce/publish.h"
#include "native-audio/src/library/paths.h"
#include "native-window/src/view/held_instruments.h"
#include "native-window/src/view/process.h"

namespace vorn_desktop::exports {

namespace protocol = vorn_desktop_protocol;
namespace bounce = vorn_native_audio::bounce;
using protocol::exports::ExportKind;
using protocol::exports::ExportPhase;

vorn_base::Result<std::uint32_t> render_rate(std::optional<std::uint32_t> requested, std::uint32_t device,
                                             ExportKind kind) {
  std::uint32_t rate = device;
  if (requested) {
    if (*requested != 44100 && *requested != 48000 && *requested != 96000) return std::unexpected(std::string(text::rate));
    rate = *requested;
    const bool lossy = kind == ExportKind::M4a || kind == ExportKind::Mp3 || kind == ExportKind::Video;
    if (lossy && rate >= 48000) rate = 48000;
  }
  if (kind == ExportKind::Video && rate != 44100) rate = 48000;
  return rate;
}

std::optional<bounce::encode::AudioFormat> format_code(ExportKind kind, bool float_samples) {
  using F = bounce::encode::AudioFormat;
  switch (kind) {
    case ExportKind::Wav:
      return float_samples ? F::WavFloat : F::Wav24;
    case ExportKind::Aiff:
      return F::Aiff;
    case ExportKind::Flac:
      return F::Flac;
    case ExportKind::M4a:
      return F::M4a;
    case ExportKind::Mp3:
      return F::Mp3;
    case ExportKind::Midi:
    case ExportKind::Stems:
    case ExportKind::Dawproject:
    case ExportKind::Video:
      return std::nullopt;
  }
  return std::nullopt;
}

bounce::song::Setup setup(const Desktop& desktop, const vorn_native_window::session::Status& status,
                          std::uint32_t rate) {
  bounce::song::Setup out;
  out.sample_rate = rate;
  out.instruments = vorn_native_window::view::held(desktop.instruments);
  out.library = vorn_native_audio::library::Paths::resolve(desktop.data_dir);
  out.audio = desktop.data_dir / "audio";
  if (status.host && status.host->audio_tracks) {
    const auto& tracks = *status.host->audio_tracks;
    out.clip_budget = tracks.budget_bytes > tracks.loaded_bytes ? tracks.budget_bytes - tracks.loaded_bytes : 0;
  }
  return out;
}

protocol::exports::ExportReceipt receipt(ExportKind kind, const std::filesystem::path& path, double seconds,
                                         std::uint32_t missing_takes) {
  protocol::exports::ExportReceipt out;
  out.kind = kind;
  out.path = vorn_base::unicode::lossy_text(path.native());
  // A path straight in the root (or a bare name) has no folder to name.
  out.folder = path.has_parent_path() ? vorn_base::unicode::lossy_text(path.parent_path().filename().native()) : std::string();
  out.seconds = seconds;
  if (missing_takes > 0) out.missing_takes = missing_takes;
  return out;
}

Outcome render_file(RenderJob job) {
  (void)vorn_native_window::view::enter_render_class();
  const auto seconds = [](const bounce::Rendered& r) {
    return r.sample_rate == 0 ? 0.0 : static_cast<double>(r.frames) / static_cast<double>(r.sample_rate);
  };
  const progress::Progress& progress = job.progress;
  if (job.kind == ExportKind::Midi) {
    progress.phase(ExportPhase::Finishing);
    auto bytes = bounce::midi::document_midi(job.song.document, job.setup.instruments, job.name, job.song.bpm);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    if (auto done = bounce::publish::publish_bytes(job.destination, *bytes); !done)
      return std::unexpected(std::move(done).error());
    const double bpm = job.song.bpm > 0.0 ? job.song.bpm : 120.0;
    return std::pair{job.song.midi_beats() * 60.0 / bpm, std::uint32_t{0}};
  }
  if (job.kind == ExportKind::Dawproject) {
    auto rendered = bounce::dawproject::write_dawproject(
        std::move(job.song), job.setup, job.name, job.destination, job.stop,
        [&progress](std::uint64_t done, std::uint64_t total) { progress.renders(done, total); });
    if (!rendered) return std::unexpected(std::move(rendered).error());
    progress.phase(ExportPhase::Finishing);
    return std::pair{seconds(*rendered), rendered->missing_takes};
  }
  if (!job.format) return std::unexpected(std::string(text::unexpected));
  auto rendered = bounce::encode::write_audio_stoppable(
      std::move(job.song), job.setup, *job.format, job.destination, job.stop,
      [&progress](const bounce::encode::Stage& stage) {
        if (const auto* r = std::get_if<bounce::encode::Rendering>(&stage)) {
          progress.rendering(r->fraction);
        } else {
          progress.phase(ExportPhase::Finishing);
        }
      },
      job.addon);
  if (!rendered) return std::unexpected(std::move(rendered).error());
  return std::pair{seconds(*rendered), rendered->missing_takes};
}

std::string stop_text(std::string error) {
  if (error == bounce::stopped_text) return std::string(progress::text::stopped);
  return error;
}

vorn_platform::tasks::Job<progress::Ending> render(vorn_platform::tasks::Runtime& runtime, RenderJob job,
                                                   const progress::Exports& exports) {
  job.progress.phase(ExportPhase::Preparing);
  const ExportKind kind = job.kind;
  const std::filesystem::path destination = job.destination;
  auto waiting = on_thread<std::pair<double, std::uint32_t>>(
      runtime, "vorn-export", [job = std::make_shared<RenderJob>(std::move(job))]() mutable {
        return render_file(std::move(*job));
      });
  auto waited = co_await waiting;
  if (!waited) co_return std::unexpected(stop_text(std::move(waited).error()));
  exports.exported(destination);
  co_return std::optional(receipt(kind, destination, waited->first, waited->second));
}

}  // namespace vorn_desktop::exports
