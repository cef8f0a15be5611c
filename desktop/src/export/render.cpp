/*
 * Turns a prepared song into one exported file. `render` hands the job to a new thread, where
 * `render_file` picks the writer by kind; back in the coroutine, a failure passes through
 * `stop_text`, while a success is recorded in `exports` and becomes a receipt. Progress reaches
 * the book through the job's `Progress`, directly or by the callbacks that `stages` builds. The
 * stems and film exports also use `receipt` and `stop_text`, so changes to those reach them too.
 */
#include "desktop/src/export/render.h"

#include <algorithm>

#include "base/src/unicode.h"
#include "desktop/src/desktop.h"
#include "native-window/src/view/process.h"

namespace vorn_desktop::exports {

namespace protocol = vorn_desktop_protocol;
namespace rd = vorn_native_window::exports::render;
using protocol::exports::ExportKind;
using protocol::exports::ExportPhase;

vorn_base::Result<std::uint32_t> render_rate(std::optional<std::uint32_t> requested, std::uint32_t device,
                                             ExportKind kind) {
  std::uint32_t rate = device;
  if (requested) {
    if (*requested != 44100 && *requested != 48000 && *requested != 96000) return std::unexpected(std::string(text::rate));
    rate = *requested;
    // Caps a requested rate: 96000 asked for Mp3 gives 48000, while 44100 stays as it is.
    const bool lossy = kind == ExportKind::M4a || kind == ExportKind::Mp3 || kind == ExportKind::Video;
    if (lossy && rate >= 48000) rate = 48000;
  }
  // Applies to the device's rate too: a film on a 96000 or 32000 device gets 48000, and 44100 is
  // kept.
  if (kind == ExportKind::Video && rate != 44100) rate = 48000;
  return rate;
}

std::optional<rd::AudioFormat> format_code(ExportKind kind, bool float_samples) {
  using F = rd::AudioFormat;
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
    // These kinds have no single audio format. `render_file` handles Midi and Dawproject before it
    // looks at the format.
    case ExportKind::Midi:
    case ExportKind::Stems:
    case ExportKind::Dawproject:
    case ExportKind::Video:
      return std::nullopt;
  }
  return std::nullopt;
}

protocol::exports::ExportReceipt receipt(ExportKind kind, const std::filesystem::path& path, double seconds,
                                         std::uint32_t missing_takes) {
  protocol::exports::ExportReceipt out;
  out.kind = kind;
  out.path = vorn_base::unicode::lossy_text(path.native());
  // A path straight in the root (or a bare name) has no folder to name.
  out.folder = path.has_parent_path() ? vorn_base::unicode::lossy_text(path.parent_path().filename().native()) : std::string();
  out.seconds = seconds;
  // Left unset for zero, so the receipt carries a count only when takes were missing.
  if (missing_takes > 0) out.missing_takes = missing_takes;
  return out;
}

Outcome render_file(RenderJob job) {
  (void)vorn_native_window::view::enter_render_class();
  const progress::Progress& progress = job.progress;
  const auto outcome = [](const rd::Rendered& r) { return std::pair{r.seconds, r.missing_takes}; };
  if (job.kind == ExportKind::Midi) {
    progress.phase(ExportPhase::Finishing);
    VORN_TRY(written, rd::write_midi(job.song, job.name, job.destination));
    return outcome(written);
  }
  if (job.kind == ExportKind::Dawproject) {
    VORN_TRY(rendered, rd::write_dawproject(std::move(job.song), job.name, job.destination, job.stop,
                                            [&progress](std::uint64_t done, std::uint64_t total) {
                                              progress.renders(done, total);
                                            }));
    progress.phase(ExportPhase::Finishing);
    return outcome(rendered);
  }
  // A kind without a format, such as Stems, ends here with a sentence instead of dereferencing an
  // empty optional.
  if (!job.format) return std::unexpected(std::string(text::unexpected));
  VORN_TRY(rendered, rd::write_audio(std::move(job.song), *job.format, job.destination, job.stop, stages(progress)));
  return outcome(rendered);
}

std::string stop_text(std::string error) {
  // Compares the whole text, so an error that merely contains the stop sentence passes through
  // unchanged.
  if (error == rd::stopped_text()) return std::string(progress::text::stopped);
  return error;
}

rd::Stages stages(const progress::Progress& progress) {
  // Both callbacks copy `progress`, which shares the book, so they stay valid after the caller's
  // reference is gone.
  return {.rendering = [progress](double fraction) { progress.rendering(fraction); },
          .finishing = [progress] { progress.phase(ExportPhase::Finishing); }};
}

vorn_platform::tasks::Job<progress::Ending> render(vorn_platform::tasks::Runtime& runtime, RenderJob job,
                                                   const progress::Exports& exports) {
  job.progress.phase(ExportPhase::Preparing);
  // Kind and destination are copied before `job` is moved into the thread, because the receipt
  // needs them after the wait.
  const ExportKind kind = job.kind;
  const std::filesystem::path destination = job.destination;
  // `std::function` needs a copyable callable, so the job sits behind a shared pointer and is
  // moved out once, on the thread.
  auto waiting = on_thread<std::pair<double, std::uint32_t>>(
      runtime, "vorn-export", [job = std::make_shared<RenderJob>(std::move(job))]() mutable {
        return render_file(std::move(*job));
      });
  auto waited = co_await waiting;
  if (!waited) co_return std::unexpected(stop_text(std::move(waited).error()));
  // Reached only on success, so a failed or stopped render leaves the last path as it was.
  // `exports` is held by reference across the wait and must outlive this coroutine.
  exports.exported(destination);
  co_return std::optional(receipt(kind, destination, waited->first, waited->second));
}

}  // namespace vorn_desktop::exports
