// The session's two persisted records, the preferences first and the current
// loop second, and what the control thread asks of them: the tick's pump, a
// forced save, retry and discard, the storage status it publishes, the
// preferences the page hands over, the storage flush at shutdown and the
// report's persistence entries.
//
// Control thread only. A session without a data folder has no records: its
// storage reads "Session only", a save settles at once and nothing is
// written.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/lifecycle/lifecycle.h"
#include "native-window/src/persistence/persistence.h"

namespace vorn_native_window::session {

namespace detail {
struct Control;
}

namespace storage_text {
inline constexpr std::string_view unsaved_at_close = "Unsaved changes could not be written before closing: ";
inline constexpr std::string_view did_not_finish = "storage did not finish";
inline constexpr std::string_view save_unfinished = "VORN closed before this save finished.";
inline constexpr std::string_view kept_defaults =
    " VORN kept its default musical settings; your songs and sounds are unchanged.";
}  // namespace storage_text

class Records {
 public:
  // Starts the writers when the session has a data folder, preferences first.
  void start(const std::filesystem::path& data_dir, const vorn_native_audio::control::Host& host,
             vorn_native_audio::lifecycle::Lifecycle lifecycle);
  bool enabled() const noexcept { return !list_.empty(); }
  // The saved session is still being read back.
  bool loading() const noexcept;
  persistence::StorageStatus status() const { return persistence::Persistence::combined_status(list_); }

  void pump(vorn_native_audio::control::Host& host, double now);
  // A Save: what changed is taken now and written without the delay.
  void force(vorn_native_audio::control::Host& host, double now);
  void retry(double now);
  // The user chose to lose unsaved work; the lifecycle closes with it.
  static void discard(vorn_native_audio::lifecycle::Lifecycle& lifecycle);
  // Once the session stops: the host's last state, before the host goes.
  void observe(vorn_native_audio::control::Host& host, double now);
  // With the host gone: replies and writes go on until every record closes.
  void update(double now);
  bool close_if_ready();
  // Lets the host adopt its instrument suite once the saved session is read.
  bool admit_suite_adoption(vorn_native_audio::control::Host& host) const {
    return persistence::Persistence::admit_suite_adoption(list_, host);
  }
  // The stored loop could not be read and was kept aside at start.
  bool loop_set_aside() const { return list_.size() > 1 && list_[1].set_aside(); }
  // One record's report; only while `enabled`.
  vorn_base::json::Value report(bool preferences) const { return list_[preferences ? 0 : 1].report(); }

  // A preferences document kept while the saved session loads.
  std::optional<vorn_base::json::Value> pending_preferences;

 private:
  std::vector<persistence::Persistence> list_;
};

namespace detail {

// Reads the page's preferences into a host whose settings were not set yet:
// a document that cannot be read is a notice (printed and traced), the host's
// refusal an error that ends the session.
vorn_base::Result<> initialize_preferences(Control& c, vorn_base::json::Value document);
// The page's preferences now, or kept until the saved session has loaded.
vorn_base::Result<> take_preferences(Control& c, vorn_base::json::Value document);
// The tick's storage steps after the pump, once the saved session is loaded:
// the takes a crash left placed into it, then the kept preferences.
vorn_base::Result<> after_pump(Control& c);
// Answers the waiting saves once nothing is pending.
void answer_settled(Control& c);
// The shutdown's storage flush, at most `Limits::flush` of wall time, and the
// report's "persistence", "settingsPersistence" and "settingsPersistent".
void flush_storage(Control& c, vorn_base::json::Value& report);

}  // namespace detail

}  // namespace vorn_native_window::session
