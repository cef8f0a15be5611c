// What the two persisted records hand between the session thread and their
// writer threads: the fingerprint of a record's content, one captured
// snapshot to save, and what was read back at start. Captures share the
// document, settings and mix with the session as immutable values; only
// reference counts change when one is taken.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/src/json.h"
#include "core/src/looper/document.h"
#include "core/src/music_settings/music_settings.h"

namespace vorn_native_window::persistence {

using Value = vorn_base::json::Value;
using vorn_core::music_settings::MusicSettings;

// Equal fingerprints mean equal content; content itself is never compared.
using Fingerprint = std::array<std::uint64_t, 3>;

struct Capture {
  std::shared_ptr<const vorn_core::looper::Document> document;
  Fingerprint fingerprint{};
  double tempo = 0;
  std::uint64_t saved_at = 0;  // wall clock, ms since 1970
  std::shared_ptr<const MusicSettings> settings;  // the preferences record only
  std::shared_ptr<const Value> mix;                // the loop record only
  std::uint32_t id = 0;

  // Neither a document nor settings: the record is to be removed.
  bool removal() const noexcept { return !document && !settings; }
};

struct StoredLoop {
  vorn_core::looper::Document document;
  std::optional<double> bpm;
  std::optional<Value> mix;
};

struct StoredPreferences {
  Value value;
};

using Stored = std::variant<StoredLoop, StoredPreferences>;

}  // namespace vorn_native_window::persistence
