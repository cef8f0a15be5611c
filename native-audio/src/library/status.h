// The catalog as `library-status.json` for programs outside the application,
// above all the tool server. The file is replaced by a rename from a hidden
// temporary in the library root, so a reader sees the old file or the new
// one; it is not flushed to disk, because it only reports live state.
//
// Control thread. `write_status` and `StatusWriter::write` block on the file;
// `StatusWriter::tick` leaves the file to a writer thread of its own, since a
// rename on a busy disk can stall for milliseconds and the tick is 2 ms.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/library/status.h"
#include "native-audio/src/library/catalog.h"

namespace vorn_native_audio::library {

// "loading", "parked", "playing", "refused" or "last-good".
std::string_view state_word(const Entry& entry) noexcept;

// Milliseconds since 1970 by the system clock; 0 before it.
std::uint64_t written_now();

vorn_base::json::Value status_document(const State& state, std::uint64_t written);
// Its file text (the pretty form), made without building the value.
std::string status_text(const State& state, std::uint64_t written);

// Creates the root and replaces its status file; false on any failure,
// silently: the next tick tries again.
bool write_status(const std::filesystem::path& root, const State& state);

// Writes the status file once per catalog revision. The tick builds the text
// under the catalog's lock and hands it to the writer thread, which writes and
// renames it; a newer text handed over before the last was taken replaces it.
// A failed write is forgotten, so a later tick tries again with a fresh text.
// The texts keep their memory from one write to the next.
class StatusWriter {
 public:
  StatusWriter();
  // One attempt when the catalog's revision has been neither written nor
  // handed over yet. Starts the writer thread the first time.
  void tick(const Catalog& catalog, const std::filesystem::path& root);
  // One write of `state` on the calling thread, whatever was written before.
  bool write(const std::filesystem::path& root, const State& state);
  // Waits until the writer has finished every text handed to it.
  void settle();
  // The last revision whose file is in place.
  std::optional<std::uint64_t> written() const;

 private:
  // What the tick and the writer thread share; its end finishes the text
  // still handed over and joins the thread.
  struct Desk {
    ~Desk();
    void run();

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::string text;  // handed over and not taken yet, when `pending`
    std::filesystem::path root;
    std::uint64_t revision = 0;
    bool pending = false;
    bool busy = false;
    bool stop = false;
    // The revision last handed over, until its write fails.
    std::optional<std::uint64_t> handed;
    std::optional<std::uint64_t> written;
    std::thread thread;
  };

  void make_text(const State& state);

  std::vector<vorn_instrument::library::status::Row> rows_;
  std::string text_;
  std::unique_ptr<Desk> desk_;
};

}  // namespace vorn_native_audio::library
