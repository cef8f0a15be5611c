/*
 * Turns JSON into checked timeline actions in two stages: `TimelineAction::read` settles form and
 * types, then `note_action` settles ranges and builds the action meant for the looper. `read`
 * finds the kind from its tag, `read_kind` supplies that kind's field names, and `command`
 * collects the fields through `strict::Fields`. Objects and arrays share these readers and differ
 * only in where the fields start. A refusal in the first stage says what was wrong, while the
 * second has one fixed text for values and one for clips. The position of a kind links both name
 * tables to the switch, so their orders must agree.
 */
#include "core/src/timeline_notes/wire.h"

#include <array>
#include <cmath>

#include "core/src/looper/region_clip/clip.h"
#include "core/src/strict/strict.h"

namespace vorn_core::timeline_notes {

namespace json = vorn_base::json;
using json::Value;
using strict::Fields;
using strict::list;
using strict::Read;
using strict::u64;
using looper::ClipNote;

namespace commands {

// A note's beat is relative to the placement: placed at 8, a note at 1.5 lands on 9.5. The two
// parts are range-checked separately in `note_action` and the sum is not, so a note at -2 placed
// at 0 gives -2.
std::vector<looper::AddedNote> NoteAction::additions() const {
  std::vector<looper::AddedNote> out;
  if (const auto* p = std::get_if<Place>(&kind)) {
    out.reserve(p->notes.size());
    for (const ClipNote& n : p->notes) out.push_back(looper::AddedNote{p->at + n.beat, n.midi, n.duration, n.velocity});
  }
  return out;
}

}  // namespace commands

namespace wire {

namespace {

using A = TimelineAction;

// The order is part of the format, because a tag may also be a position: 3 means "cycle". It must
// also match the case numbers in `read_kind`, so a new kind belongs at the end.
constexpr std::array<std::string_view, 18> kinds{
    "edit",       "delete",     "place",      "cycle",           "length",          "locate",
    "chooseTake", "deleteTake", "regionMove", "regionLoop",      "regionCopy",      "regionDuplicate",
    "regionDuplicateAt", "regionDelete", "regionSplit", "regionPaste", "clearTrack", "regionTrim"};
// The same kinds in the same order, spelt as the length errors name them.
constexpr std::array<std::string_view, 18> members{
    "Edit",       "Delete",     "Place",      "Cycle",           "Length",          "Locate",
    "ChooseTake", "DeleteTake", "RegionMove", "RegionLoop",      "RegionCopy",      "RegionDuplicate",
    "RegionDuplicateAt", "RegionDelete", "RegionSplit", "RegionPaste", "ClearTrack", "RegionTrim"};

// The result type has to be named by the caller, since nothing in a message lets it be deduced.
template <typename T>
Read<T> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

// Accepts whatever it is given, for a field that must be present but whose content is judged
// later.
Read<Value> any(const Value& v) { return v; }

std::optional<std::string> repeated(const Value& v) {
  if (json::is_object(v) && json::repeats_a_key(v)) return "a key is given twice";
  return std::nullopt;
}

// An edit as it nearly always comes, read in one walk of its members; any
// record the reader would refuse takes the long way, which words the refusal.
std::optional<EditNote> plain_edit_note(const Value& v) {
  // The array form is left to the long way too, so it is read there and not refused here.
  if (!json::is_object(v)) return std::nullopt;
  EditNote n;
  // One bit for each key already met: after "id" and "midi" it is 1 + 4 = 5.
  unsigned seen = 0;
  for (const auto& [key, x] : v.items()) {
    unsigned bit = 0;
    std::optional<double>* slot = nullptr;
    if (key == "id") {
      bit = 1;
    } else if (key == "beat") {
      bit = 2, slot = &n.beat;
    } else if (key == "midi") {
      bit = 4, slot = &n.midi;
    } else if (key == "duration") {
      bit = 8, slot = &n.duration;
    } else if (key == "velocity") {
      bit = 16, slot = &n.velocity;
    } else {
      // An unknown key ends the quick walk; `edit_note` then finds it again and names it in the
      // refusal.
      return std::nullopt;
    }
    // A second sight of a key must not overwrite the first value, so the record goes to the
    // duplicate check of the long way.
    if (seen & bit) return std::nullopt;
    seen |= bit;
    // Null leaves an optional field absent, but its bit is already set, so a repeat is still
    // noticed. The id has no slot and goes on to the number test even when null.
    if (slot && json::is_null(x)) continue;
    const auto d = json::as_f64(x);
    if (!d) return std::nullopt;
    if (slot)
      *slot = *d;
    else
      n.id = *d;
  }
  // Only the id is required. An object with nothing else is an edit that changes no field.
  if (!(seen & 1)) return std::nullopt;
  return n;
}

// After the quick attempt the checks run from the outside in: type, repeated key, unknown key,
// then the fields. When a record has several faults, this order decides which one is reported.
Read<EditNote> edit_note(const Value& v) {
  static constexpr std::array<std::string_view, 5> names{"id", "beat", "midi", "duration", "velocity"};
  if (auto quick = plain_edit_note(v)) return *quick;
  if (!json::is_object(v) && !json::is_array(v)) return refuse<EditNote>(strict::invalid_type(v, "struct EditNote"));
  if (auto e = repeated(v)) return refuse<EditNote>(std::move(*e));
  if (auto e = strict::unknown_key(v, names, false)) return refuse<EditNote>(std::move(*e));
  // The numbers passed to `f` below are positions in `names`, which is also the order of the array
  // form: [7, null, 60, null, 0.5] sets id 7, midi 60 and velocity 0.5.
  Fields f(v, names, "struct EditNote");
  EditNote n;
  n.id = f.required<double>(0, strict::f64);
  n.beat = f.optional<double>(1, strict::f64);
  n.midi = f.optional<double>(2, strict::f64);
  n.duration = f.optional<double>(3, strict::f64);
  n.velocity = f.optional<double>(4, strict::f64);
  // A refused field has left a fallback in `n`, so the error must be looked at before `n` is
  // returned.
  if (auto e = f.error()) return refuse<EditNote>(std::move(*e));
  return n;
}

// Unlike `edit_note`, this has no unknown-key check, so extra keys in a note are ignored. The
// array order differs as well, with the duration before the midi number: [0, 1, 60, 0.8] lasts 1
// beat at midi 60.
Read<ClipNote> clip_note(const Value& v) {
  static constexpr std::array<std::string_view, 4> names{"beat", "duration", "midi", "velocity"};
  if (!json::is_object(v) && !json::is_array(v)) return refuse<ClipNote>(strict::invalid_type(v, "struct ClipNote"));
  if (auto e = repeated(v)) return refuse<ClipNote>(std::move(*e));
  Fields f(v, names, "struct ClipNote");
  ClipNote n;
  n.beat = f.required<double>(0, strict::f64);
  n.duration = f.required<double>(1, strict::f64);
  n.midi = f.required<double>(2, strict::f64);
  n.velocity = f.required<double>(3, strict::f64);
  if (auto e = f.error()) return refuse<ClipNote>(std::move(*e));
  return n;
}

// One kind's fields, from the object (first = 0) or the array after its tag.
template <typename T, std::size_t N, typename Fill>
Read<A> command(const Value& v, std::size_t kind, std::size_t first, const std::array<std::string_view, N>& names,
                Fill fill) {
  // Passing true for `tagged` keeps the object's own "kind" key from being refused as unknown.
  if (auto e = strict::unknown_key(v, names, true)) return refuse<A>(std::move(*e));
  // With `first` at 1 the tag is skipped, so field 0 of an array is its second element.
  Fields f(v, names, "struct variant TimelineAction::" + std::string(members[kind]), first);
  T c;
  // `fill` runs through all its fields even after a refusal, taking fallbacks; the error test
  // below keeps such a half-read record from getting out.
  fill(f, c);
  if (auto e = f.error()) return refuse<A>(std::move(*e));
  return A{std::move(c)};
}

using N1 = std::array<std::string_view, 1>;
using N2 = std::array<std::string_view, 2>;
using N3 = std::array<std::string_view, 3>;
using N4 = std::array<std::string_view, 4>;

// Each case pairs a record with its wire names. The names stand in array order and the indices
// inside the lambda refer to them, so moving a name means changing both the indices and what an
// array sender must write.
Read<A> read_kind(const Value& v, std::size_t kind, std::size_t first) {
  const auto f64 = strict::f64;
  switch (kind) {
    case 0:
      return command<A::Edit>(v, kind, first, N1{"edits"}, [&](Fields& f, A::Edit& c) {
        // The first refused edit refuses the list, and that becomes the error of the field
        // "edits".
        c.edits = f.required<std::vector<EditNote>>(0, [](const Value& x) { return list<EditNote>(x, edit_note); });
      });
    case 1:
      return command<A::Delete>(v, kind, first, N1{"ids"}, [&](Fields& f, A::Delete& c) {
        // Ids are read as doubles, so 1.5 gets through here and is refused later by `whole`.
        c.ids = f.required<std::vector<double>>(0, [](const Value& x) { return list<double>(x, strict::f64); });
      });
    case 2:
      return command<A::Place>(v, kind, first, N4{"track", "at", "notes", "initializeLength"}, [&](Fields& f, A::Place& c) {
        // Tracks and layers are read as unsigned integers, so a negative one already fails at this
        // stage, before any range check.
        c.track = f.required<std::uint64_t>(0, u64);
        c.at = f.required<double>(1, f64);
        c.notes = f.required<std::vector<ClipNote>>(2, [](const Value& x) { return list<ClipNote>(x, clip_note); });
        c.initialize_length = f.optional<double>(3, f64);
      });
    case 3:
      return command<A::Cycle>(v, kind, first, N2{"start", "end"}, [&](Fields& f, A::Cycle& c) {
        c.start = f.required<double>(0, f64);
        c.end = f.required<double>(1, f64);
      });
    case 4:
      return command<A::Length>(v, kind, first, N1{"length"},
                                [&](Fields& f, A::Length& c) { c.length = f.required<double>(0, f64); });
    case 5:
      return command<A::Locate>(v, kind, first, N1{"at"}, [&](Fields& f, A::Locate& c) { c.at = f.required<double>(0, f64); });
    case 6:
      return command<A::ChooseTake>(v, kind, first, N2{"group", "take"}, [&](Fields& f, A::ChooseTake& c) {
        c.group = f.required<double>(0, f64);
        c.take = f.required<double>(1, f64);
      });
    case 7:
      return command<A::DeleteTake>(v, kind, first, N2{"group", "take"}, [&](Fields& f, A::DeleteTake& c) {
        c.group = f.required<double>(0, f64);
        c.take = f.required<double>(1, f64);
      });
    case 8:
      return command<A::RegionMove>(v, kind, first, N3{"layer", "delta", "track"}, [&](Fields& f, A::RegionMove& c) {
        c.layer = f.required<std::uint64_t>(0, u64);
        c.delta = f.required<double>(1, f64);
        // Left out or null, the track stays empty, and `note_action` then skips its range check.
        c.track = f.optional<std::uint64_t>(2, u64);
      });
    case 9:
      return command<A::RegionLoop>(v, kind, first, N2{"layer", "times"}, [&](Fields& f, A::RegionLoop& c) {
        c.layer = f.required<std::uint64_t>(0, u64);
        c.times = f.required<double>(1, f64);
      });
    case 10:
      return command<A::RegionCopy>(v, kind, first, N1{"layer"},
                                    [&](Fields& f, A::RegionCopy& c) { c.layer = f.required<std::uint64_t>(0, u64); });
    case 11:
      return command<A::RegionDuplicate>(v, kind, first, N1{"layer"}, [&](Fields& f, A::RegionDuplicate& c) {
        c.layer = f.required<std::uint64_t>(0, u64);
      });
    case 12:
      return command<A::RegionDuplicateAt>(v, kind, first, N3{"layer", "track", "at"},
                                           [&](Fields& f, A::RegionDuplicateAt& c) {
                                             c.layer = f.required<std::uint64_t>(0, u64);
                                             c.track = f.required<std::uint64_t>(1, u64);
                                             c.at = f.required<double>(2, f64);
                                           });
    case 13:
      return command<A::RegionDelete>(v, kind, first, N1{"layer"},
                                      [&](Fields& f, A::RegionDelete& c) { c.layer = f.required<std::uint64_t>(0, u64); });
    case 14:
      return command<A::RegionSplit>(v, kind, first, N2{"layer", "at"}, [&](Fields& f, A::RegionSplit& c) {
        c.layer = f.required<std::uint64_t>(0, u64);
        c.at = f.required<double>(1, f64);
      });
    case 15:
      return command<A::RegionPaste>(v, kind, first, N3{"clip", "track", "at"}, [&](Fields& f, A::RegionPaste& c) {
        // The clip stays raw JSON at this stage; `note_action` completes it once the track and
        // beat have passed.
        c.clip = f.required<Value>(0, any);
        c.track = f.required<std::uint64_t>(1, u64);
        c.at = f.required<double>(2, f64);
      });
    case 16:
      return command<A::ClearTrack>(v, kind, first, N1{"track"},
                                    [&](Fields& f, A::ClearTrack& c) { c.track = f.required<std::uint64_t>(0, u64); });
    // Stands for position 17, "regionTrim", the last entry of `kinds`.
    default:
      return command<A::RegionTrim>(v, kind, first, N3{"layer", "start", "end"}, [&](Fields& f, A::RegionTrim& c) {
        c.layer = f.required<std::uint64_t>(0, u64);
        c.start = f.required<double>(1, f64);
        c.end = f.required<double>(2, f64);
      });
  }
}

// ---- Checks ---------------------------------------------------------------

constexpr double max_beat = 4096;
// 2^53 - 1, the top of the range in which a double holds each whole number exactly, so distinct
// ids cannot merge.
constexpr double max_whole = 9007199254740991.0;
constexpr std::size_t max_items = 65536;
constexpr std::uint64_t max_layer = 65536;
// Inclusive and counted from 0, so tracks 0 to 5 pass. It has to stay one below `paste_tracks`.
constexpr std::uint64_t max_track = 5;
constexpr std::size_t paste_tracks = 6;

bool beat_range(double x) { return std::isfinite(x) && x >= 0 && x <= max_beat; }
// Accepts 0 and 3, refuses -1 and 3.5. The value stays a double.
bool whole(double x) { return std::isfinite(x) && x >= 0 && x <= max_whole && std::floor(x) == x; }
// Allows negatives, for shifts and for beats relative to something else, where `beat_range` is for
// positions on the timeline.
bool magnitude(double x) { return std::isfinite(x) && std::abs(x) <= max_beat; }
// Needs no isfinite: NaN fails the first comparison and infinity the second. Zero is refused,
// unlike in `beat_range`.
bool length_range(double x) { return x > 0 && x <= max_beat; }
bool midi_range(double x) { return std::isfinite(x) && x >= 0 && x <= 127; }
bool unit_range(double x) { return std::isfinite(x) && x >= 0 && x <= 1; }
// The end must lie strictly after the start, so 4 to 4 is refused while 0 to 4096 just fits.
bool span_range(double start, double end) { return beat_range(start) && std::isfinite(end) && end > start && end <= max_beat; }

template <typename T>
bool given_and(const std::optional<T>& x, bool (*test)(double)) {
  // An absent value passes, since it asks for no change and there is nothing to test.
  return !x || test(*x);
}

// Gives the same text whichever check failed, so a caller cannot tell from it which field was out
// of range.
vorn_base::Result<commands::NoteAction> invalid() { return std::unexpected(std::string(invalid_values)); }

}  // namespace

vorn_base::Result<TimelineAction> TimelineAction::read(const Value& value) {
  const Value* tag = nullptr;
  if (json::is_object(value)) {
    // Comes before the tag lookup, so an object with two "kind" keys is refused and neither gets
    // picked.
    if (json::repeats_a_key(value)) return refuse<A>("a key is given twice");
    tag = json::find(value, "kind");
  } else if (json::is_array(value)) {
    // The array form puts its tag first: ["locate", 8] and [5, 8] both mean locate at 8. An empty
    // array leaves `tag` null and is refused for the missing field.
    if (!value.empty()) tag = &value[0];
  } else {
    return refuse<A>(strict::invalid_type(value, "internally tagged enum TimelineAction"));
  }
  if (!tag) return refuse<A>(strict::missing_field("kind"));
  // Only a text or an unsigned integer can name a kind, so -1, 2.5 or null is refused before
  // `strict::variant` sees it.
  if (!json::as_str(*tag) && tag->type() != json::Kind::number_unsigned)
    return refuse<A>(strict::invalid_type(*tag, "variant identifier"));
  auto kind = strict::variant(*tag, kinds);
  if (!kind) return refuse<A>(std::move(kind).error());
  return read_kind(value, *kind, json::is_array(value) ? 1 : 0);
}

// Takes the action by value so that its lists can be moved into the result. Each branch finishes
// its checks before returning, so one bad item refuses the whole action.
vorn_base::Result<commands::NoteAction> note_action(TimelineAction action) {
  using N = commands::NoteAction;
  return std::visit(
      [](auto&& a) -> vorn_base::Result<N> {
        using K = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<K, A::Edit>) {
          // The size is checked before the reserve and the loop, which bounds the work one message
          // can cause.
          if (a.edits.size() > max_items) return invalid();
          N::Edit out;
          out.edits.reserve(a.edits.size());
          for (const EditNote& e : a.edits) {
            // An edit's beat may go down to -4096, while its duration must be above zero. Fields
            // left out pass and stay absent in the NoteChange.
            if (!whole(e.id) || !given_and(e.beat, magnitude) || !given_and(e.midi, midi_range) ||
                !given_and(e.duration, length_range) || !given_and(e.velocity, unit_range))
              return invalid();
            out.edits.push_back(looper::NoteEdit{e.id, looper::NoteChange{e.beat, e.midi, e.duration, e.velocity}});
          }
          return N{std::move(out)};
        } else if constexpr (std::is_same_v<K, A::Delete>) {
          if (a.ids.size() > max_items) return invalid();
          for (const double id : a.ids)
            if (!whole(id)) return invalid();
          return N{std::move(a)};
        } else if constexpr (std::is_same_v<K, A::Place>) {
          if (a.track > max_track || !beat_range(a.at) || a.notes.size() > max_items) return invalid();
          // Note beats are relative to the placement, hence `magnitude` here and `beat_range` for
          // `at`.
          for (const ClipNote& n : a.notes)
            if (!magnitude(n.beat) || !length_range(n.duration) || !midi_range(n.midi) || !unit_range(n.velocity))
              return invalid();
          if (!given_and(a.initialize_length, length_range)) return invalid();
          return N{std::move(a)};
        } else if constexpr (std::is_same_v<K, A::Cycle>) {
          if (!span_range(a.start, a.end)) return invalid();
          return N{a};
        } else if constexpr (std::is_same_v<K, A::Length>) {
          // A length of 0 passes here, whereas a Place's `initialize_length` must be above 0.
          if (!beat_range(a.length)) return invalid();
          return N{a};
        } else if constexpr (std::is_same_v<K, A::Locate>) {
          if (!beat_range(a.at)) return invalid();
          return N{a};
        } else if constexpr (std::is_same_v<K, A::ChooseTake>) {
          if (!whole(a.group) || !whole(a.take)) return invalid();
          return N{a};
        } else if constexpr (std::is_same_v<K, A::DeleteTake>) {
          if (!whole(a.group) || !whole(a.take)) return invalid();
          return N{a};
        } else if constexpr (std::is_same_v<K, A::RegionMove>) {
          // The delta may be negative, to move a region earlier. Only its size is checked, not
          // where the region would end up.
          if (a.layer > max_layer || !magnitude(a.delta) || (a.track && *a.track > max_track)) return invalid();
          return N{a};
        } else if constexpr (std::is_same_v<K, A::RegionLoop>) {
          // The isfinite test catches NaN, for which both comparisons are false. Fractions pass,
          // so 2.5 times is accepted.
          if (a.layer > max_layer || !std::isfinite(a.times) || a.times < 0 || a.times > 256) return invalid();
          return N{a};
        } else if constexpr (std::is_same_v<K, A::RegionCopy>) {
          if (a.layer > max_layer) return invalid();
          return N{a};
        } else if constexpr (std::is_same_v<K, A::RegionDuplicate>) {
          if (a.layer > max_layer) return invalid();
          return N{a};
        } else if constexpr (std::is_same_v<K, A::RegionDuplicateAt>) {
          if (a.layer > max_layer || a.track > max_track || !beat_range(a.at)) return invalid();
          return N{a};
        } else if constexpr (std::is_same_v<K, A::RegionDelete>) {
          if (a.layer > max_layer) return invalid();
          return N{a};
        } else if constexpr (std::is_same_v<K, A::RegionSplit>) {
          // Checks only that `at` lies on the timeline; whether it falls inside the region is not
          // known here.
          if (a.layer > max_layer || !beat_range(a.at)) return invalid();
          return N{a};
        } else if constexpr (std::is_same_v<K, A::RegionPaste>) {
          // The ranges are checked before the clip is looked at.
          if (a.track > max_track || !beat_range(a.at)) return invalid();
          std::optional<looper::RegionClip> clip = looper::region_clip::complete_from_value(a.clip, paste_tracks);
          // A clip that cannot be completed has its own text, which sets it apart from a track or
          // beat out of range.
          if (!clip) return std::unexpected(std::string(invalid_clip));
          return N{N::RegionPaste{std::move(*clip), a.track, a.at}};
        } else if constexpr (std::is_same_v<K, A::ClearTrack>) {
          if (a.track > max_track) return invalid();
          return N{a};
        } else {
          // RegionTrim is the one kind left for this branch. A kind added later needs its own
          // branch above, or it is treated as a trim here.
          if (a.layer > max_layer || !span_range(a.start, a.end)) return invalid();
          return N{a};
        }
      },
      std::move(action.kind));
}

}  // namespace wire
}  // namespace vorn_core::timeline_notes
