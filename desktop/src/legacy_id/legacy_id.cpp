/*
 * Copies four items of the user's Library folder from one application identifier to another,
 * without touching the old ones. migrate goes through a fixed table, sorts each item into copied,
 * skipped or failed, and writes the marker only if none failed. Each copy is built by copy_tree
 * under a temporary name beside its destination and then moved into place, so a half-made copy
 * never stands under the final name. applies answers separately whether any of this should run.
 */
#include "desktop/src/legacy_id/legacy_id.h"

#include <unistd.h>

#include <fstream>

#include "base/src/atomic_write.h"
#include "base/src/debug_text.h"
#include "desktop/src/background.h"

namespace vorn_desktop::legacy_id {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view nothing_there = "nothing there";
constexpr std::string_view a_link = "a link, not data";
constexpr std::string_view has_data = "the new place already has data";
// Unlike the three above, this text goes with a failure, so it holds back the marker and leaves
// the item for a later run.
constexpr std::string_view filled_meanwhile = "the new place filled up meanwhile";

struct Item {
  std::string_view prefix;
  std::string_view suffix;
};
// The identifier goes between prefix and suffix: org.vorn.desktop gives
// Preferences/org.vorn.desktop.plist in the last row and WebKit/org.vorn.desktop in the first.
constexpr Item items[] = {{"WebKit/", ""}, {"HTTPStorages/", ""}, {"Application Support/", ""}, {"Preferences/", ".plist"}};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Entries are quoted and parted by commas, and an empty list gives []. The marker's text uses it
// as well as the report.
std::string list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + vorn_base::debug_quoted(texts[i]);
  return out + "]";
}

std::string pairs(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i)
    out += (i ? ", (" : "(") + vorn_base::debug_quoted(entries[i].first) + ", " +
           vorn_base::debug_quoted(entries[i].second) + ")";
  return out + "]";
}

// The copy of one item; its error's text, or nothing.
std::optional<std::string> copy_item(const fs::path& old_path, const fs::path& new_path) {
  const fs::path parent = new_path.parent_path();
  // A root path is its own parent, and a bare name has an empty one; neither leaves a folder to
  // build the copy in.
  if (parent.empty() || parent == new_path) return std::string("no parent folder");
  if (new_path.filename().empty()) return std::string("no name");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return ec.message();
  // Being in the destination's own folder makes the last step a plain rename rather than a second
  // copy. For process 412 the name is .com.velmorit.vorn.copying-412.
  const fs::path temporary = parent / ("." + new_path.filename().string() + ".copying-" + std::to_string(::getpid()));
  // A crashed run's copy goes first.
  if (fs::symlink_status(temporary, ec).type() != fs::file_type::not_found) remove_quietly(temporary);
  // Every failure from here on goes through this, so that no partial copy is left beside the
  // destination.
  const auto failed = [&](std::string text) -> std::optional<std::string> {
    remove_quietly(temporary);
    return text;
  };
  if (const std::error_code copied = copy_tree(old_path, temporary)) return failed(copied.message());
  // The empty folder has to go before the move, which refuses any name already taken. fs::remove
  // takes away only an empty folder, so data that arrived since is kept and the item fails.
  if (fs::symlink_status(new_path, ec).type() == fs::file_type::directory) {
    // It was empty when looked at; a folder that filled since stays.
    if (!fs::remove(new_path, ec)) return failed(ec ? ec.message() : std::string(filled_meanwhile));
  } else if (fs::exists(new_path, ec)) {
    return failed(std::string(filled_meanwhile));
  }
  // Never over something that appeared in the last moment.
  if (auto moved = vorn_base::move_no_replace(temporary, new_path); !moved) {
    return failed(vorn_base::already_exists(moved.error()) ? std::string(filled_meanwhile)
                                                           : moved.error().description());
  }
  return std::nullopt;
}

}  // namespace

bool applies(bool data_dir_set, bool qa_dir, bool qa_bundle, const fs::path& executable, std::string_view home) {
  // The flags and the home come first, so the bundle is looked at only when none of them has
  // already ruled the copy out.
  if (data_dir_set || qa_dir || qa_bundle || home.empty()) return false;
  return bundle_declares(executable, new_identifier);
}

std::string Report::debug() const {
  return "Report { copied: " + list(copied) + ", skipped: " + pairs(skipped) + ", failed: " + pairs(failed) + " }";
}

// Stops at the first error and leaves what it has written so far; copy_item clears that away. The
// status is that of the entry itself, so a link is never followed out of the tree.
std::error_code copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto status = fs::symlink_status(from, ec);
  if (ec) return ec;
  if (status.type() == fs::file_type::regular) {
    fs::copy_file(from, to, ec);
    return ec;
  }
  if (status.type() != fs::file_type::directory) return {};  // links, sockets, devices
  // create_directory returns false without an error when the folder is already there. That is
  // turned into file_exists, so a tree is never merged into an older one.
  if (!fs::create_directory(to, ec)) return ec ? ec : std::make_error_code(std::errc::file_exists);
  fs::directory_iterator it(from, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    if (const std::error_code inner = copy_tree(it->path(), to / it->path().filename())) return inner;
  }
  // A failed increment makes the iterator the end one, so the loop stops and the error leaves
  // through here.
  return ec;
}

std::optional<Report> migrate(const fs::path& library, const fs::path& marker, std::string_view old_id,
                              std::string_view new_id) {
  std::error_code ec;
  if (fs::exists(marker, ec)) return std::nullopt;
  Report report;
  for (const Item& item : items) {
    const std::string old_relative = std::string(item.prefix) + std::string(old_id) + std::string(item.suffix);
    const std::string new_relative = std::string(item.prefix) + std::string(new_id) + std::string(item.suffix);
    const fs::path old_path = library / old_relative, new_path = library / new_relative;
    const auto old_kind = fs::symlink_status(old_path, ec).type();
    if (old_kind == fs::file_type::not_found || old_kind == fs::file_type::none) {
      report.skipped.emplace_back(old_relative, nothing_there);
      continue;
    }
    if (old_kind == fs::file_type::symlink) {
      report.skipped.emplace_back(old_relative, a_link);
      continue;
    }
    const auto new_kind = fs::symlink_status(new_path, ec).type();
    // An empty folder is still free to receive the copy. One with any entry, or one that can't be
    // listed, counts as having data.
    if (new_kind == fs::file_type::directory) {
      fs::directory_iterator it(new_path, ec);
      if (ec || it != fs::directory_iterator()) {
        report.skipped.emplace_back(old_relative, has_data);
        continue;
      }
    } else if (new_kind != fs::file_type::not_found && new_kind != fs::file_type::none) {
      report.skipped.emplace_back(old_relative, has_data);
      continue;
    }
    if (auto failure = copy_item(old_path, new_path))
      report.failed.emplace_back(old_relative, std::move(*failure));
    else
      report.copied.push_back(old_relative);
  }
  // Skipped items don't hold the marker back. After a run with three copied and one failed there
  // is no marker, so the next run tries again and skips those whose new place holds data by then.
  if (report.failed.empty()) {
    fs::create_directories(marker.parent_path(), ec);
    std::ofstream(marker, std::ios::binary) << "VORN copied its data from " << old_id << " to " << new_id
                                            << " on this computer. The old copies were left as a backup.\ncopied: "
                                            << list(report.copied) << "\n";
  }
  return report;
}

}  // namespace vorn_desktop::legacy_id
