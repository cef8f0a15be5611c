// Arrangement loads from arbitrary bytes: a song document (the bytes as JSON,
// with any tempo) through `Prepared::read`, whose every accepted load keeps
// the tempo and size limits and names only valid piano samples; or a run of
// admissions and cancellations of arbitrary identities through the load
// control, which hands out rising generations to valid identities only, keeps
// at most 128 cancelled names and never admits one of them again.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "native-window/src/loop_load/control.h"
#include "native-window/src/loop_load/prepared.h"

namespace {

namespace ll = vorn_native_window::loop_load;

using vorn_core::fuzz::Bytes;
using vorn_core::fuzz::require;

// One case in five spreads a byte evenly over 40 to 220, where 0 gives 40 and 255 gives 220. The
// others are NaN, a value just outside either limit, either limit itself, and any bit pattern.
double tempo(Bytes& in) {
  switch (in.next() % 5) {
    case 0: return 40.0 + in.next() * (180.0 / 255.0);
    case 1: return std::nan("");
    case 2: return in.next() % 2 ? 39.999 : 220.001;
    case 3: return in.next() % 2 ? 40.0 : 220.0;
    default: {
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits = bits << 8 | in.next();
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
  }
}

std::string identity(Bytes& in) {
  // \xC3 starts a two-byte UTF-8 character, and no byte here can follow it, so an identity that
  // holds it is never valid UTF-8.
  static constexpr std::string_view alphabet = "ab-9Z_. \xC3";
  std::string out;
  // Lengths are 0 to 5 or 60 to 67. The short ones can come up again within an input, so an
  // identity already admitted or cancelled returns.
  const std::size_t length = in.next() % 4 == 0 ? 60 + in.next() % 8 : in.next() % 6;
  for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[in.next() % alphabet.size()]);
  return out;
}

void read_document(Bytes& in) {
  static const auto instruments = vorn_native_audio::control::custom_host::Instruments::create();
  // Must be read first: the document is all that is left from in.at on.
  const double bpm = tempo(in);
  const std::string_view rest(reinterpret_cast<const char*>(in.data) + in.at, in.size - in.at);
  auto value = vorn_base::json::parse(rest);
  // A refusal is a good outcome, here and from the reader; the checks below bind accepted loads.
  if (!value) return;
  auto read = ll::read_prepared(*value, {}, 48'000, instruments, bpm);
  if (!read) return;
  require(std::isfinite(bpm) && bpm >= ll::lowest_tempo && bpm <= ll::highest_tempo, "a tempo out of range loads");
  // Exact comparison works, because the check above has ruled out NaN.
  require(read->tempo == bpm, "the tempo changed");
  require(read->document.has_value(), "a read load without its document");
  // The limit is measured on the document written out again, so spacing in the input bytes does
  // not count.
  require(value->dump().size() <= ll::largest_document, "an oversized document loads");
  require(std::all_of(read->keys.begin(), read->keys.end(), [](const auto& k) { return vorn_dsp::piano::Key::valid(k.root, k.layer); }),
          "an invalid piano sample");
}

void admit_and_cancel(Bytes& in) {
  // New for each input, so last starts at 0 and the first admission must be generation 1.
  ll::Control control;
  std::uint64_t last = 0;
  while (!in.done()) {
    const std::string id = identity(in);
    switch (in.next() % 3) {
      case 0: {
        // Looked up before the admission, so the check uses the list as it stood when the identity
        // was judged.
        const bool cancelled = std::find(control.cancelled().begin(), control.cancelled().end(), id) !=
                               control.cancelled().end();
        auto admitted = control.admit(id);
        if (admitted) {
          require(ll::valid_identity(id) && !cancelled, "an invalid or cancelled identity was admitted");
          require(*admitted == last + 1, "generations do not rise by one");
          require(control.is_current(*admitted) && control.current()->identity == id, "the admitted load is not current");
          last = *admitted;
        } else {
          require(control.last_generation() == last, "a refusal used a generation");
        }
        break;
      }
      case 1: {
        // Copied first, because the cancel may clear it. The cancel must report true exactly when
        // it names the load that was current.
        const auto before = control.current();
        const bool cleared = control.cancel(id);
        require(cleared == (before && before->identity == id), "a cancel cleared another load");
        break;
      }
      default: {
        const bool had = control.current().has_value();
        require(control.cancel(std::nullopt) == had, "a bare cancel misread the current load");
        require(!control.current(), "a bare cancel left a current load");
        break;
      }
    }
    require(control.cancelled().size() <= ll::cancelled_kept, "the cancelled ring overflowed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  if (in.next() % 2 == 0) {
    read_document(in);
  } else {
    admit_and_cancel(in);
  }
  return 0;
}
