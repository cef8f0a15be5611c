/*
 * Keeps songs as files and moves one at a time in and out of current-loop.json, where the open
 * song lives. `open` takes the list lock, reads or rebuilds the index and settles a switch that
 * was cut short before it hands out the object. Edits are made on a copy of the index, which
 * `store` writes to disk before it replaces the one in memory and publishes it to other threads. A
 * switch writes its progress into the index, so `reconcile` in the same run, or `recover` at the
 * next start, can tell whether to commit or roll back.
 */
#include "native-window/src/songs/songs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>

#include "base/src/bounded_read.h"
#include "base/src/os_error.h"
#include "base/src/echoed.h"
#include "base/src/unicode.h"
#include "core/src/loop_format/record.h"
#include "core/src/loop_format/sanitize.h"
#include "native-window/src/persistence/loop_file_lock.h"
#include "native-window/src/songs/identity.h"

namespace vorn_native_window::songs {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using persistence::loop_file_lock;

namespace {

// Null means no hook. The release store in `set_after_step` pairs with the acquire load below, so
// a thread that sees the hook also sees what was written before it was set. `switch_to` passes the
// numbers 5 to 15 as it goes.
std::atomic<AfterStep> after_step_hook{nullptr};

void after_step(int step) {
  if (AfterStep hook = after_step_hook.load(std::memory_order_acquire)) hook(step);
}

// A 64-bit value needs at most 16 digits, so the buffer has room for them and the closing null. 26
// gives "1a".
std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

Result<void> failed(std::string text) { return std::unexpected(std::move(text)); }

constexpr const char* not_listed = "That song is not in the list.";
constexpr const char* still_opening = "A song is still opening. Try again in a moment.";

std::string lock_reason(int error) {
  return error == EWOULDBLOCK ? "lock acquisition failed because the operation would block"
                              : "lock acquisition failed due to I/O error";
}

// The song's bytes, for copying them whole over current-loop.json.
Result<std::string> read_bytes(const fs::path& file) {
  // A link, an oversized file or anything that is not a regular file is refused, so no cut-off
  // copy can replace the open song.
  auto bytes = vorn_base::read_bounded(file, song_limit, vorn_base::Links::refuse);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().kind) {
    case vorn_base::ReadFailure::Kind::too_large: return std::unexpected(file.string() + " is too large.");
    case vorn_base::ReadFailure::Kind::not_regular: return std::unexpected(file.string() + " is not a regular file.");
    case vorn_base::ReadFailure::Kind::system: break;
  }
  return std::unexpected(vorn_base::os_error_text(bytes.error().error));
}

// A file that is already gone counts as removed, so a clean-up that is run twice still succeeds.
Result<void> remove_file(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return failed(vorn_base::os_error_text(errno));
  return {};
}

// The open song, alone: it lives in current-loop.json, which dates it.
Result<Entry> open_entry(const fs::path& data, std::uint64_t now) {
  const fs::path loop = data / "current-loop.json";
  VORN_TRY(present, regular(loop));
  Entry entry;
  entry.id = Songs::make_id(now);
  if (present) {
    // The dates come from the file. A first take guessed at 100 and a last change at 500 give
    // `created` 100 and `modified` 500; without a guess both are 500.
    entry.modified = modified_ms(loop).value_or(now);
    entry.first_take = first_take_guess(data, loop);
    entry.created = entry.first_take.value_or(entry.modified);
  } else {
    entry.created = entry.modified = now;
  }
  return entry;
}

// Makes the list for a data folder that has none: the open song is the one entry and `current`,
// whether or not it has a file yet.
Result<Index> first_index(const fs::path& data, std::uint64_t now) {
  VORN_TRY(entry, open_entry(data, now));
  Index index;
  index.current = entry.id;
  index.songs.push_back(std::move(entry));
  return index;
}

// The entries whose song files lie in `folder` ("<id>.json", regular), dated
// by the files, named by what of the damaged list still reads, in the order
// they were made.
std::vector<Entry> entries_in(const fs::path& data, const fs::path& folder,
                              const std::function<const Entry*(std::string_view)>& salvaged) {
  std::vector<Entry> out;
  std::error_code ec;
  // A folder that does not exist, as the trash may not, leaves the iterator at its end and the
  // result empty.
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    const fs::path file = item.path();
    const std::string name = file.filename().string();
    if (!name.ends_with(".json")) continue;
    // Drops the five characters of ".json", so "song-1a-0.json" gives "song-1a-0". The list's own
    // index.json would pass these tests with the id "index", so it must be out of the folder
    // before a rebuild gets here.
    const std::string id = name.substr(0, name.size() - 5);
    struct stat st {};
    // `lstat` looks at the link itself, so a symbolic link is passed over even when it points to a
    // regular file.
    if (!valid_song_id(id) || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Entry entry;
    entry.id = id;
    entry.modified = modified_ms(file).value_or(0);
    entry.first_take = first_take_guess(data, file);
    entry.created = entry.first_take.value_or(entry.modified);
    // The list knows the name and the creation time better than the file does, so its values win.
    // A first take guessed from the file stays when the list has none, and `modified` stays the
    // file's.
    if (const Entry* known = salvaged(id)) {
      entry.name = known->name;
      entry.created = known->created;
      entry.first_take = known->first_take ? known->first_take : entry.first_take;
    }
    out.push_back(std::move(entry));
  }
  // A directory is read in no fixed order, so equal times are settled by the id to give the same
  // list on each run.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return a.created != b.created ? a.created < b.created : a.id < b.id;
  });
  return out;
}

// Joins what can still be read of the damaged list with the files found on disk. Files decide
// which songs exist; the list adds names and dates. With a null `damaged` nothing is salvaged and
// the files alone are used.
Result<Index> rebuilt_index(const fs::path& data, const Value& damaged) {
  std::vector<Entry> known;
  for (const char* list : {"songs", "trash"}) {
    if (const Value* items = json::find_array(damaged, list)) {
      for (const Value& item : *items) {
        if (auto entry = Entry::read(item)) known.push_back(std::move(*entry));
      }
    }
  }
  // The pointer leads into `known`, which must not grow or move while the lambda is in use. Songs
  // were read before the trash, so an id in both is answered from the songs.
  auto salvaged = [&known](std::string_view id) -> const Entry* {
    auto at = std::find_if(known.begin(), known.end(), [id](const Entry& e) { return e.id == id; });
    return at == known.end() ? nullptr : &*at;
  };
  // Starts with a fresh id dated by current-loop.json. That id stays when the damaged list does
  // not name its open song or has no readable entry for it.
  VORN_TRY(open_one, open_entry(data, now_ms()));
  if (auto current = json::find_str(damaged, "current"); current && valid_song_id(*current)) {
    // The open song keeps its record when the list still says which it was.
    if (const Entry* entry = salvaged(*current)) open_one = *entry;
  }
  Index index;
  index.current = open_one.id;
  for (Entry& entry : entries_in(data, data / "songs", salvaged)) {
    // The open song is added once, below. A file of its own in the folder is skipped here and
    // dealt with by `one_home` during recovery.
    if (entry.id != open_one.id) index.songs.push_back(std::move(entry));
  }
  index.songs.push_back(std::move(open_one));
  std::stable_sort(index.songs.begin(), index.songs.end(),
                   [](const Entry& a, const Entry& b) { return a.created < b.created; });
  for (Entry& entry : entries_in(data, data / "songs" / "trash", salvaged)) {
    // An id with a file in both folders stays a song, so no id stands in the list and the trash at
    // once.
    if (index.listed(entry.id)) continue;
    // A song file does not say when it was deleted, so its last change stands in for that, or 0
    // when the time cannot be read.
    const std::uint64_t deleted = entry.modified;
    index.trash.push_back(Trashed{std::move(entry), deleted});
  }
  return index;
}

}  // namespace

void set_after_step(AfterStep hook) noexcept { after_step_hook.store(hook, std::memory_order_release); }

// The order matters: the lock comes before any clean-up or reading, recovery comes before the list
// is written, and publishing comes last. A failure on the way returns an error and lets go of the
// lock.
Result<Songs> Songs::open(fs::path data) {
  const fs::path folder = data / "songs";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(vorn_base::os_error_text(ec.value()));
  const fs::path lock_path = folder / "index.lock";
  struct stat st {};
  if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(std::string("The song list lock is a symbolic link."));
  }
  auto held = vorn_base::file_lock::try_acquire(lock_path, true);
  if (!held) {
    if (!held.error().opened) {
      // Catches a link that was put in place after the `lstat` check above.
      if (held.error().error == ELOOP) return std::unexpected(std::string("The song list lock is a symbolic link."));
      return std::unexpected(vorn_base::os_error_text(held.error().error));
    }
    // The lock file was opened but could not be locked, which is a different case from one that
    // could not be opened at all.
    return std::unexpected("The song list is open in another VORN: " + lock_reason(held.error().error));
  }
  // Holding the lock, every temporary here is one a killed writer left.
  clear_leftover_temporaries(folder);
  clear_leftover_temporaries(folder / "trash");

  const fs::path index_path = folder / "index.json";
  // There are three outcomes: an error means damage, no value means there is no list yet, and a
  // value still has to pass `Index::read`.
  auto stored = read_json(index_path, index_limit);
  std::optional<std::string> damage;
  Index index;
  if (!stored) {
    damage = std::move(stored.error());
  } else if (*stored) {
    auto read = Index::read(**stored);
    if (read) {
      index = std::move(*read);
    } else if (read.error() == newer_index) {
      // Returning before the list is set aside leaves the newer file where it is, for the VORN
      // that can read it.
      return std::unexpected(std::move(read.error()));
    } else {
      damage = std::move(read.error());
    }
  }
  std::optional<std::string> rebuilt;
  if (damage) {
    // The damaged list is kept and a new one made from the songs present, so
    // one bad file never closes the list for good.
    if (auto kept = keep_any_aside(data, index_path, "index"); !kept) return std::unexpected(std::move(*damage));
    // Reached only once the damaged list has been kept; otherwise `open` has already failed with
    // the damage as its message. The null value stands for a list that did not even parse.
    const Value none;
    VORN_TRY(made, rebuilt_index(data, stored && *stored ? **stored : none));
    index = std::move(made);
    // Closes the first sentence before the second is added, without doubling a full stop that is
    // already there.
    if (!damage->ends_with('.')) *damage += '.';
    rebuilt = *damage + " It is kept in songs/cleared, and the list was made again from the song files.";
  } else if (!*stored) {
    VORN_TRY(made, first_index(data, now_ms()));
    index = std::move(made);
  }
  // The lock moves into the object, so the list stays held for as long as the object lives.
  Songs songs(std::move(data), std::move(index), std::move(*held));
  songs.rebuilt_ = std::move(rebuilt);
  if (auto recovered = songs.recover(); !recovered) return std::unexpected(std::move(recovered.error()));
  // `recover` stores the index only when it settles a switch, so a first or rebuilt list reaches
  // the disk here.
  if (auto written = write_index(songs.root_, songs.index_); !written) {
    return std::unexpected(std::move(written.error()));
  }
  songs.publish();
  return songs;
}

Result<void> Songs::write_index(const fs::path& data, const Index& index) {
  return write_atomic(data / "songs" / "index.json", index.text());
}

std::vector<Listed> Songs::list() const {
  std::vector<Listed> out;
  out.reserve(index_.songs.size());
  for (const Entry& entry : index_.songs) {
    // A song counts as empty until a regular file with a readable, non-zero time is found for it.
    Listed listed{entry, entry.id == index_.current, true};
    const fs::path file = listed.current ? loop_file() : song_file(entry.id);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (auto time = modified_ms(file); time && *time > 0) {
        // The later of the two times is shown: 300 in the list and 500 on the file give 500. The
        // stored entry is not changed.
        listed.entry.modified = std::max(listed.entry.modified, *time);
        listed.empty = false;
      }
    }
    out.push_back(std::move(listed));
  }
  // The open song comes first, then the latest changed, then the latest made. `delete_song` relies
  // on this order to pick the song it opens instead.
  std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
    if (a.current != b.current) return a.current;
    if (a.entry.modified != b.entry.modified) return a.entry.modified > b.entry.modified;
    return a.entry.created > b.entry.created;
  });
  return out;
}

Phase Songs::phase() const {
  if (!index_.opening) return {};
  return Phase{Switch{index_.opening->from, index_.opening->to, index_.opening->phase}};
}

void Songs::publish() { published_.set(phase(), index_.current); }

// Time 26 with the counter at 3 gives "song-1a-3". The counter moves on even when an id is taken,
// so the loop ends. Ids in the trash count as taken, or a restored song could meet another with
// its id.
std::string Songs::fresh_id(std::uint64_t time) {
  for (;;) {
    std::string id = "song-" + hex(time) + "-" + hex(next_id_);
    ++next_id_;
    if (!index_.listed(id) && !index_.trashed(id)) return id;
  }
}

// For use before there is a list to check against, hence the fixed ending.
std::string Songs::make_id(std::uint64_t time) { return "song-" + hex(time) + "-0"; }

// An id of the `valid_song_id` form has no dot or slash, so the path stays inside the folder.
fs::path Songs::song_file(std::string_view id) const { return root_ / "songs" / (std::string(id) + ".json"); }

fs::path Songs::trash_file(std::string_view id) const {
  return root_ / "songs" / "trash" / (std::string(id) + ".json");
}

// The disk comes first: if the write fails, the index in memory and the published phase keep their
// old values and still agree with the file.
Result<void> Songs::store(Index copy) {
  if (auto written = write_index(root_, copy); !written) return std::unexpected(std::move(written.error()));
  index_ = std::move(copy);
  publish();
  return {};
}

// `edit` works on a copy, so an error halfway through it leaves no trace in memory or on disk.
Result<void> Songs::change(const std::function<Result<void>(Index&)>& edit) {
  Index copy = index_;
  if (auto edited = edit(copy); !edited) return std::unexpected(std::move(edited.error()));
  return store(std::move(copy));
}

Result<void> Songs::step(OpeningStep step) {
  Index copy = index_;
  if (!copy.opening) return failed("No song is opening.");
  copy.opening->phase = step;
  return store(std::move(copy));
}

// ---- list operations ----

Result<std::string> Songs::create_empty(std::optional<std::string_view> name) {
  const std::uint64_t now = now_ms();
  Index copy = index_;
  Entry entry;
  entry.id = fresh_id(now);
  // A name that cleans to nothing leaves the song unnamed rather than failing.
  if (name) entry.name = clean_name(*name);
  entry.created = entry.modified = now;
  // No file is written. An entry without one is an empty song: `list` marks it so, and `open_song`
  // loads it with no document.
  copy.songs.push_back(entry);
  if (auto stored = store(std::move(copy)); !stored) return std::unexpected(std::move(stored.error()));
  return entry.id;
}

Result<NewSong> Songs::new_song(Engine& engine) {
  if (auto settled = reconcile(); !settled) return std::unexpected(std::move(settled.error()));
  VORN_TRY(id, create_empty(std::nullopt));
  auto opened = open_song(id, engine);
  if (opened) return NewSong{id, *opened};
  // Takes the unused entry away again after a failed open. `open_song` can also fail with the song
  // already loaded, when just the list could not be saved; `opening` is then still set, and the
  // entry must stay for `reconcile` to commit to it.
  if (id != index_.current && !index_.opening) {
    VORN_TRY(has_file, regular(song_file(id)));
    if (!has_file) {
      (void)change([&id](Index& copy) -> Result<void> {
        std::erase_if(copy.songs, [&id](const Entry& e) { return e.id == id; });
        return {};
      });
    }
  }
  return std::unexpected(std::move(opened.error()));
}

Result<void> Songs::rename(std::string_view id, std::string_view name) {
  auto cleaned = clean_name(name);
  return change([&](Index& copy) -> Result<void> {
    Entry* entry = copy.find(id);
    if (entry == nullptr) return failed(not_listed);
    // Text that cleans to nothing removes the name.
    entry->name = cleaned;
    return {};
  });
}

Result<std::string> Songs::copy_name(const std::vector<Entry>& songs, std::string_view id, std::string_view label,
                                     std::string_view word) {
  auto song = std::find_if(songs.begin(), songs.end(), [id](const Entry& e) { return e.id == id; });
  if (song == songs.end()) return std::unexpected(std::string(not_listed));
  // The song's own name comes first, then the caller's label for an unnamed song, then "Song".
  std::string base = song->name ? *song->name : clean_name(label).value_or("Song");
  // The views point into `songs`, which stays unchanged while the set is in use.
  std::set<std::string_view> names;
  for (const Entry& entry : songs) {
    if (entry.name) names.insert(*entry.name);
  }
  // Tries "Song copy", then "Song copy 2", "Song copy 3" and so on. The list is finite, so a free
  // name is found.
  for (std::uint64_t n = 1;; ++n) {
    std::string suffix = " " + std::string(word);
    if (n > 1) suffix += " " + std::to_string(n);
    // The base is shortened, not the suffix: " copy" takes 5 of the 80 characters and leaves 75, "
    // copy 2" takes 7 and leaves 73. Trimming the cut end avoids two spaces in a row.
    const std::size_t room = suffix.size() >= 80 ? 0 : 80 - suffix.size();
    std::string candidate(vorn_base::unicode::trim_end(vorn_base::unicode::first_scalars(base, room)));
    candidate += suffix;
    if (!names.contains(candidate)) return candidate;
  }
}

Result<std::string> Songs::duplicate(std::string_view id, std::string_view label, Engine& engine) {
  if (auto settled = reconcile(); !settled) return std::unexpected(std::move(settled.error()));
  VORN_TRY(name, copy_name(index_.songs, id, label, "copy"));
  std::optional<Value> document;
  if (id == index_.current) {
    // The capture serves as a test: if the engine cannot give one, the copy stops before anything
    // is saved.
    if (auto captured = engine.capture(); !captured) return std::unexpected(std::move(captured.error()));
    VORN_TRY(saved, save_open_song(engine));
    document = std::move(saved);
  } else {
    VORN_TRY(stored, read_song(id));
    document = std::move(stored);
  }
  // A song without music has nothing for `adopt` to check or write, so its copy is just another
  // empty entry.
  if (!document) return create_empty(name);
  return adopt(*document, name);
}

Result<void> Songs::delete_entry(std::string_view id) {
  // Both songs of a switch are protected, since either may still be needed to commit or roll back.
  if (id == index_.current || (index_.opening && (index_.opening->from == id || index_.opening->to == id))) {
    return failed("Open another song before deleting this one.");
  }
  if (!index_.listed(id)) return failed(not_listed);
  // The file moves before the list changes. If the list then cannot be stored, the file is moved
  // back below, so the two agree again.
  VORN_TRY(moved, move_file(song_file(id), trash_file(id)));
  const std::uint64_t now = now_ms();
  auto stored = change([&](Index& copy) -> Result<void> {
    auto at = std::find_if(copy.songs.begin(), copy.songs.end(), [id](const Entry& e) { return e.id == id; });
    // `at` is valid because the id was found in the same index just above, and `change` hands over
    // a copy of it.
    Entry entry = *at;
    copy.songs.erase(at);
    // An older trash entry with this id is replaced, which keeps ids unique in the trash.
    std::erase_if(copy.trash, [id](const Trashed& t) { return t.entry.id == id; });
    copy.trash.push_back(Trashed{std::move(entry), now});
    return {};
  });
  if (!stored && moved) (void)move_file(trash_file(id), song_file(id));
  return stored;
}

Result<Opened> Songs::delete_song(std::string_view id, Engine& engine) {
  if (auto settled = reconcile(); !settled) return std::unexpected(std::move(settled.error()));
  // The caller's view may point into the index, which opening another song replaces, so the id is
  // copied first.
  const std::string target(id);
  Opened opened;
  if (target == index_.current) {
    std::optional<std::string> other;
    // The list is sorted with the latest changed first, so the first song that is not open is the
    // one last worked on.
    for (const Listed& listed : list()) {
      if (!listed.current) {
        other = listed.entry.id;
        break;
      }
    }
    if (other) {
      VORN_TRY(revision, open_song(*other, engine));
      opened = Opened{true, revision};
    } else {
      // The last song cannot leave the list without an open one, so a new empty song takes its
      // place first.
      VORN_TRY(made, new_song(engine));
      opened = Opened{true, made.revision};
    }
  }
  if (auto deleted = delete_entry(target); !deleted) return std::unexpected(std::move(deleted.error()));
  return opened;
}

Result<void> Songs::restore(std::string_view id) {
  if (!index_.trashed(id)) return failed("That song is not in the trash.");
  const fs::path file = song_file(id);
  const fs::path binned = trash_file(id);
  VORN_TRY(in_trash, regular(binned));
  if (in_trash) {
    VORN_TRY(in_the_way, regular(file));
    // A stray file already has the song's name. It is renamed to ".json.leftover", then
    // ".json.leftover-2" and so on, rather than overwritten. Such names do not end in ".json", so
    // a rebuild does not take them for songs.
    if (in_the_way) {
      fs::path leftover;
      for (std::uint64_t n = 1;; ++n) {
        leftover = file;
        leftover += n == 1 ? std::string(".leftover") : ".leftover-" + std::to_string(n);
        struct stat st {};
        if (::lstat(leftover.c_str(), &st) != 0) break;
      }
      if (::rename(file.c_str(), leftover.c_str()) != 0) return failed(vorn_base::os_error_text(errno));
    }
  }
  VORN_TRY(moved, move_file(binned, file));
  auto stored = change([id](Index& copy) -> Result<void> {
    auto at = std::find_if(copy.trash.begin(), copy.trash.end(), [id](const Trashed& t) { return t.entry.id == id; });
    if (at == copy.trash.end()) return failed("That song is not in the trash.");
    Entry entry = at->entry;
    copy.trash.erase(at);
    copy.songs.push_back(std::move(entry));
    return {};
  });
  // Puts the file back in the trash when the list could not be stored, and just when a file was
  // moved.
  if (!stored && moved) (void)move_file(file, binned);
  return stored;
}

Result<Opened> Songs::restore_song(std::string_view id, bool open, Engine& engine) {
  if (auto settled = reconcile(); !settled) return std::unexpected(std::move(settled.error()));
  const std::string target(id);
  // A song that is already in the list is no error, so asking twice to restore and open one still
  // opens it.
  if (!index_.listed(target)) {
    if (auto restored = restore(target); !restored) return std::unexpected(std::move(restored.error()));
  }
  if (!open || target == index_.current) return Opened{};
  VORN_TRY(revision, open_song(target, engine));
  return Opened{true, revision};
}

// ---- opening and saving ----

Result<std::uint64_t> Songs::open_song(std::string_view id_view, Engine& engine) {
  if (auto settled = reconcile(); !settled) return std::unexpected(std::move(settled.error()));
  const std::string id(id_view);
  if (id == index_.current) return std::unexpected(std::string("That song is already open."));
  if (!index_.listed(id)) return std::unexpected(std::string(not_listed));
  // Read before anything changes, so a song that cannot be read leaves the open one untouched. No
  // value means an empty song.
  VORN_TRY(document, read_json(song_file(id), song_limit));
  return switch_to(id, std::move(document), engine);
}

// Runs in this order: save the open song, record `prepared`, move its file out, record `swapped`
// and `loading`, load the new song, record `loaded`, commit. Each mark tells recovery what
// current-loop.json may hold if the run stops there.
Result<std::uint64_t> Songs::switch_to(std::string_view id, std::optional<Value> document, Engine& engine) {
  const std::string from = index_.current;
  const std::string to(id);
  // Other threads see the switch from here on and get no recording song, though the index does not
  // mention it yet.
  published_.set(Phase{Switch{from, to, OpeningStep::none}}, from);
  // For failures while the index has no `opening`: there is nothing to undo, and publishing again
  // makes the phase idle. Once `prepared` is stored, `undo` has to be used instead.
  auto before_record = [this](std::string message) -> Result<std::uint64_t> {
    publish();
    return std::unexpected(std::move(message));
  };
  auto undo = [this](std::string message) -> Result<std::uint64_t> {
    return std::unexpected(roll_back_after(std::move(message)));
  };

  auto capture = engine.capture();
  if (!capture) return before_record(std::move(capture.error()));
  // Brings current-loop.json up to date, since that file is about to become the stored copy of the
  // song being left.
  if (auto saved = engine.save(); !saved) return before_record(std::move(saved.error()));
  after_step(5);

  Result<bool> loop_present = false;
  {
    const auto guard = loop_file_lock();
    loop_present = regular(loop_file());
  }
  if (!loop_present) return before_record(std::move(loop_present.error()));
  after_step(6);

  Index prepared = index_;
  // `from_empty` records that there was no file to move, so recovery does not take its absence for
  // a move that failed to happen.
  prepared.opening = Opening{from, to, !*loop_present, OpeningStep::prepared};
  if (auto stored = store(std::move(prepared)); !stored) return before_record(std::move(stored.error()));
  after_step(7);

  std::optional<std::uint64_t> left_at;
  Result<bool> moved = false;
  {
    // One guard covers reading the time and moving the file, so the time belongs to the file that
    // was moved.
    const auto guard = loop_file_lock();
    left_at = modified_ms(loop_file());
    moved = move_file(loop_file(), song_file(from));
  }
  if (!moved) return undo(std::move(moved.error()));
  after_step(8);

  Index swapped = index_;
  if (left_at && *moved) {
    Entry* left = swapped.find(from);
    if (left == nullptr) return undo(not_listed);
    left->modified = std::max(left->modified, *left_at);
  }
  if (!swapped.opening) return undo("No song is opening.");
  swapped.opening->phase = OpeningStep::swapped;
  if (auto stored = store(std::move(swapped)); !stored) return undo(std::move(stored.error()));
  after_step(9);

  // From here until `loaded`, current-loop.json may hold either song, so recovery has to compare
  // files instead of trusting the step.
  if (auto stepped = step(OpeningStep::loading); !stepped) return undo(std::move(stepped.error()));
  after_step(10);

  // The host refuses a tempo outside 40–220, so such a "bpm" would keep the
  // song from ever opening; the tempo captured from the song left stands in.
  double tempo = capture->bpm;
  if (document) {
    if (const Value* bpm = json::find(*document, "bpm")) {
      // Both ends are allowed: 40 and 220 pass, while 220.5, text or a value that is not finite
      // keeps the captured tempo.
      if (auto value = json::as_f64(*bpm); value && std::isfinite(*value) && *value >= 40 && *value <= 220) {
        tempo = *value;
      }
    }
  }
  after_step(11);

  auto revision = engine.load(document, capture->mark, tempo);
  if (!revision) return undo(std::move(revision.error()));
  after_step(12);

  if (auto stepped = step(OpeningStep::loaded); !stepped && index_.opening) {
    // The next reconcile finishes the switch from the mark kept in memory.
    index_.opening->phase = OpeningStep::loaded;
    // Recordings now belong to the new song, even though the disk still says `loading`.
    publish();
  }
  // The save below puts the new song into current-loop.json. Its result is not used, because the
  // song is already loaded and a failed save is no reason to go back.
  after_step(13);

  (void)engine.save();
  after_step(14);

  // `opening` is still set after this failure, so the next `reconcile` tries the commit again.
  if (auto committed = commit(); !committed) {
    return std::unexpected("The song is open, but the song list could not be saved yet: " + committed.error());
  }
  after_step(15);
  publish();
  return *revision;
}

Result<void> Songs::commit() {
  if (!index_.opening) return {};
  Index copy = index_;
  const std::string to = copy.opening->to;
  copy.current = to;
  copy.opening.reset();
  // The list names the new song as open before its spare file is touched. A stop in between leaves
  // two copies, which `one_home` sorts out at the next start.
  if (auto stored = store(std::move(copy)); !stored) return std::unexpected(std::move(stored.error()));
  const auto guard = loop_file_lock();
  const fs::path own = song_file(to);
  auto own_present = regular(own);
  auto loop_present = regular(loop_file());
  // Without current-loop.json the song's own file may be the one copy there is, so it is left for
  // `one_home` to move. With both present, an equal copy is removed and a different one is kept
  // aside.
  if (own_present && *own_present && loop_present && *loop_present) {
    if (same_song(own, loop_file())) {
      (void)remove_file(own);
    } else {
      (void)keep_aside(root_, own, "opened");
    }
  }
  return {};
}

// Puts the files back first and drops the `opening` record last. If it stops in between, it can be
// run again: with current-loop.json back and no file under `from`, there is nothing left to move.
Result<void> Songs::roll_back() {
  if (!index_.opening) return {};
  const std::string from = index_.opening->from;
  {
    const auto guard = loop_file_lock();
    const fs::path left = song_file(from);
    VORN_TRY(loop_present, regular(loop_file()));
    // When both files exist, current-loop.json is taken as the song to keep. A caller that finds
    // another song's music in it must move it away first, as `settle_opening` does.
    if (loop_present) {
      VORN_TRY(left_present, regular(left));
      if (left_present) {
        if (same_song(left, loop_file())) {
          if (auto removed = remove_file(left); !removed) return std::unexpected(std::move(removed.error()));
        } else {
          if (auto aside = keep_aside(root_, left, "aborted"); !aside) {
            return std::unexpected(std::move(aside.error()));
          }
        }
      }
    } else {
      if (auto moved = move_file(left, loop_file()); !moved) return std::unexpected(std::move(moved.error()));
    }
  }
  Index copy = index_;
  copy.opening.reset();
  if (copy.listed(from)) copy.current = from;
  return store(std::move(copy));
}

Result<void> Songs::reconcile() {
  if (!index_.opening) return {};
  // A song that finished loading is what the user has open, so the switch goes forward; from any
  // earlier step it goes back.
  auto settled = index_.opening->phase == OpeningStep::loaded ? commit() : roll_back();
  publish();
  if (!settled) return failed("The last song open could not be finished: " + settled.error());
  return {};
}

std::string Songs::roll_back_after(std::string message) {
  auto rolled = roll_back();
  if (rolled) return message;
  publish();
  // `opening` stays set when the roll back fails, and that is what makes the next `reconcile` try
  // again.
  return message + " The song you were in could not be put back yet (" + rolled.error() +
         "); VORN tries again before your next song action.";
}

// Checks a document, writes it as a new song file and adds it to the list. The song is not opened.
Result<std::string> Songs::adopt(const Value& document, std::optional<std::string_view> name) {
  if (auto settled = reconcile(); !settled) return std::unexpected(std::move(settled.error()));
  const Value* racks = json::find(document, "racks");
  // A song without "racks" is checked as if it held null.
  if (!vorn_core::loop_format::SongRacks::valid_for_import(racks != nullptr ? *racks : Value(nullptr), 6)) {
    return std::unexpected(std::string("That song contains invalid effects or volume automation."));
  }
  if (!vorn_core::loop_format::sanitize_audio(document, 6)) {
    return std::unexpected(std::string("That song can't be opened: its music is invalid or from a newer VORN."));
  }
  const std::string text = json::dump(document);
  // The readers in this class stop at the same limit, so a larger file could be written but not
  // read back.
  if (text.size() > song_limit) return std::unexpected(std::string("That song is too big to keep."));
  const std::uint64_t now = now_ms();
  const std::string id = fresh_id(now);
  const fs::path file = song_file(id);
  // The id is free in the list, but a file the list does not know may still have that name.
  VORN_TRY(taken, regular(file));
  if (taken) return std::unexpected(std::string("A song file is already there; nothing was replaced."));
  // The file comes before the entry: a stop in between leaves a file that is not listed, not an
  // entry that would show as an empty song. If the list cannot be stored, the file is removed
  // again.
  if (auto written = write_atomic(file, text); !written) return std::unexpected(std::move(written.error()));
  Index copy = index_;
  Entry entry;
  entry.id = id;
  if (name) entry.name = clean_name(*name);
  entry.created = entry.modified = now;
  copy.songs.push_back(std::move(entry));
  if (auto stored = store(std::move(copy)); !stored) {
    (void)remove_file(file);
    return std::unexpected(std::move(stored.error()));
  }
  return id;
}

Result<std::optional<Value>> Songs::save_open_song(Engine& engine) {
  if (auto settled = reconcile(); !settled) return std::unexpected(std::move(settled.error()));
  if (index_.opening) return std::unexpected(std::string(still_opening));
  if (auto saved = engine.save(); !saved) return std::unexpected(std::move(saved.error()));
  // Taken after the save has returned, and held so the file is not swapped by a switch while it is
  // read.
  const auto guard = loop_file_lock();
  return read_json(loop_file(), song_limit);
}

Result<std::optional<Value>> Songs::read_song(std::string_view id) {
  if (index_.opening) return std::unexpected(std::string(still_opening));
  if (id == index_.current) return std::unexpected(std::string("That song is open: its music is the session's."));
  if (!index_.listed(id)) return std::unexpected(std::string(not_listed));
  return read_json(song_file(id), song_limit);
}

// Marks the open song as changed now. `first_take` is set once and later takes leave it alone.
Result<void> Songs::touch(bool first_take) {
  const std::uint64_t now = now_ms();
  return change([&](Index& copy) -> Result<void> {
    Entry* entry = copy.find(copy.current);
    if (entry == nullptr) return failed(not_listed);
    entry->modified = now;
    if (first_take && !entry->first_take) entry->first_take = now;
    return {};
  });
}

// ---- recovery ----

Result<void> Songs::recover() {
  // An unfinished switch is settled first, because `one_home` needs to know which song is
  // `current`.
  if (index_.opening) {
    if (auto settled = settle_opening(); !settled) return std::unexpected(std::move(settled.error()));
  }
  return one_home();
}

Result<void> Songs::settle_opening() {
  // A copy, because `commit` and `roll_back` clear the record in the index.
  const Opening opening = *index_.opening;
  switch (opening.phase) {
    case OpeningStep::prepared:
    // Loading had not begun, so current-loop.json cannot hold the new song yet and going back
    // loses nothing.
    case OpeningStep::swapped: return roll_back();
    case OpeningStep::loaded: return index_.listed(opening.to) ? commit() : roll_back();
    case OpeningStep::none: return unstepped_opening();
    case OpeningStep::loading: break;
  }
  if (!index_.listed(opening.to)) return roll_back();
  VORN_TRY(loop_present, regular(loop_file()));
  if (!loop_present) return roll_back();
  VORN_TRY(to_present, regular(song_file(opening.to)));
  // The run stopped during loading, so the contents decide. Equal to the new song's file means it
  // arrived: commit. Equal to the old song's file means it did not: roll back.
  if (to_present && same_song(song_file(opening.to), loop_file())) return commit();
  VORN_TRY(from_present, regular(song_file(opening.from)));
  if (from_present && same_song(song_file(opening.from), loop_file())) return roll_back();
  {
    // The file matches neither song, so it is kept aside, which lets `roll_back` move the old song
    // into its place. The block ends the guard before `roll_back` takes it again.
    const auto guard = loop_file_lock();
    if (auto aside = keep_aside(root_, loop_file(), "interrupted"); !aside) {
      return std::unexpected(std::move(aside.error()));
    }
  }
  return roll_back();
}

Result<void> Songs::unstepped_opening() {
  const Opening opening = *index_.opening;
  VORN_TRY(loop_present, regular(loop_file()));
  VORN_TRY(from_present, regular(song_file(opening.from)));
  Index copy = index_;
  // The old song had a file, and it is still in current-loop.json and not in its own place, so the
  // switch did not get as far as moving it. With `from_empty` set, a missing file proves nothing
  // and the switch goes forward.
  if (loop_present && !from_present && !opening.from_empty) {
    if (copy.listed(opening.from)) copy.current = opening.from;
  } else if (copy.listed(opening.to)) {
    const fs::path target = song_file(opening.to);
    VORN_TRY(to_present, regular(target));
    if (to_present) {
      if (loop_present && !same_song(loop_file(), target)) {
        if (auto aside = keep_aside(root_, loop_file(), "interrupted"); !aside) {
          return std::unexpected(std::move(aside.error()));
        }
      }
      // The song is copied rather than moved, so its own file remains until the index is stored.
      // `one_home` then finds two equal files and removes the spare.
      VORN_TRY(bytes, read_bytes(target));
      if (auto written = write_atomic(loop_file(), bytes); !written) {
        return std::unexpected(std::move(written.error()));
      }
    } else if (loop_present) {
      // The new song has no file and so is empty. What lies in current-loop.json is not its music
      // and must not be opened as if it were.
      if (auto aside = keep_aside(root_, loop_file(), "interrupted"); !aside) {
        return std::unexpected(std::move(aside.error()));
      }
    }
    copy.current = opening.to;
  } else if (copy.listed(opening.from)) {
    copy.current = opening.from;
  }
  copy.opening.reset();
  return store(std::move(copy));
}

// Makes current-loop.json the one place of the open song. A differing file under its own name is
// kept aside, an equal one is removed, and one that stands alone is moved in.
Result<void> Songs::one_home() {
  const fs::path own = song_file(index_.current);
  const auto guard = loop_file_lock();
  VORN_TRY(own_present, regular(own));
  if (!own_present) return {};
  VORN_TRY(loop_present, regular(loop_file()));
  if (loop_present && !same_song(loop_file(), own)) return keep_aside(root_, own, "superseded");
  if (loop_present) return remove_file(own);
  if (auto moved = move_file(own, loop_file()); !moved) return std::unexpected(std::move(moved.error()));
  return {};
}

// ---- version history ----

Result<std::vector<history::Version>> Songs::versions(std::string_view id) {
  // Refused during a switch, when it is not settled which file holds which song. The callers here
  // take `loop_file_lock` first, as this does not.
  if (index_.opening || !index_.listed(id)) {
    return std::unexpected(std::string("That song is unavailable. Refresh the Library and try again."));
  }
  VORN_TRY(folder, history::directory(root_, id, false));
  // A song without a history folder has no versions, which is not an error.
  if (!folder) return std::vector<history::Version>{};
  return history::scan(*folder);
}

Result<std::vector<Value>> Songs::version_history(std::string_view id) {
  const auto guard = loop_file_lock();
  VORN_TRY(found, versions(id));
  const fs::path content = id == index_.current ? loop_file() : song_file(id);
  VORN_TRY(present, regular(content));
  if (present) {
    struct stat st {};
    // A file over the limit is not compared, as `read_bytes` would fail on it and take the whole
    // history with it.
    if (::lstat(content.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= song_limit) {
      VORN_TRY(bytes, read_bytes(content));
      // The version equal to the present music is left out, since restoring it would change
      // nothing.
      auto same = std::find_if(found.begin(), found.end(),
                               [&bytes](const history::Version& v) { return v.matches(bytes); });
      if (same != found.end()) found.erase(same);
    }
  }
  std::vector<Value> out;
  out.reserve(found.size());
  for (const history::Version& version : found) out.push_back(version.value());
  return out;
}

// Restores an old version as a new song beside the original, which stays as it is. `name` counts
// just when the song has no name: an unnamed song labelled "Demo" gives "Demo restored".
Result<RestoredVersion> Songs::restore_version(std::string_view id, std::optional<std::string_view> name,
                                               std::string_view version_id) {
  VORN_TRY(picked, copy_name(index_.songs, id, name.value_or(""), "restored"));
  std::optional<Value> document;
  {
    const auto guard = loop_file_lock();
    VORN_TRY(found, versions(id));
    auto version = std::find_if(found.begin(), found.end(), [version_id](const history::Version& v) {
      // A version is known by its time written in decimal, so 1500 is matched by "1500".
      return std::to_string(v.at) == version_id;
    });
    if (version == found.end()) {
      return std::unexpected(std::string("That version is no longer available. Reopen Version history."));
    }
    if (version->size > song_limit) return std::unexpected(std::string("That saved version is too large."));
    VORN_TRY(read, read_json(version->path, song_limit));
    if (!read) return std::unexpected(std::string("This version could not be read."));
    document = std::move(read);
  }
  // Missing audio does not stop the restore; the count is handed back with the new song's id.
  const std::size_t missing = history::missing_audio(root_, *document);
  VORN_TRY(song, adopt(*document, picked));
  return RestoredVersion{song, missing};
}

}  // namespace vorn_native_window::songs
