// A host that answers what persistence asks of the audio host and logs the
// calls that change it, so tests drive changes and read what was restored.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/loop_format/record.h"
#include "core/src/looper/document.h"
#include "core/src/looper/records.h"
#include "core/src/music_settings/music_settings.h"
#include "core/src/song_mix/song_mix.h"
#include "native-window/src/persistence/persistence.h"

namespace persistence_test {

namespace lp = vorn_native_window::persistence;
using vorn_core::looper::Document;
using Value = vorn_base::json::Value;

// Builds the smallest loop the tests need: one layer with one note. Only the pitch varies, so a
// test can tell from the saved file which document was written.
inline Document small_document(double pitch = 60) {
  vorn_core::loop_format::LoopData loop;
  loop.version = 2;
  loop.length = 8;
  vorn_core::loop_format::Layer layer;
  layer.notes.push_back(vorn_core::loop_format::LoopNote{1, 0, 1, pitch, 0.5, std::nullopt});
  loop.layers.push_back(layer);
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  return Document(std::move(loop));
}

// Changes made through the methods are paired with the matching revision bump, except for tempo.
// The fields are public, so a test that assigns one directly must raise its revision itself if the
// change is to be noticed by revision. Nothing here is locked; keep one host on one thread.
class ScriptedHost {
 public:
  bool live = true;
  std::uint64_t settings_rev = 1;
  std::uint64_t scene_rev = 1;
  std::uint64_t mix_rev = 1;
  std::uint64_t loop_rev = 1;
  double tempo = 120;
  std::shared_ptr<const Document> document;
  vorn_core::music_settings::MusicSettings settings;
  vorn_core::looper::Mode mode = vorn_core::looper::Mode::Empty;
  vorn_core::looper::Phase phase = vorn_core::looper::Phase::Empty;
  // When set, load_loop returns this text as its error and leaves the document and its revision
  // untouched.
  std::optional<std::string> refuse_load;
  bool adopted = false;
  bool restorable = true;
  std::vector<std::string> log;

  // The user edits the loop.
  void edit(double pitch = 60) {
    // Replaces the document instead of altering it, so whoever still holds the earlier pointer
    // keeps an unchanged version.
    document = std::make_shared<const Document>(small_document(pitch));
    ++loop_rev;
  }
  void clear() {
    document.reset();
    ++loop_rev;
  }

  bool interactive() const { return live; }
  std::uint64_t settings_revision() const { return settings_rev; }
  std::uint64_t scene_revision() const { return scene_rev; }
  std::uint64_t song_mix_revision() const { return mix_rev; }
  std::uint64_t loop_revision() const { return loop_rev; }
  double loop_tempo() const { return tempo; }
  std::shared_ptr<const Document> loop_document() const { return document; }
  vorn_core::music_settings::MusicSettings music_settings() const { return settings; }
  // Derived from settings at each call, so new settings change the mix while mix_rev stays where
  // it is.
  vorn_core::song_mix::SongMix song_mix() const { return vorn_core::song_mix::SongMix::of(settings); }
  vorn_core::looper::Mode looper_mode() const { return mode; }
  vorn_core::looper::Phase looper_phase() const { return phase; }
  bool settings_restorable() const { return restorable; }

  vorn_base::Result<void> restore_music_settings(vorn_core::music_settings::MusicSettings next) {
    // The instrument name is read before next is moved from.
    log.push_back("restore_music_settings " + next.instrument);
    settings = std::move(next);
    ++settings_rev;
    return {};
  }
  // The scene is kept only as text in the log; no getter returns it.
  vorn_base::Result<void> set_song_scene(const Value& scene) {
    log.push_back("set_song_scene " + vorn_base::json::dump(scene));
    ++scene_rev;
    return {};
  }
  vorn_base::Result<bool> load_loop(Document next) {
    // Logged before the refusal is considered, so refused loads show up in the log too.
    log.push_back("load_loop");
    if (refuse_load) return std::unexpected(*refuse_load);
    document = std::make_shared<const Document>(std::move(next));
    ++loop_rev;
    return true;
  }
  vorn_base::Result<void> set_loop_tempo(double bpm) {
    // The log drops the fraction, 99.6 becoming "99", while tempo keeps the full value.
    log.push_back("set_loop_tempo " + std::to_string(static_cast<int>(bpm)));
    tempo = bpm;
    return {};
  }
  void allow_suite_adoption() { adopted = true; }
};

// If the concept gains a requirement this host lacks, the build stops here with a clear cause.
static_assert(lp::RecordHost<ScriptedHost>);

}  // namespace persistence_test
