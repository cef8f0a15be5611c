/*
 * Derives session health from a lifecycle phase and a status, and checks the JSON texts of the
 * session records. running() supplies a status that can reach ready, and the derivation table
 * changes one thing in it per row, so a different outcome belongs to that one change. Records
 * passed to the text template are written by both writers, so comparing a text also checks that
 * the writers agree. Expected texts are exact, key order included.
 */
#include "desktop-protocol/src/state/health.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/src/json_writer.h"

namespace vorn_desktop_protocol {
namespace {
namespace json = vorn_base::json;

// The lambdas take the writer as auto because the text writer and the value writer are different
// types that share one put per record.
template <typename T>
std::string text(const T& record) {
  std::string s;
  json::write_text_with(s, record, [](auto& w, const T& r) { put(w, r); });
  // Both writers give the same document, byte for byte.
  EXPECT_EQ(json::dump(json::value_with(record, [](auto& w, const T& r) { put(w, r); })), s);
  return s;
}

// The baseline must have its host settings initialized: the table shows that both false and an
// absent value hold phase 1 at starting.
HealthStatus running() {
  HealthStatus s;
  s.running = true;
  s.host_settings_initialized = true;
  return s;
}

TEST(HealthDerivation, OverEveryLifecyclePhaseAndStatus) {
  struct Status {
    const char* what;
    HealthStatus status;
  };
  // The order of the pushes below matters, because row n of the expected table belongs to the n-th
  // status. A new status needs a new row at the same place.
  std::vector<Status> statuses;
  statuses.push_back({"running", running()});
  {
    HealthStatus s = running();
    s.error = "The audio device stopped.";
    statuses.push_back({"error", s});
  }
  {
    HealthStatus s = running();
    // A finished session in phase 1 reads as starting, not as closing; from phase 2 on the
    // lifecycle decides.
    s.done = true;
    statuses.push_back({"done", s});
  }
  {
    HealthStatus s = running();
    s.storage_loading = true;
    statuses.push_back({"storage loading", s});
  }
  {
    HealthStatus s = running();
    // reset() leaves the value absent, which is a different case from the false a few lines below,
    // though both give the same row.
    s.host_settings_initialized.reset();
    statuses.push_back({"no host view", s});
  }
  {
    HealthStatus s = running();
    s.host_settings_initialized = false;
    statuses.push_back({"settings not initialized", s});
  }
  {
    HealthStatus s = running();
    // A missing output does not hold the session back: phase 1 becomes degraded, not starting. The
    // muted output guard acts the same way.
    s.output_available = false;
    statuses.push_back({"output unavailable", s});
  }
  {
    HealthStatus s = running();
    s.running = false;
    statuses.push_back({"not running", s});
  }
  {
    HealthStatus s = running();
    s.output_muted = true;
    statuses.push_back({"output guard muted", s});
  }
  // Rows: the status; columns: lifecycle phases 0 to 8.
  const std::vector<std::vector<const char*>> expected{
      {"starting", "ready", "closing", "closing", "closing", "closing", "closing", "closed", "failed"},
      {"failed", "failed", "failed", "failed", "failed", "failed", "failed", "failed", "failed"},
      {"starting", "starting", "closing", "closing", "closing", "closing", "closing", "closed", "failed"},
      {"starting", "starting", "closing", "closing", "closing", "closing", "closing", "closed", "failed"},
      {"starting", "starting", "closing", "closing", "closing", "closing", "closing", "closed", "failed"},
      {"starting", "starting", "closing", "closing", "closing", "closing", "closing", "closed", "failed"},
      {"starting", "degraded", "closing", "closing", "closing", "closing", "closing", "closed", "failed"},
      {"starting", "starting", "closing", "closing", "closing", "closing", "closing", "closed", "failed"},
      {"starting", "degraded", "closing", "closing", "closing", "closing", "closing", "closed", "failed"},
  };
  // Nine statuses by nine phases make 81 checks. In the error row every phase is failed, so an
  // error outranks even closing and closed.
  for (std::size_t row = 0; row < statuses.size(); ++row) {
    for (LifecyclePhase phase = 0; phase <= 8; ++phase) {
      const Health h = health(phase, statuses[row].status);
      const std::string_view got = text(h.phase);
      // The cast to int prints the phase as a number even where its type is a character-sized
      // integer.
      EXPECT_EQ(got, expected[row][phase]) << statuses[row].what << " in phase " << int(phase);
      // Degraded counts as ready; every other phase but ready itself does not.
      EXPECT_EQ(h.ready, got == "ready" || got == "degraded");
      // Only row 1 sets an error. Phase 8 therefore gives failed without an error text in the
      // other rows, and a reader of health must not expect one.
      EXPECT_EQ(h.error.has_value(), row == 1);
    }
  }
  // A phase beyond the lifecycle's is starting.
  EXPECT_EQ(health(9, running()).phase, SessionPhase::Starting);
}

// Phase 7 alone would give closed, but the error turns it into failed. The done flag, the switches
// and the pressure counts are still copied. The second check runs a default status through phase
// 0, where absent values are written as null and not left out.
TEST(HealthDerivation, CopiesTheSwitchesInEveryPhase) {
  HealthStatus s = running();
  s.monitor = true;
  s.midi_out_enabled = true;
  s.done = true;
  // The four numbers are given by position and come out as overruns, lateNotes, inputOverruns and
  // callbackShare.
  s.audio_pressure = vorn_native_window::view::AudioPressure{3, 2, 0, 0.125};
  s.error = "Broken.";
  EXPECT_EQ(text(health(7, s)),
            R"({"phase":"failed","ready":false,"done":true,"error":"Broken.","monitor":true,"hardMuted":false,)"
            R"("midiOutEnabled":true,"linkAudioEnabled":false,)"
            R"("audioPressure":{"overruns":3,"lateNotes":2,"inputOverruns":0,"callbackShare":0.125}})");
  EXPECT_EQ(text(health(0, HealthStatus{})),
            R"({"phase":"starting","ready":false,"done":false,"error":null,"monitor":false,"hardMuted":false,)"
            R"("midiOutEnabled":false,"linkAudioEnabled":false,"audioPressure":null})");
}

TEST(SessionRecords, LiteralsAndAbsentValues) {
  // Six tracks at index 0 to 5 put "master" at index 6 of the strips, so masterStrip has to be 6.
  // Changing the number of tracks moves both.
  EXPECT_EQ(text(Configuration{}),
            R"({"tracks":6,"mixerStrips":["track0","track1","track2","track3","track4","track5","master"],)"
            R"("masterStrip":6})");
  EXPECT_EQ(text(StorageState{}),
            R"({"label":"Session only","error":null,"notice":null,"loading":false,"pending":false,)"
            R"("needsDecision":false,"canRetry":false})");
  OutputState o;
  o.name = "Built-in";
  o.sample_rate = 48000;
  o.channels = 2;
  o.sample_format = "f32";
  // The expected text spells this message out, so rewording the constant fails here.
  o.error = std::string(muted_after_delay);
  o.buffer = 256;
  EXPECT_EQ(text(o),
            R"({"name":"Built-in","sampleRate":48000,"channels":2,"sampleFormat":"f32","deviceId":null,)"
            R"("available":false,"changing":false,"error":"Sound muted after a long audio delay","buffer":256,)"
            R"("bufferFrames":null,"bufferRequested":null})");
  Health h;
  h.audio_pressure = AudioPressure{0, 0, 0, std::numeric_limits<double>::quiet_NaN()};
  // The two closing braces end the pressure record and the health record, so this also pins
  // callbackShare as the last key of both.
  EXPECT_TRUE(text(h).ends_with(R"("callbackShare":null}})"));

  std::string clock;
  json::TextWriter out(clock);
  // An infinite time is written as null. The clock is put straight into a text writer, so this
  // check does not compare the two writers.
  put(out, AudioClock{std::numeric_limits<double>::infinity(), 44100, 2, 5});
  EXPECT_EQ(clock, R"({"time":null,"sampleRate":44100,"held":2,"leases":5})");
}

}  // namespace
}  // namespace vorn_desktop_protocol
