/*
 * Builds a chord from a key and a `Spec`, names it, and converts the compact `Face` form into a
 * readout. `chord` chooses intervals, stacks them on a root, applies the voicing and folds the
 * notes into keyboard range. `Chord::forms` works from the stored intervals and lowest note, so it
 * spells a freshly built chord and one restored by `FaceChord::chord` alike. `Face::readout` uses
 * that second route. Chord kinds are plain indexes 0 to 4, and the interval table and the suffix
 * switch must agree on their order.
 */
#include "core/src/chords/chord.h"

#include <algorithm>

namespace vorn_core::chords {

namespace {

constexpr std::array<const char*, 12> sharps{"C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B"};
constexpr std::array<const char*, 12> flats_table{"C", "D♭", "D", "E♭", "E", "F", "G♭", "G", "A♭", "A", "B♭", "B"};

// Semitones above the root. For the suspended kind, the `third` slot holds the fourth, 5.
struct Kind {
  int third;
  int fifth;
};
constexpr std::array<Kind, 5> kinds{{{4, 7}, {3, 7}, {5, 7}, {3, 6}, {4, 8}}};

// The caller supplies the intervals because a sixth, seventh or ninth depends on the scale when
// there is a key. Order and repeats do not matter here, as `chord` sorts and removes doubles.
void add_extensions(std::vector<std::int32_t>& out, std::uint8_t ext, int six_, int seven_, int maj7, int nine_) {
  if (ext & six) out.push_back(six_);
  if (ext & seven) out.push_back(seven_);
  if (ext & major_seventh) out.push_back(maj7);
  if (ext & nine) out.push_back(nine_);
}

// Two spellings of one quality, such as "maj7" and "M7"; `forms` puts `a` first. Equal spellings
// are merged there.
struct Suffix {
  const char* a;
  const char* b;
};

// Both sevenths together are tested first and hide the sixth and ninth. Otherwise a sixth beside a
// minor seventh reads as a 13th: "7(13)", or "13" once the ninth is there too.
Suffix major_suffix(bool s6, bool m7, bool M7, bool n9) {
  if (m7 && M7) return {"7(M7)", "7(M7)"};
  if (!s6) {
    if (m7) return n9 ? Suffix{"9", "9"} : Suffix{"7", "7"};
    if (M7) return n9 ? Suffix{"maj9", "M9"} : Suffix{"maj7", "M7"};
    return n9 ? Suffix{"add9", "add9"} : Suffix{"", ""};
  }
  if (m7) return n9 ? Suffix{"13", "13"} : Suffix{"7(13)", "7(13)"};
  if (M7) return n9 ? Suffix{"maj13", "M13"} : Suffix{"maj7(13)", "M7(13)"};
  return n9 ? Suffix{"6/9", "6/9"} : Suffix{"6", "6"};
}

// The first match wins: minor seventh, then major seventh, then sixth.
Suffix minor_suffix(bool s6, bool m7, bool M7, bool n9) {
  if (m7) {
    if (s6) return n9 ? Suffix{"m13", "m13"} : Suffix{"m7(13)", "m7(13)"};
    return n9 ? Suffix{"m9", "m9"} : Suffix{"m7", "m7"};
  }
  if (M7) return n9 ? Suffix{"m(maj9)", "mM9"} : Suffix{"m(maj7)", "mM7"};
  if (s6) return n9 ? Suffix{"m6/9", "m6/9"} : Suffix{"m6", "m6"};
  return n9 ? Suffix{"m(add9)", "madd9"} : Suffix{"m", "m"};
}

Suffix sus_suffix(bool s6, bool m7, bool M7, bool n9) {
  if (m7) return n9 ? Suffix{"9sus4", "9sus4"} : Suffix{"7sus4", "7sus4"};
  if (M7) return {"maj7sus4", "M7sus4"};
  if (s6) return {"6sus4", "6sus4"};
  return n9 ? Suffix{"sus4(add9)", "sus4add9"} : Suffix{"sus4", "sus4"};
}

// `d7` is the interval of 9 semitones, which the other kinds call a sixth; over a diminished triad
// it is the diminished seventh.
Suffix dim_suffix(bool d7, bool m7, bool M7, bool n9) {
  if (d7) return n9 ? Suffix{"°9", "°9"} : Suffix{"°7", "°7"};
  if (m7) return n9 ? Suffix{"ø9", "ø9"} : Suffix{"ø7", "ø7"};
  if (M7) return {"°(maj7)", "°M7"};
  return n9 ? Suffix{"°(add9)", "°add9"} : Suffix{"°", "°"};
}

Suffix aug_suffix(bool m7, bool M7) {
  if (m7) return {"+7", "+7"};
  if (M7) return {"+(maj7)", "+M7"};
  return {"+", "+"};
}

// The % operator keeps the sign of its left side, so -1 % 12 is -1; adding `m` and reducing again
// gives 11. `m` must be positive.
int modulo(int a, int m) { return ((a % m) + m) % m; }

}  // namespace

const char* sharp_name(int pc) noexcept { return sharps[static_cast<std::size_t>(modulo(pc, 12))]; }
const char* flat_name(int pc) noexcept { return flats_table[static_cast<std::size_t>(modulo(pc, 12))]; }

std::optional<Chord> chord(std::uint8_t key, const Spec& spec) {
  Chord out;
  out.flats = spec.flats;
  std::vector<std::int32_t>& iv = out.intervals;
  if (spec.kind != no_kind) {
    // A kind beyond the table falls back to major, which also keeps the index below in range.
    const std::uint8_t kind = spec.kind < kinds.size() ? spec.kind : 0;
    iv = {0, kinds[kind].third, kinds[kind].fifth};
    add_extensions(iv, spec.extensions, 9, 10, 11, 14);
    out.root = key;
    out.kind = kind;
  } else if (spec.mode == 2) {
    if ((spec.extensions & 0x0F) == 0) return std::nullopt;
    iv = {0, 4, 7};
    add_extensions(iv, spec.extensions, 9, 10, 11, 14);
    out.root = key;
    out.kind = 0;
  } else {
    const int m = spec.mode == 1 ? 1 : 0;
    // In minor, `m` is 1 and lowers three degrees: 4 - 1 = 3, 9 ^ 1 = 8 and 11 ^ 1 = 10, giving 0
    // 2 3 5 7 8 10.
    const std::array<int, 7> scale{0, 2, 4 - m, 5, 7, 9 ^ m, 11 ^ m};
    const int rel = modulo(key - spec.tonic % 12, 12);
    // Ends as the highest degree not above the key, so a key outside the scale takes the degree
    // below: in C major, key 61 has `rel` 1, `u` 0 and root 60.
    int u = 0;
    for (int i = 0; i < 7; ++i)
      if (scale[static_cast<std::size_t>(i)] <= rel) u = i;
    // Semitones from degree `u` to the degree `k` steps higher, adding an octave on wrapping. For
    // G in C major (`u` = 4), `tone(2)` is 11 - 7 = 4 and `tone(4)` is 2 + 12 - 7 = 7, a major
    // triad.
    auto tone = [&](int k) {
      return scale[static_cast<std::size_t>((u + k) % 7)] + 12 * ((u + k) / 7) - scale[static_cast<std::size_t>(u)];
    };
    iv = {0, tone(2), tone(4)};
    add_extensions(iv, spec.extensions, tone(5), tone(6), 11, tone(8));
    out.root = key - rel + scale[static_cast<std::size_t>(u)];
    if (tone(2) == 4) out.kind = tone(4) == 8 ? 4 : 0;
    else out.kind = tone(4) == 6 ? 3 : 1;
  }
  // `unique` removes only neighbours, hence the sort. Doubles do occur: on C in C major, `seven`
  // and `major_seventh` both give 11.
  std::sort(iv.begin(), iv.end());
  iv.erase(std::unique(iv.begin(), iv.end()), iv.end());

  std::vector<int> notes;
  notes.reserve(iv.size());
  for (const int i : iv) notes.push_back(out.root + i);
  const int v = std::clamp(spec.voicing, -4, 4);
  // Each step lifts the lowest note by just enough octaves to pass the highest, so the list stays
  // ascending. 60 64 67 becomes 64 67 72; in 60 64 67 74 the 60 needs two octaves and lands on 84.
  for (int s = 0; s < v; ++s) {
    const int n = notes.front();
    notes.erase(notes.begin());
    const int h = notes.empty() ? n : notes.back();
    const int span = std::max(1, (h - n + 1 + 11) / 12);
    notes.push_back(n + 12 * span);
  }
  // The mirror image for negative voicings: the top note drops below the lowest, so 60 64 67
  // becomes 55 60 64.
  for (int s = 0; s < -v; ++s) {
    const int n = notes.back();
    notes.pop_back();
    const int l = notes.empty() ? n : notes.front();
    const int span = std::max(1, (n - l + 1 + 11) / 12);
    notes.insert(notes.begin(), n - 12 * span);
  }
  // Fold into the 88 keys by whole octaves.
  while (notes.front() <= 20 && notes.back() + 12 <= 108)
    for (int& n : notes) n += 12;
  // Shifts down only while the lowest note stays at 21 or above: 100 104 111 becomes 88 92 99. A
  // chord too wide to fit is left as it is.
  while (notes.back() >= 109 && notes.front() - 12 >= 21)
    for (int& n : notes) n -= 12;
  // Notes outside 0 to 127 are left out, so the narrowing cast keeps each value.
  for (const int n : notes)
    if (n >= 0 && n <= 127) out.midis.push_back(static_cast<std::uint8_t>(n));
  return out;
}

std::vector<std::string> Chord::forms() const {
  const int r = modulo(root, 12);
  const int b = midis.empty() ? r : midis.front() % 12;
  // Compares within one octave, so a ninth stored as 14 is found as 2.
  auto has = [&](int x) {
    return std::any_of(intervals.begin(), intervals.end(), [&](std::int32_t i) { return modulo(i, 12) == x; });
  };
  const bool nine9 = has(9), m7 = has(10), M7 = has(11), n9 = has(2);
  Suffix s{"", ""};
  switch (kind) {
    case 1: s = minor_suffix(nine9, m7, M7, n9); break;
    case 2: s = sus_suffix(nine9, m7, M7, n9); break;
    case 3: s = dim_suffix(nine9, m7, M7, n9); break;
    case 4: s = aug_suffix(m7, M7); break;
    default: s = major_suffix(nine9, m7, M7, n9); break;
  }
  std::string alterations;
  if (has(1)) alterations += "(♭9)";
  // In an augmented chord, 8 is the fifth itself and not an added tone.
  if (has(8) && kind != 4) alterations += "(♭13)";
  auto note = [&](int pc) { return std::string(flats ? flat_name(pc) : sharp_name(pc)); };
  const std::string name = note(r);
  const std::string bass = b != r ? "/" + note(b) : std::string();
  // The last candidate leaves out the bass. C major over E gives "C/E" twice and then "C", so two
  // forms remain after the doubles are dropped.
  const std::string candidates[3] = {name + s.a + alterations + bass, name + s.b + alterations + bass,
                                     name + s.b + alterations};
  std::vector<std::string> out;
  for (const auto& c : candidates)
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

Chord FaceChord::chord() const {
  Chord out;
  // `count` is capped at the array size, so a larger value cannot read past the 16 notes.
  out.midis.assign(notes.begin(), notes.begin() + std::min<std::size_t>(count, notes.size()));
  // Walking the bits upwards yields ascending intervals: 145 is 1 + 16 + 128, bits 0, 4 and 7, a
  // major triad.
  for (int i = 0; i < 32; ++i)
    if (intervals & (std::uint32_t{1} << i)) out.intervals.push_back(i);
  out.root = root;
  out.kind = kind < 5 ? kind : 0;
  out.flats = flats;
  return out;
}

Readout Face::readout() const {
  static constexpr std::array<const char*, button_count> labels{"maj", "min", "sus", "dim", "6",
                                                                "7",   "M7",  "9",   "down", "up"};
  Readout out;
  if (chord) {
    const Chord c = chord->chord();
    out.forms = c.forms();
    for (const std::uint8_t m : c.midis) out.notes.emplace_back(c.flats ? flat_name(m % 12) : sharp_name(m % 12));
    out.midis = c.midis;
  }
  // Bit order must match `labels`: a plate of 5 has bits 0 and 2 set and lists "maj" and "sus".
  for (int i = 0; i < button_count; ++i)
    if (plate & (1u << i)) out.plate.emplace_back(labels[static_cast<std::size_t>(i)]);
  out.voicing = voicing;
  return out;
}

std::string text_form(const Face& face) {
  std::string out = "Face { chord: ";
  if (const auto& c = face.chord) {
    out += "Some(FaceChord { root: " + std::to_string(c->root) + ", kind: " + std::to_string(c->kind) +
           ", intervals: " + std::to_string(c->intervals) + ", flats: " + (c->flats ? "true" : "false") +
           ", notes: [";
    // Writes all 16 slots, whatever `count` says. `to_string` is needed because appending a
    // `uint8_t` directly would add a character, not a number.
    for (std::size_t i = 0; i < c->notes.size(); ++i) out += (i ? ", " : "") + std::to_string(c->notes[i]);
    out += "], count: " + std::to_string(c->count) + " })";
  } else {
    out += "None";
  }
  out += ", plate: " + std::to_string(face.plate) + ", voicing: " + std::to_string(face.voicing) + " }";
  return out;
}

}  // namespace vorn_core::chords
