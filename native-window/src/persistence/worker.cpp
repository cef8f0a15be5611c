/*
 * Runs the whole life of one record's writer thread, from opening the files to the last reply. It
 * reads the stored record, reports the outcome as a Loaded reply, and then turns each Work item
 * into one Reply. Saving takes two requests: Prepare encodes a capture and holds the text in a
 * local map under its id, and Commit with that id writes it. A failure to open does not end the
 * thread, since later requests are still answered, with the open error where they need the files.
 */
#include "native-window/src/persistence/worker.h"

#include <map>

#include "native-window/src/persistence/preferences.h"
#include "native-window/src/songs/history.h"

namespace vorn_native_window::persistence {

namespace {

// Joins several lambdas into one callable, from whose overloads std::visit picks by the type held.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};

Result<std::optional<Stored>> load_record(const Result<Files>& files, bool preferences,
                                          const std::shared_ptr<const MusicSettings>& defaults, const DocumentCheck& check,
                                          Value& base) {
  if (!files) return std::unexpected(files.error());
  if (preferences) {
    VORN_TRY(value, files->read_value());
    if (!value) return std::optional<Stored>{};
    // The preferences writer is always given its defaults.
    const MusicSettings fallback;
    // The parsed settings are thrown away: this call only decides whether the document is
    // readable, and the raw value is what gets kept.
    if (auto read = read_preferences(*value, defaults ? *defaults : fallback); !read) {
      return std::unexpected(std::move(read.error()));
    }
    // Copied before the move below gives `value` away; later preference saves are encoded against
    // this base.
    base = *value;
    return std::optional<Stored>(StoredPreferences{std::move(*value)});
  }
  VORN_TRY(loop, files->read(check));
  if (!loop) return std::optional<Stored>{};
  return std::optional<Stored>(std::move(*loop));
}

}  // namespace

void file_worker(std::filesystem::path directory, std::shared_ptr<WorkChannel> work,
                 std::shared_ptr<ReplyChannel> replies, bool preferences,
                 std::shared_ptr<const MusicSettings> defaults, DocumentCheck check) {
  Result<Files> files = Files::open_record(directory, preferences);
  if (files && !preferences && songs::history::interrupted(directory)) {
    if (!replies->send(reply::Interrupted{})) return;
  }
  Value base = Value::object();
  reply::Loaded loaded{load_record(files, preferences, defaults, check, base)};
  // A record that opened but whose stored file cannot be read would refuse
  // every later save: the file is kept aside and the record starts afresh.
  if (files && !loaded.result) {
    // If setting the file aside fails, `loaded` keeps its read error and that goes out instead.
    if (files->set_aside_unreadable()) {
      loaded = reply::Loaded{std::optional<Stored>{}, kept_aside(std::move(loaded.result.error()))};
    }
  }
  if (!replies->send(std::move(loaded))) return;

  std::map<std::uint32_t, std::optional<std::string>> prepared;
  for (;;) {
    std::optional<Work> next = work->receive();
    if (!next) return;
    bool closing = false;
    Reply answer = std::visit(
        Visit{
            [&](work::Prepare& item) -> Reply {
              const Capture& capture = item.capture;
              Result<std::optional<std::string>> bytes = std::optional<std::string>{};
              if (capture.settings) {
                auto encoded = prepare_preferences(*capture.settings, base);
                if (encoded) {
                  bytes = std::optional<std::string>(std::move(*encoded));
                } else {
                  bytes = std::unexpected(std::move(encoded.error()));
                }
              } else {
                bytes = prepare(capture);
              }
              if (!bytes) return reply::Prepared{std::unexpected(std::move(bytes.error())), capture.id};
              prepared.insert_or_assign(capture.id, std::move(*bytes));
              return reply::Prepared{{}, capture.id};
            },
            [&](work::Commit& item) -> Reply {
              auto entry = prepared.find(item.id);
              // An entry can exist and hold no text, so only a missing entry means that the save
              // was lost.
              if (entry == prepared.end()) {
                return reply::Committed{std::unexpected(std::string(lost_save)), item.id, item.ticket};
              }
              std::optional<std::string> bytes = std::move(entry->second);
              // A prepared save is used up by its first Commit, even when the files did not open;
              // repeating that Commit without a new Prepare gets the lost_save error.
              prepared.erase(entry);
              if (!files) return reply::Committed{std::unexpected(files.error()), item.id, item.ticket};
              std::optional<std::string_view> view;
              // `view` points into `bytes`, which must outlive the commit call.
              if (bytes) view = *bytes;
              return reply::Committed{files->commit(view, item.ticket), item.id, item.ticket};
            },
            [&](work::SetAside& item) -> Reply {
              if (!files) return reply::SetAside{std::unexpected(files.error())};
              return reply::SetAside{files->set_aside(item.refused ? "refused" : "unrestored")};
            },
            [&](work::Close&) -> Reply {
              closing = true;
              return reply::Closed{};
            },
        },
        *next);
    // The send comes before the test of `closing`, so that Closed goes out before the thread ends.
    if (!replies->send(std::move(answer)) || closing) return;
  }
}

}  // namespace vorn_native_window::persistence
