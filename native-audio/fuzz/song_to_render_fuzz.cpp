// Feeds arbitrary bytes as a saved song, the way an export reads one: the
// text up to the first NUL is the song file, the 16 bytes after it two range
// ends. Reading gives a song or one of the reader's sentences; a song's tempo
// is in range, its custom ids come once each, and a range is either taken
// whole (inside the song, at least a beat) or refused with the song as it was.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "native-audio/src/bounce/song.h"

namespace {

namespace json = vorn_base::json;
namespace song = vorn_native_audio::bounce::song;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "song to render fuzz: %s\n", what);
  std::abort();
}

void check_range(song::Song& s, std::pair<double, double> range) {
  const auto before = s.range;
  const auto taken = s.select_range(range);
  if (taken) {
    require(s.range == range, "a taken range is kept as given");
    require(range.first >= 0.0 && range.second - range.first >= 1.0 && range.second <= s.document.length,
            "a taken range lies inside the song and lasts a beat");
  } else {
    require(taken.error() == song::outside_range_text, "a refused range says why");
    require(s.range == before, "a refused range leaves the song as it was");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = bytes.find('\0');
  const auto parsed = json::parse(bytes.substr(0, nul));
  if (!parsed) return 0;

  vorn_native_audio::control::loop_host::LoopSnapshot live;
  live.tempo = 120;
  auto made = song::Song::from_saved(*parsed, live, {}, *song::Choice::from_id("glass"));
  if (!made) {
    const std::string& e = made.error();
    require(!e.empty() && e.back() == '.', "a refused song says why in a sentence");
    return 0;
  }
  song::Song& s = *made;
  require(s.bpm >= 40.0 && s.bpm <= 220.0, "the tempo is a song's tempo");
  require(s.document.length > 0, "a song has a length");
  require(std::isfinite(s.midi_beats()) && std::isfinite(s.music_beats()), "the song's ends are numbers");

  const std::vector<std::string> ids = song::custom_ids(s.document);
  require(std::set<std::string>(ids.begin(), ids.end()).size() == ids.size(), "each custom id once");

  if (nul != std::string_view::npos && size - nul - 1 >= 16) {
    double ends[2];
    std::memcpy(ends, data + nul + 1, sizeof ends);
    check_range(s, {ends[0], ends[1]});
  }
  check_range(s, {0.0, s.document.length});
  check_range(s, {-1.0, 4.0});
  check_range(s, {0.0, 0.5});
  return 0;
}
