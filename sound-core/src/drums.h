// The control-side logic the audio host plays drums with: which hits still
// hold a voice, which older voices a new hit chokes and when a hit can be
// forgotten (`DrumVoices`); the four shipped kits and installing the wanted one
// through the host (`sync_kit`); the values a pad voice starts with; and the
// drum strip's fader as the renderer's send.
//
// Everything runs on the control thread, per hit and per tick. `DrumVoices`
// reserves its lists when made: `admit`, `mark_choked`, `hold` (within the
// limit) and `withdrawn` never allocate. `kits` is built once per process on
// first use and then only read, from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "core/src/drum_machine/model.h"
#include "dsp/voices/src/instrument_profile.h"

namespace vorn_sound_core::drums {

inline constexpr std::size_t default_limit = 48;
inline constexpr std::string_view default_kit = "vorn-kit-basement";

// One hit that may still sound.
struct Held {
  std::optional<std::uint32_t> voice;  // cleared when the voice is gone or choked
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  std::uint64_t source = 0;  // the kit plan it played: other kits never interact
  double time = 0.0;         // seconds of the host's clock
  std::uint8_t pad = 0;
  std::uint8_t choke = 0;  // 0 is none
};

// A held hit whose voice must be choked (with a voice) or is already gone.
struct ChokeMark {
  std::size_t index = 0;
  std::optional<std::uint32_t> voice;
  friend bool operator==(const ChokeMark&, const ChokeMark&) = default;
};

class DrumVoices {
 public:
  explicit DrumVoices(std::size_t limit = default_limit);

  // Appends a hit whose voice has started.
  void hold(const Held& hit);
  // Forgets hits older than 4 s and hits superseded at least 0.25 s ago;
  // true when a new voice may start. Clears the marks.
  bool admit(double now);
  // Lists the held voices that ended (`live` says the id no longer names a
  // voice with that slot and generation) or that a later hit superseded at
  // least 0.01 s ago. `live(voice, slot, generation)` is the lease test.
  template <typename Live>
  void mark_choked(Live&& live, double now) {
    marks_.clear();
    cursor_ = 0;
    gather(now - 0.01, true);
    for (std::size_t i = 0; i < held_.size(); ++i) {
      const Held& p = held_[i];
      if (!p.voice) continue;
      if (!live(*p.voice, p.slot, p.generation)) {
        marks_.push_back({i, std::nullopt});
      } else if (superseded(i, now - 0.01, true)) {
        marks_.push_back({i, p.voice});
      }
    }
  }
  // Drops the hits of a cancelled voice. Clears the marks.
  void withdrawn(std::uint32_t voice);

  // The next mark to handle, with the held hit's voice cleared; none when
  // every mark has been handled or the marks were cleared since.
  std::optional<ChokeMark> take_mark() noexcept;

  std::span<const Held> held() const noexcept { return held_; }
  std::span<const ChokeMark> marks() const noexcept { return marks_; }
  std::size_t cursor() const noexcept { return cursor_; }
  std::size_t limit() const noexcept { return limit_; }

 private:
  // The latest start, at or before the window's edge, of each pad and each
  // choke group of one kit plan: a hit is superseded when its pad's or its
  // group's latest start is later than its own. Entries are stamped per call
  // instead of cleared.
  struct Group {
    std::uint64_t source = 0;
    std::uint64_t stamp = 0;
    std::array<double, 12> pad{};
    std::array<double, 9> choke{};
  };
  void gather(double by, bool with_voice_only) noexcept;
  Group* group(std::uint64_t source, bool create) noexcept;
  // Whether a later hit of p's source, started at or before `by`, supersedes p.
  bool superseded(std::size_t p, double by, bool with_voice_only) noexcept;

  std::vector<Group> groups_;
  std::uint64_t stamp_ = 0;
  bool pairwise_ = false;  // a pad or group outside the table, or too many kits
  std::vector<Held> held_;
  std::vector<bool> keep_;
  std::vector<ChokeMark> marks_;
  std::size_t limit_;
  std::size_t cursor_ = 0;
};

// The seven values a pad voice starts with.
vorn_dsp::VoiceParams hit_params(std::size_t pad, double velocity, double time) noexcept;

struct ShippedKit {
  std::string id;
  std::string name;        // the definition's "name", else the id
  std::string definition;  // the vorn.instrument/1 text
};

// basement, boom, tight, dust.
std::span<const ShippedKit> kits();
bool is_kit(std::string_view id) noexcept;
// The shipped id equal to `id`, else the default kit.
std::string_view kit_for(std::string_view id) noexcept;
// The kit to install: the machine's kit id when there is one, else the
// default kit when `use_default` is set.
std::optional<std::string_view> wanted_kit(std::optional<std::string_view> kit, bool use_default) noexcept;

// What `sync_kit` needs of the host. Bound by the drum hosting; scripted in tests.
class KitHost {
 public:
  virtual ~KitHost() = default;
  // Compiles and installs the kit as an instrument of that id; the error text on failure.
  virtual std::optional<std::string> put(std::string_view id, std::string_view definition) = 0;
  // Shows a failure to the user (the "drum-kit" visual event).
  virtual void failed(std::string_view id, std::string_view error) = 0;
  virtual bool installed(std::string_view id) = 0;
  virtual std::optional<std::string> remove(std::string_view id) = 0;
};

struct KitFailure {
  std::string kit;
  std::string error;
  friend bool operator==(const KitFailure&, const KitFailure&) = default;
};

// Installs the wanted kit when it is not the installed one, making room by
// removing the previous shipped kit when the first attempt fails. Each
// distinct failure is reported once; installation failures are not errors of
// the call. Errs only with "A stock kit is missing.".
vorn_base::Result<void> sync_kit(KitHost& host, std::optional<std::string>& installed,
                                 std::optional<KitFailure>& failure, std::optional<std::string_view> wanted);

// The renderer's plan key of the installed kit.
struct PlanKey {
  std::uint64_t slot = 0;
  std::uint64_t id = 0;
  friend bool operator==(const PlanKey&, const PlanKey&) = default;
};

struct DrumSend {
  std::optional<PlanKey> kit;
  double gain = 1.0;  // linear
  double pan = 0.0;
  friend bool operator==(const DrumSend&, const DrumSend&) = default;
};

// The strip's fader as a send; none when nothing changed since `previous`.
std::optional<DrumSend> fader_to_send(const vorn_core::drum_machine::DrumStrip* strip, std::optional<PlanKey> kit,
                                      const DrumSend* previous);

}  // namespace vorn_sound_core::drums
