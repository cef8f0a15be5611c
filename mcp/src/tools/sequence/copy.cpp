// The song copy's handler. Nothing lasting happens before the verified file
// is published in one step; the staged folder goes on every path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/src/os_error.h"
#include "core/src/session/song_midi.h"
#include "mcp/src/tools/drums.h"
#include "mcp/src/tools/mastering/mastering.h"
#include "mcp/src/tools/sequence/compose.h"
#include "mcp/src/tools/sequence/copy.h"
#include "mcp/src/usage.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/open.h"
#include "vorn-file/src/pack.h"
#include "vorn-file/src/store/data_dir.h"

namespace vorn_mcp::tools::sequence {

namespace json = vorn_base::json;
namespace fs = std::filesystem;
using error::ToolError;

namespace {

// Copies the member out and lets null stand for an absent key, so what is built from it has the
// key either way.
Value member_or_null(const Value& object, std::string_view key) {
  const Value* found = json::find(object, key);
  return found != nullptr ? *found : Value();
}

ToolError system_error(int error) { return ToolError::make(vorn_base::os_error_text(error)); }

// Packs the document into `file` (new, in the staged folder) and syncs it.
std::expected<vorn_file::pack::Packed, ToolError> pack(const Value& document, const fs::path& file,
                                                       const fs::path& support, const fs::path& library,
                                                       const std::string& stem) {
  // O_CREAT with O_EXCL makes the open fail if the name already exists, so packing never
  // overwrites a file. The process umask still narrows the 0666 mode.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(system_error(errno));
  vorn_file::store::data_dir::DataDir store(support, library);
  vorn_file::container::io::FdSink sink(fd);
  auto packed = vorn_file::pack::pack_song(document, store, vorn_file::pack::About{stem, app_text}, sink);
  // The descriptor is a plain int that this function closes itself, so each return from here on
  // needs its own close.
  if (!packed) {
    ::close(fd);
    return std::unexpected(ToolError::make(packed.error().text()));
  }
  // The data is synced before the caller can publish it, so a file under its final name does not
  // depend on writes still held in memory.
  if (::fsync(fd) != 0) {
    // Kept before close, which may set errno itself and hide why the sync failed.
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error(error));
  }
  // A close can still report a failed write, so its result counts as well. The descriptor is not
  // closed a second time after that.
  if (::close(fd) != 0) return std::unexpected(system_error(errno));
  return std::move(*packed);
}

// Opens the file again by its path instead of reusing the writer's descriptor, so the check covers
// what a later reader would find: it opens, it is a song, and its contents verify.
std::expected<void, ToolError> verify(const fs::path& file) {
  auto source = vorn_file::container::io::FdSource::open(file);
  if (!source) return std::unexpected(ToolError::make(source.error()));
  auto opened = vorn_file::open::open_kind(std::move(*source), vorn_file::manifest::Kind::Song);
  if (!opened) return std::unexpected(ToolError::make(opened.error().text()));
  if (auto checked = opened->verify(); !checked) return std::unexpected(ToolError::make(checked.error().text()));
  return {};
}

}  // namespace

// The steps run from cheap to lasting: check the folder, ask the app, compose, pack, verify,
// publish. Each failure returns at once, so a refused request or a file that does not verify never
// reaches publish_numbered.
Result export_copy(const Ctx& ctx, const Value& arguments) {
  const fs::path folder(std::string(json::find_str(arguments, "output_directory").value_or("")));
  std::error_code ignored;
  // The error_code overload reports a failed lookup as false instead of throwing, so an unreadable
  // path gets the same refusal as a missing folder.
  if (!folder.is_absolute() || !fs::is_directory(folder, ignored))
    return std::unexpected(ToolError::arg("output_directory", "Choose an existing absolute folder."));

  Value request = Value::object();
  // Only these three members go to the app; the arrangement itself stays here for compose.
  for (const char* key : {"session", "song_id", "revision"}) request[key] = member_or_null(arguments, key);
  auto reply = drums::call("master_song_export", request);
  if (!reply) return std::unexpected(std::move(reply).error());
  auto document = compose(*reply, arguments);
  if (!document) return std::unexpected(std::move(document).error());
  const std::string stem =
      vorn_core::session::song_midi::file_stem(json::find_str(arguments, "name").value_or(""));
  const auto support = usage::support_dir();
  if (!support) return std::unexpected(ToolError::make(std::string(drums::no_support_folder)));

  // `staged` has to stay in scope until publishing is done, because the packed file lives under
  // its path.
  auto staged = mastering::Staged::create(folder);
  if (!staged) return std::unexpected(ToolError::io(staged.error()));
  const fs::path file = staged->path() / "song.vornsong";
  // The app's own library, which is the support folder unless the app was
  // started with another one: the song's instruments and characters are there.
  const auto library = json::find_str(*reply, "library");
  auto packed = pack(*document, file, *support, library ? fs::path(std::string(*library)) : *support, stem);
  if (!packed) return std::unexpected(std::move(packed).error());
  if (auto checked = verify(file); !checked) return std::unexpected(std::move(checked).error());

  static const std::atomic<bool> never{false};
  // With no cancel flag in the context the reference binds to a static that stays false, so
  // publish_numbered is called the same way in both cases.
  const std::atomic<bool>& cancelled = ctx.cancel ? *ctx.cancel : never;
  auto published = mastering::publish_numbered(file, folder, stem, ".vornsong", cancelled, cancelled_text);
  if (!published) return std::unexpected(std::move(published).error());

  Value answer = Value::object();
  answer["path"] = published->string();
  // Looked up in place: a copied "racks" would die before `volume` is read.
  const Value* racks = json::find_object(*document, "racks");
  const Value* volume = racks != nullptr ? json::find_object(*racks, "volume") : nullptr;
  // An empty object, not null, when the new document has no volume automation.
  answer["automation"] = volume != nullptr ? *volume : Value::object();
  answer["bars"] = member_or_null(arguments, "bars");
  const Value* layers = json::find_array(*document, "layers");
  // Counts the layers of the composed document, not the entries of the request's `parts`.
  answer["parts"] = layers != nullptr ? layers->size() : std::size_t{0};
  Value left_out = Value::array();
  for (const std::string& key : packed->left_out) left_out.push_back(key);
  answer["left_out"] = std::move(left_out);
  answer["revision"] = member_or_null(arguments, "revision");
  answer["song_id"] = member_or_null(arguments, "song_id");
  return Output{"Created " + published->string() + ". The open song is unchanged.", std::nullopt, std::move(answer)};
}

}  // namespace vorn_mcp::tools::sequence
