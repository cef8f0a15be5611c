// Reads a drum machine document, an edit command and a pad strike, separated
// by NUL bytes, then applies the edit, records the strike and writes the
// machine again. After each step the machine keeps its invariants and reads
// back from its own document equal; playback over two adjacent intervals
// gives exactly the hits of their union.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "core/src/drum_machine/document.h"
#include "core/src/drum_machine/edit.h"
#include "core/src/drum_machine/kit.h"
#include "core/src/drum_machine/model.h"
#include "core/src/drum_machine/view.h"

namespace {

namespace dm = vorn_core::drum_machine;
namespace json = vorn_base::json;

// Aborting is what makes libFuzzer count the input as a failure and save it.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "drum machine fuzz: %s\n", what);
  std::abort();
}

// NaN fails both comparisons, so a NaN in any checked field is caught as out of range.
bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }
// An absent optional passes, since there is no value to check.
bool within(const std::optional<double>& v, double lo, double hi) { return !v || within(*v, lo, hi); }

// Runs after the document is read, after the edit and after the strike, so a limit enforced by
// only one of those paths shows up here.
void check_invariants(const dm::DrumMachine& m) {
  require(m.voices.size() == 12, "twelve voices");
  require(m.selected < 128 && within(m.accent, 0, 1), "selected and accent");
  require(!m.fill_every || (*m.fill_every >= 2 && *m.fill_every <= 64), "fill interval");
  require(dm::valid_kit_id(m.kit), "kit id");
  require(m.chain.size() <= 1024, "chain length");
  for (const auto& e : m.chain) require(!e || *e < 128, "chain slot");
  require(within(m.strip.level, -60, 6) && within(m.strip.pan, -1, 1), "strip");
  for (const dm::Voice& v : m.voices) {
    require(within(v.level, 0, 1) && within(v.pan, -1, 1) && within(v.tune, -24, 24) && within(v.decay, 0, 1) &&
                within(v.tone, 0, 1) && within(v.drive, 0, 1) && v.choke <= 8,
            "voice ranges");
    // The index refers to the machine's sample pool, so dropping a pool entry without updating the
    // voices would fail here.
    require(!v.sample || *v.sample < m.samples.size(), "voice sample index");
  }
  require(m.samples.size() <= 12, "sample pool");
  for (const dm::PadSample& s : m.samples) require(dm::valid_sample_hash(s.hash), "sample hash");
  for (std::size_t i = 0; i < m.patterns.size(); ++i) {
    const dm::Pattern& p = m.patterns[i];
    // Strictly rising slots mean that patterns are sorted and no slot occurs twice. Accents and
    // steps below follow the same rule.
    require(p.slot < 128 && (i == 0 || m.patterns[i - 1].slot < p.slot), "pattern order");
    require(p.lanes.size() == 12 && p.length >= 1 && p.length <= 64 && within(p.swing, 50, 75), "pattern");
    for (std::size_t a = 0; a < p.accents.size(); ++a) {
      require(p.accents[a] < 64 && (a == 0 || p.accents[a - 1] < p.accents[a]), "accents");
    }
    for (const dm::Lane& l : p.lanes) {
      require(!l.length || (*l.length >= 1 && *l.length <= 64), "lane length");
      // Exact comparison works because all four rates have exact binary forms. A stored rate of
      // 1.0 is refused; only an absent rate or one of these four passes.
      require(!l.rate || *l.rate == 0.5 || *l.rate == 0.75 || *l.rate == 1.5 || *l.rate == 2.0, "lane rate");
      require(within(l.swing, 50, 75), "lane swing");
      for (std::size_t k = 0; k < l.steps.size(); ++k) {
        const dm::Step& s = l.steps[k];
        // Positions are held against the fixed 64 and not against the pattern's or lane's length,
        // so steps beyond a shortened length are allowed to remain.
        require(s.at < 64 && (k == 0 || l.steps[k - 1].at < s.at), "step order");
        require(within(s.velocity, 0, 1) && s.probability <= 100 && s.ratchet >= 1 && s.ratchet <= 8 &&
                    s.nudge >= -230 && s.nudge <= 230 && s.condition.usable(),
                "step ranges");
        const dm::Locks& k2 = s.locks;
        require(within(k2.tune, -24, 24) && within(k2.decay, 0, 1) && within(k2.tone, 0, 1) &&
                    within(k2.drive, 0, 1) && within(k2.level, 0, 1) && within(k2.pan, -1, 1),
                "locks");
      }
    }
  }
}

void check_round_trip(const dm::DrumMachine& m) {
  std::string text;
  dm::write_text(text, &m);
  // One writer appends text directly and the other builds a value tree. Their bytes must match, so
  // a field added to one has to be added to the other in the same place and number format.
  require(json::dump(dm::write_value(&m)) == text, "the writers agree");
  const auto doc = json::parse(text);
  require(doc.has_value(), "the document parses");
  const auto back = dm::DrumMachine::read(*doc);
  require(back && *back == m, "the document reads back equal");
}

struct Bytes {
  std::string_view rest;
  std::uint8_t next() {
    // An exhausted input reads as zeros, so even an empty strike section yields a complete strike
    // and playback.
    if (rest.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest[0]);
    rest.remove_prefix(1);
    return b;
  }
  // A beat from -8 to 56 in steps of 1/64.
  double beat() { return (next() * 256 + next()) / 1024.0 - 8.0; }
};

// Optional parts consume bytes only when their flag is set, so one changed flag shifts the meaning
// of all bytes after it. Bit 16 matters only together with bit 8.
dm::Playback playback(Bytes& in) {
  dm::Playback pb;
  const std::uint8_t flags = in.next();
  pb.bar = 1.0 + in.next() % 8;
  pb.fill = flags & 1;
  // Braces evaluate their elements from left to right, so the two bytes are taken in a fixed order
  // and a saved input replays the same way.
  if (flags & 2) pb.cycle = dm::Playback::Cycle{in.next() % 16 * 1.0, 4.0 + in.next() % 32};
  pb.passes = in.next() % 8;
  if (flags & 4) pb.restart = in.beat();
  if (flags & 8) {
    pb.pending = dm::Playback::Switch{static_cast<std::uint16_t>(in.next()), in.beat(),
                                      flags & 16 ? std::optional<double>(in.beat()) : std::nullopt};
  }
  return pb;
}

void check_partition(const dm::DrumMachine& m, Bytes& in) {
  const dm::Playback pb = playback(in);
  double a = in.beat();
  // The whole interval is between 0 and 63.75 beats long, so an empty one is also tried.
  double c = a + in.next() / 4.0;
  // Places b between a and c: with a = 0, c = 10 and byte 51 it is 10 * 51 / 255 = 2. Byte 0 puts
  // it on a and byte 255 on c, which makes one part empty.
  double b = a + (c - a) * in.next() / 255.0;
  auto parts = m.hits_between(pb, a, b);
  const auto rest = m.hits_between(pb, b, c);
  parts.insert(parts.end(), rest.begin(), rest.end());
  // Compares the joined lists in order, so a hit lying exactly on b must appear once, and the hits
  // of the first part must precede those of the second.
  require(parts == m.hits_between(pb, a, c), "adjacent intervals partition the hits");
  (void)m.view_at(pb, b);
  (void)m.length_beats(pb.bar);
  (void)m.sounding_end(pb.bar, c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\0');
  const std::string_view doc_text = input.substr(0, first);
  // Without a NUL, find returns npos and the whole input is the document. The edit and the strike
  // are then empty, and the later steps still run.
  std::string_view rest = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  const std::size_t second = rest.find('\0');
  const std::string_view edit_text = rest.substr(0, second);
  Bytes strike{second == std::string_view::npos ? std::string_view() : rest.substr(second + 1)};

  dm::DrumMachine m;
  if (const auto doc = json::parse(doc_text)) {
    // Text that doesn't parse or isn't accepted leaves the default machine in place, which has to
    // pass the same checks.
    if (auto read = dm::DrumMachine::read(*doc)) m = std::move(*read);
  }
  check_invariants(m);
  check_round_trip(m);

  if (const auto value = json::parse(edit_text)) {
    if (const auto edit = dm::DrumEdit::read(*value)) {
      const dm::DrumMachine before = m;
      const auto report = m.apply(*edit);
      // Works in both directions: a refused edit or one without effect must leave the machine
      // equal to the copy taken before, and a real change must not go unreported.
      require(report.has_value() == (m != before), "a report exactly when the machine changed");
    }
  }
  check_invariants(m);
  check_round_trip(m);

  {
    // The strike is recorded on a copy and moved back only on success, so whatever a refused
    // strike did to the copy is discarded.
    dm::DrumMachine copy = m;
    // Gives 0 to 12, one value more than there are lanes, so a lane that doesn't exist is tried
    // too.
    const std::uint8_t lane = strike.next() % 13;
    const auto quantize = static_cast<dm::Quantize>(strike.next() % 4);
    const bool erase = strike.next() % 4 == 0;
    const dm::Playback pb = playback(strike);
    const double at = strike.beat();
    // Reaches 255 / 200 = 1.275, above the limit of 1 for stored steps, so recording has to limit
    // or refuse it for the next invariant check to hold.
    const double velocity = strike.next() / 200.0;
    const double strength = strike.next() / 200.0;
    if (copy.record_hit(lane, quantize, erase, pb, at, velocity, strength)) m = std::move(copy);
  }
  check_invariants(m);
  check_round_trip(m);
  // Comes last and uses whatever bytes the strike left over, so the playback check sees the
  // machine after all its changes.
  check_partition(m, strike);
  return 0;
}
