/*
 * Hands the item to GIO and turns its answer into a `Result`, with the file object released on
 * every path.
 */
#include "platform/src/trash/trash.h"

#include <gio/gio.h>

#include <memory>

namespace vorn_platform::trash {

vorn_base::Result<void> move_to_trash(const std::filesystem::path& item) {
  const std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(item.c_str()), g_object_unref);
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return {};
  // Copied first, since freeing the error frees its message.
  std::string text = error != nullptr && error->message != nullptr ? error->message : "The item could not be trashed.";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(text));
}

}  // namespace vorn_platform::trash
