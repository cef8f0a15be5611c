// What the shell tools share to play an instrument by id as the desktop
// would: a built-in, or any id of the library (the stock suite included),
// chosen once the library has installed the suite and played once its
// chosen version is resident. Each step gives the reason it cannot go on.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/src/instrument_catalog/instrument_catalog.h"
#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/control/piano_host.h"
#include "native-audio/src/library/library.h"
#include "native-window/src/session/worker.h"
#include "native-window/tools/shell.h"

namespace vorn_native_window::tools {

// Why a built-in cannot sound here, if it cannot.
inline std::optional<std::string> builtin_refusal(std::string_view id) {
  const auto* record = vorn_core::instrument_catalog::by_id(id);
  if (record == nullptr || !record->uses_samples) return std::nullopt;
  if (vorn_native_audio::control::piano_host::bank_from_environment()) return std::nullopt;
  return "\"" + std::string(id) + "\" is a recorded piano and there are no piano samples here: " +
         "VORN_PIANO_ASSETS names no sample bank.";
}

// Waits for the library to settle on `id`: none once it plays, else why it
// never will.
inline std::optional<std::string> library_refusal(const vorn_native_audio::library::Catalog& catalog,
                                                  const std::string& id) {
  namespace library = vorn_native_audio::library;
  std::optional<std::string> refusal = "No library instrument is called '" + id + "'.";
  (void)within(std::chrono::seconds(30), [&] {
    const library::State state = catalog.snapshot();
    const library::Entry* entry = state.entry(id);
    if (entry == nullptr) return false;  // the stock suite and the folders arrive over the first ticks
    if (entry->playing) {
      refusal.reset();
      return true;
    }
    if (entry->status != library::Status::Error) return false;
    refusal = "\"" + id + "\" cannot be played: " +
              (entry->errors.empty() ? std::string("it did not load.") : entry->errors.front().message);
    return true;
  });
  return refusal;
}

// A session on `data_dir` at 120 BPM, as the desktop starts one, with the
// instrument library where it opens: a library instrument cannot play
// without it, a built-in can.
struct Started {
  session::Worker worker;
  std::optional<vorn_native_audio::library::Catalog> catalog;
};
inline vorn_base::Result<Started> start_session(std::string data_dir, const session::Choice& choice) {
  namespace library = vorn_native_audio::library;
  session::Start start;
  start.data_dir = std::move(data_dir);
  start.score.tempo = 120.0;
  std::optional<library::Catalog> catalog;
  if (auto opened = library::Library::start_desktop(start.data_dir)) {
    catalog = opened->catalog();
    start.library = std::make_shared<library::Library>(std::move(*opened));
  } else if (choice.custom() != nullptr) {
    return std::unexpected("the instrument library did not start: " + opened.error());
  }
  auto worker = session::Worker::spawn_owned(std::move(start));
  if (!worker) return std::unexpected(std::move(worker).error());
  return Started{std::move(*worker), std::move(catalog)};
}

// Makes `choice` the player's instrument on an open session: none once a
// note would sound on it, else why not.
inline std::optional<std::string> choose(const session::Handle& handle,
                                         const std::optional<vorn_native_audio::library::Catalog>& catalog,
                                         const session::Choice& choice, const std::string& id) {
  namespace library = vorn_native_audio::library;
  using namespace std::chrono_literals;
  if (choice.custom() != nullptr) {
    if (!catalog) return "the instrument library did not start";
    if (auto refused = library_refusal(*catalog, id)) return refused;
  }
  // Once the library has installed the stock suite the session moves the
  // legacy built-ins onto it, once: the choice is made after that, as a
  // person's would be, so that it is what plays.
  if (catalog && !within(60s, [&] {
        const auto status = handle.snapshot();
        if (status.host && status.host->suite_adopted) return true;
        const library::State state = catalog->snapshot();
        return std::any_of(vorn_instrument::suite::ids.begin(), vorn_instrument::suite::ids.end(),
                           [&](std::string_view stock) {
                             const library::Entry* entry = state.entry(stock);
                             return entry != nullptr && entry->status == library::Status::Error;
                           });
      })) {
    return "the stock suite did not finish installing";
  }
  if (auto sent = handle.try_send(session::command::SelectInstrument{choice}); !sent) return sent.error();
  if (!within(10s, [&] {
        const auto status = handle.snapshot();
        return status.host && status.host->player_choice == choice;
      })) {
    return "the session did not take \"" + id + "\"";
  }
  if (choice.custom() == nullptr) return std::nullopt;
  // A library instrument sounds once its selected version is resident in
  // the engine; a note before that is refused by the host.
  if (!within(30s, [&] {
        const library::State state = catalog->snapshot();
        const library::Entry* entry = state.entry(id);
        return entry != nullptr && entry->loaded;
      })) {
    return "\"" + id + "\" did not finish installing";
  }
  // The session does not publish when the engine bound the version it
  // installs for a selection (a few blocks, about 50 ms here); half a second
  // covers that, and a note still refused shows in the tool's own counts.
  std::this_thread::sleep_for(500ms);
  return std::nullopt;
}

}  // namespace vorn_native_window::tools
