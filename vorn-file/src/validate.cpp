/*
 * Runs the instrument library's check on files that a caller's reader supplies. The three JSON
 * texts are read first and handed over together, while samples are fetched through Through when
 * the check asks for them. The first problem found comes back as a refusal that names the file by
 * its path in a document.
 */
#include "vorn-file/src/validate.h"

#include "audio-assets/src/wav.h"
#include "base/src/unicode.h"

namespace vorn_file::validate {
namespace {

namespace check = vorn_instrument::library::check;
namespace wav = vorn_audio_assets::wav;

std::span<const std::uint8_t> span_of(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace

// The check's interface carries plain text errors, so a reader's error is flattened to its text,
// and an absent file, which the reader does not count as an error, becomes one here.
std::expected<std::string, std::string> Through::bytes(std::string_view path) const {
  auto got = reader_(path);
  if (!got) return std::unexpected(got.error().text());
  if (!*got) return std::unexpected("is missing from the instrument's folder");
  return std::move(**got);
}

// Fetches the whole file even though only its description is wanted, since the reader has no
// partial read.
std::expected<check::WavInfo, check::WavError> Through::info(std::string_view relative) const {
  auto got = bytes(relative);
  if (!got) return std::unexpected(check::WavError{got.error()});
  return wav::info_of(span_of(*got));
}

std::expected<check::Wav, check::WavError> Through::read(std::string_view relative) const {
  auto got = bytes(relative);
  if (!got) return std::unexpected(check::WavError{got.error()});
  return wav::parse(span_of(*got));
}

Result<std::optional<std::string>> text(const Reader& reader, std::string_view name, std::string_view id) {
  VORN_TRY(got, reader(name));
  // An absent file passes through as absent; only text that was found is tested.
  if (got && !vorn_base::unicode::is_valid_utf8(*got))
    return std::unexpected(Error::refused("instruments/" + std::string(id) + "/" + std::string(name), "is not UTF-8 text"));
  return got;
}

Result<> instrument(std::string_view id, const Reader& reader) {
  check::FolderTexts texts;
  texts.id = std::string(id);
  // A missing file is not refused here: its text stays empty and the check decides whether the
  // instrument can do without it. A reader error or bad UTF-8 ends the run at once.
  VORN_TRY(definition, text(reader, "definition.json", id));
  VORN_TRY(attitude, text(reader, "attitude.json", id));
  VORN_TRY(environment, text(reader, "environment.json", id));
  texts.definition = std::move(definition);
  texts.attitude = std::move(attitude);
  texts.environment = std::move(environment);
  const Through through(reader);
  auto checked = check::check(texts, through, check::Limits{sample_budget, budget_rate});
  if (checked) return {};
  const std::string prefix = "instruments/" + std::string(id) + "/";
  // A failure without issues names no file, so it is reported against definition.json; this test
  // also keeps front() from being called on an empty list.
  if (checked.error().issues.empty())
    return std::unexpected(Error::refused(prefix + "definition.json", "does not play: " + checked.error().text()));
  const check::Issue& first = checked.error().issues.front();
  return std::unexpected(Error::refused(prefix + first.file, "does not play: " + first.text()));
}

Result<> character(std::string_view id, std::string_view bytes) {
  const std::string entry = "characters/" + std::string(id) + ".json";
  if (!vorn_base::unicode::is_valid_utf8(bytes)) return std::unexpected(Error::refused(entry, "is not UTF-8 text"));
  // The check receives the bare file name, while refusals use the full entry path.
  auto checked = check::check_character(std::string(id) + ".json", bytes);
  if (!checked) return std::unexpected(Error::refused(entry, "is not a character VORN plays: " + checked.error().text()));
  return {};
}

}  // namespace vorn_file::validate
