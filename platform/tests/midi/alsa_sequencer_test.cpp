// The ALSA sequencer as the MIDI layer, where the kernel offers one: our own
// source as other programs see it, a test client's port listed, replugged
// under a new id and heard, and the reader's stop.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/src/midi/alsa_sequencer.h"

namespace vorn_platform::midi {
namespace {

// Why the sequencer cannot be tested here, or empty.
std::string unavailable() {
  // Opened for reading and writing because the tests both send and receive events.
  const int fd = ::open("/dev/snd/seq", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/snd/seq does not open: ") + std::strerror(errno);
  ::close(fd);
  return {};
}

// Gives back what the command printed, or an empty string if the pipe could not be opened.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// A plain sequencer client with one readable port, as a keyboard would be.
struct TestKeyboard {
  snd_seq_t* seq = nullptr;
  int port = -1;
  // If the sequencer does not open, `port` stays -1 and the destructor has nothing to close.
  explicit TestKeyboard(const char* name) {
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return;
    snd_seq_set_client_name(seq, name);
    // READ lets others read from the port and SUBS_READ lets them subscribe to it; a reader needs
    // the subscription to hear the notes.
    port = snd_seq_create_simple_port(seq, name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                      SND_SEQ_PORT_TYPE_MIDI_GENERIC);
  }
  ~TestKeyboard() {
    if (seq) snd_seq_close(seq);
  }
  // Addresses whoever is subscribed, without a queue, and sends at once, so no flush is needed. On
  // channel 0 with velocity 100, note 64 arrives as the bytes 0x90, 64, 100.
  void note_on(unsigned char note) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, static_cast<unsigned char>(port));
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    snd_seq_ev_set_noteon(&ev, 0, note, 100);
    snd_seq_event_output_direct(seq, &ev);
  }
};

std::optional<SourceInfo> named(const std::vector<SourceInfo>& sources, const std::string& name) {
  for (const auto& s : sources)
    if (s.name == name) return s;
  return std::nullopt;
}

TEST(MidiAlsa, OurSourceListsAsVornOnlyWhileItExists) {
  if (const auto why = unavailable(); !why.empty()) GTEST_SKIP() << why;
  AlsaSequencer layer;
  {
    auto client = layer.create_client("VORN");
    ASSERT_TRUE(client.has_value()) << client.error();
    auto source = (*client)->create_source("VORN");
    ASSERT_TRUE(source.has_value()) << source.error();
    const std::string listed = run("aconnect -l");
    // The text with `[type=user` matches the line of a client, not that of a port with the same
    // name.
    EXPECT_NE(listed.find("'VORN' [type=user"), std::string::npos) << listed;
    // A second client looks at the list, so the source is seen as another program would see it.
    auto lister = layer.create_client("VORN devices");
    EXPECT_TRUE(named((*lister)->sources(), "VORN").has_value());
    // Nothing is subscribed here; sending must succeed all the same.
    ASSERT_TRUE((*source)->send(std::vector<std::uint8_t>{0x90, 60, 100}).has_value());
  }
  // The block above has destroyed the source and both clients, so the name must be gone from the
  // system's list.
  EXPECT_EQ(run("aconnect -l").find("'VORN' [type=user"), std::string::npos);
}

TEST(MidiAlsa, AKeyboardIsHeardAndReturnsUnderANewId) {
  if (const auto why = unavailable(); !why.empty()) GTEST_SKIP() << why;
  AlsaSequencer layer;
  auto lister = layer.create_client("VORN devices");
  ASSERT_TRUE(lister.has_value());
  (void)(*lister)->sources();
  std::uint32_t first_id = 0;
  {
    // Closed at the end of the block, which acts as the unplugging. `lister` stays open throughout
    // and has to notice both the loss and the return.
    TestKeyboard keys("Test Keys");
    const auto found = named((*lister)->sources(), "Test Keys");
    ASSERT_TRUE(found.has_value());
    first_id = found->id;
    auto reader = layer.create_client("VORN keyboard");
    // The mutex, condition and list are declared before `connection`, so they outlive the callback
    // that uses them by reference.
    std::mutex mutex;
    std::condition_variable heard_cv;
    std::vector<std::vector<std::uint8_t>> heard;
    auto connection = (*reader)->connect_input("VORN input", *found, [&](auto, std::span<const std::uint8_t> b) {
      std::lock_guard lock(mutex);
      heard.emplace_back(b.begin(), b.end());
      heard_cv.notify_all();
    });
    ASSERT_TRUE(connection.has_value()) << connection.error();
    keys.note_on(64);
    // Declared after `connection` and so released before it is destroyed; a callback waiting for
    // the mutex can then finish.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(heard_cv.wait_for(lock, std::chrono::seconds(10), [&] { return !heard.empty(); }));
    EXPECT_EQ(heard.front(), (std::vector<std::uint8_t>{0x90, 64, 100}));
  }
  TestKeyboard again("Test Keys");
  const auto found = named((*lister)->sources(), "Test Keys");
  ASSERT_TRUE(found.has_value());
  // The name is the same but the id is not, so an id kept from before a replug does not find the
  // keyboard again.
  EXPECT_NE(found->id, first_id);
}

// The counterpart of the tests above: it runs only where they skip, and checks that a missing
// sequencer gives an error with the layer's own opening words.
TEST(MidiAlsa, WithoutTheSequencerClientsFailWithTheLayersText) {
  if (unavailable().empty()) GTEST_SKIP() << "the sequencer opens here";
  AlsaSequencer layer;
  auto client = layer.create_client("VORN devices");
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().starts_with("MIDI support could not be initialized: ")) << client.error();
}

}  // namespace
}  // namespace vorn_platform::midi
