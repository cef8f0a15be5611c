// Builds timeline actions from the bytes (every kind, numbers at and past
// their limits, wrong types, both record forms), decodes, checks and plans
// them, and runs the plan on the scripted host beside undo, redo and the
// other editing commands. After every command the loop's snapshot must pass
// the loop reader with the same notes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/loop_format/write.h"
#include "core/src/song_control/note_plan.h"
#include "core/src/timeline_notes/wire.h"
#include "core/tests/looper/host.h"

namespace {

namespace json = vorn_base::json;
namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace tn = vorn_core::timeline_notes;
namespace sc = vorn_core::song_control;
using json::Value;
using vorn_core::fuzz::Bytes;
using vorn_core::fuzz::require;

// All results are finite, as JSON has no NaN or infinity. Several sit around a limit, such as
// 4095.99 and 4096; case 7 gives quarters from 0 to 3.75, and the default gives whole numbers from
// 2 to 63.
double number(Bytes& b) {
  const std::uint8_t x = b.next();
  switch (x % 16) {
    case 0: return -1;
    case 1: return 4096;
    case 2: return 4095.99;
    case 3: return 65536;
    case 4: return 1e300;
    case 5: return -4096.5;
    case 6: return 256;
    case 7: return 0.25 * (x >> 4);
    case 8: return 60.5;
    default: return static_cast<double>(x >> 2);
  }
}

// Yields a value for a field that expects something else: whole numbers in unsigned, signed and
// double form, null, a text holding a digit, or an arbitrary number.
Value field(Bytes& b) {
  const std::uint8_t x = b.next();
  switch (x % 12) {
    case 0: return Value(static_cast<std::uint64_t>(x >> 4));
    case 1: return Value(-1);
    case 2: return Value(2.0);
    case 3: return Value(nullptr);
    case 4: return Value("1");
    default: return Value(number(b));
  }
}

// The first byte decides whether the value is odd, about one time in nine; otherwise a second byte
// gives an unsigned number from 0 to 7.
Value whole(Bytes& b) { return b.next() % 9 == 0 ? field(b) : Value(static_cast<std::uint64_t>(b.next() % 8)); }

Value note_value(Bytes& b, bool edit) {
  Value n = Value::object();
  // Ids run from 0 to 11 and start_loop() hands out 1 to 12, so many edits hit a real note while
  // others name one that is absent.
  if (edit) n["id"] = b.next() % 7 == 0 ? field(b) : Value(static_cast<double>(b.next() % 12));
  n["beat"] = number(b);
  n["duration"] = b.next() % 5 == 0 ? field(b) : Value(0.25 * (b.next() % 9));
  n["midi"] = 48 + b.next() % 40;
  // The top value is 0.1 * 11, a little over 1.
  n["velocity"] = 0.1 * (b.next() % 12);
  // Because && stops early, this byte is read only for notes that are not edits. The next line
  // works the other way round and may take the beat away from an edit.
  if (!edit && b.next() % 11 == 0) n["extra"] = true;
  if (edit && b.next() % 5 == 0) n.erase("beat");
  return n;
}

Value clip_value(Bytes& b) {
  Value clip = Value::object();
  clip["kind"] = b.next() % 13 == 0 ? "vorn-region" : "vorn-regions";
  clip["version"] = static_cast<std::uint64_t>(b.next() % 17 == 0 ? 1u : 2u);
  Value regions = Value::array();
  const std::size_t n = 1 + b.next() % 3;
  // Decided once for the whole clip, so its regions are either all takes of one group or all
  // ungrouped.
  const bool grouped = b.next() % 3 == 0;
  for (std::size_t i = 0; i < n; ++i) {
    Value r = Value::object();
    r["track"] = static_cast<std::uint64_t>(b.next() % 7);
    const double start = 0.5 * (b.next() % 16);
    r["start"] = start;
    // The end is at least half a beat after the start: bytes 5 and 3 give 2.5 and 2.5 + 0.5 * 4 =
    // 4.5.
    r["end"] = start + 0.5 * (1 + b.next() % 16);
    Value notes = Value::array();
    for (std::size_t k = 0, m = 1 + b.next() % 4; k < m; ++k) notes.push_back(note_value(b, false));
    r["notes"] = notes;
    // The number may be negative, so the loop's end can fall before the region's start.
    if (b.next() % 4 == 0) r["loopEnd"] = start + number(b);
    if (grouped) {
      r["group"] = 3;
      r["take"] = static_cast<double>(i + 1);
      r["active"] = i == 0;
    }
    regions.push_back(r);
  }
  clip["regions"] = regions;
  return clip;
}

// The position in this list is the case number in action_value() and also the numeric form of the
// kind, so the order of the names and the switch must change together.
constexpr const char* kinds[] = {"edit",       "delete",       "place",       "cycle",     "length",     "locate",
                                 "chooseTake", "deleteTake",   "regionMove",  "regionLoop", "regionCopy",
                                 "regionDuplicate", "regionDuplicateAt", "regionDelete", "regionSplit",
                                 "regionPaste", "clearTrack", "regionTrim"};

// Builds one action with the fields of its kind. The order of the assignments matters, because the
// array form below drops the names and keeps only the position.
Value action_value(Bytes& b) {
  const std::size_t k = b.next() % 18;
  Value a = Value::object();
  a["kind"] = b.next() % 6 == 0 ? Value(static_cast<std::uint64_t>(k)) : Value(kinds[k]);
  switch (k) {
    case 0: {
      Value edits = Value::array();
      for (std::size_t i = 0, n = b.next() % 4; i < n; ++i) edits.push_back(note_value(b, true));
      a["edits"] = edits;
      break;
    }
    case 1: {
      Value ids = Value::array();
      for (std::size_t i = 0, n = b.next() % 4; i < n; ++i) ids.push_back(static_cast<double>(b.next() % 12));
      a["ids"] = ids;
      break;
    }
    case 2: {
      a["track"] = whole(b);
      a["at"] = number(b);
      Value notes = Value::array();
      for (std::size_t i = 0, n = b.next() % 4; i < n; ++i) notes.push_back(note_value(b, false));
      a["notes"] = notes;
      if (b.next() & 1) a["initializeLength"] = number(b);
      break;
    }
    case 3:
    case 17:
      // Kinds 3 and 17 share their start and end; the layer is set first, so it precedes them in
      // the array form.
      if (k == 17) a["layer"] = whole(b);
      a["start"] = number(b);
      a["end"] = number(b);
      break;
    case 4: a["length"] = number(b); break;
    case 5: a["at"] = number(b); break;
    case 6:
    case 7:
      a["group"] = static_cast<double>(b.next() % 5);
      a["take"] = static_cast<double>(b.next() % 4);
      break;
    case 8:
      a["layer"] = whole(b);
      // Subtracting 8 makes small numbers into moves to the left: 2 becomes -6.
      a["delta"] = number(b) - 8;
      if (b.next() & 1) a["track"] = whole(b);
      break;
    case 9:
      a["layer"] = whole(b);
      // The count goes from 0 to 3.5 in halves, so zero and fractional counts occur.
      a["times"] = 0.5 * (b.next() % 8);
      break;
    case 12:
      a["layer"] = whole(b);
      a["track"] = whole(b);
      a["at"] = number(b);
      break;
    case 14:
      a["layer"] = whole(b);
      a["at"] = number(b);
      break;
    case 15:
      a["clip"] = b.next() % 7 == 0 ? field(b) : clip_value(b);
      a["track"] = whole(b);
      a["at"] = number(b);
      break;
    case 16: a["track"] = whole(b); break;
    // Reached by kinds 10, 11 and 13, which need no more than a layer here.
    default: a["layer"] = whole(b); break;
  }
  // Added last, so in the array form it becomes one surplus element at the end.
  if (b.next() % 17 == 0) a["unknown"] = 1;
  if (b.next() % 5 == 0) {
    // The array form: the kind, then the fields in order.
    Value arr = Value::array();
    for (const auto& [key, v] : a.items()) arr.push_back(v);
    return arr;
  }
  return a;
}

// Builds the loop that the actions edit: up to three layers on tracks 0 to 2, some with a span, a
// loop end or a place in a group.
lf::LoopData start_loop(Bytes& b) {
  lf::LoopData l = looper_test::loop_of(16, {});
  l.layers.clear();
  for (std::size_t i = 0, n = b.next() % 4; i < n; ++i) {
    lf::Layer layer;
    layer.track = static_cast<double>(b.next() % 3);
    // Each layer has room for four ids, so they stay distinct: layer 0 uses 1 to 4 and layer 2
    // uses 9 to 12. A note may run past the loop's 16 beats, as one at 15.5 lasting 2 ends at
    // 17.5.
    for (std::size_t k = 0, m = 1 + b.next() % 4; k < m; ++k)
      layer.notes.push_back(looper_test::note(static_cast<double>(1 + l.layers.size() * 4 + k), 0.5 * (b.next() % 32),
                                              0.25 * (1 + b.next() % 8)));
    if (b.next() & 1) layer.span = lf::Span{0, 16};
    if (b.next() % 3 == 0) layer.loop_end = 16 + 16 * (b.next() % 3);
    if (b.next() % 3 == 0) {
      layer.group = 2;
      layer.take = static_cast<double>(i + 1);
      // Only the first layer can be the active take; if it stays out of the group, the takes that
      // follow are all inactive.
      layer.active = i == 0;
    }
    l.layers.push_back(std::move(layer));
  }
  return l;
}

// Commands that do not come from a timeline action, run between actions so that plans meet undone,
// cleared or renumbered material. The track and layer numbers may exceed what the loop holds.
lp::Command edit_command(Bytes& b) {
  using C = lp::Command;
  switch (b.next() % 10) {
    case 0: return C::Undo{};
    case 1: return C::Redo{};
    case 2: return C::Quantize{static_cast<double>(b.next() % 3), 0.25 * (b.next() % 5)};
    case 3: return C::AddTrack{};
    case 4: return C::RemoveTrackAt{static_cast<double>(b.next() % 4)};
    case 5: return C::Regions{};
    case 6: return C::Clear{};
    case 7: return C::RegionsCopy{{static_cast<double>(b.next() % 4), static_cast<double>(b.next() % 4)}};
    case 8: return C::Notes{true, false};
    default: return C::SetLength{number(b)};
  }
}

void check(const lp::Looper& looper) {
  std::optional<lp::Document> document;
  std::size_t tracks = 0;
  {
    const auto s = looper.state().use();
    require(s->batch == 2, "a batch was left open");
    // The document is taken out of the borrowed state, and the block then ends the borrow before
    // the slower writing and reading begin.
    document = s->snapshot();
    tracks = s->track_count;
  }
  if (!document) return;
  const lf::LoopData loop = document->to_loop();
  const auto back = lf::sanitize_audio(lf::to_value(loop), tracks);
  require(back.has_value(), "the loop reader refused a snapshot");
  // The counts must agree before the loop below, which uses one index for both lists.
  require(back->layers.size() == loop.layers.size(), "the loop reader dropped a layer");
  for (std::size_t i = 0; i < loop.layers.size(); ++i)
    require(back->layers[i].notes == loop.layers[i].notes, "the loop reader changed notes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes b{data, size};
  looper_test::Host host;
  host.meter = 1 + b.next() % 7;
  const lp::Looper looper = looper_test::make_looper();
  (void)host.run(looper, lp::Command::Load{lp::Document(start_loop(b)), {}});
  check(looper);
  for (int i = 0; i < 24 && !b.done(); ++i) {
    // About one round in four runs another editing command instead of an action.
    if (b.next() % 4 == 0) {
      (void)host.run(looper, edit_command(b));
      check(looper);
      continue;
    }
    const Value value = action_value(b);
    auto decoded = tn::wire::TimelineAction::read(value);
    // A value that does not decode is an expected result, and the next round goes on with the
    // bytes that follow.
    if (!decoded) continue;
    auto action = tn::wire::note_action(std::move(*decoded));
    if (!action) {
      // A decoded action may be refused with just these two errors; any other ends the run.
      require(action.error() == tn::wire::invalid_values || action.error() == tn::wire::invalid_clip,
              "a refusal in other words");
      continue;
    }
    // A plan is either a single command, run directly, or a list, run inside a batch.
    sc::Plan plan = sc::note_plan(*action);
    if (auto* one = std::get_if<lp::Command>(&plan)) {
      const auto answer = host.run(looper, std::move(*one));
      if (answer) (void)sc::note_outcome(*action, *answer);
    } else {
      auto& list = std::get<std::vector<lp::Command>>(plan);
      (void)host.run(looper, lp::Command::BatchBegin{});
      for (lp::Command& c : list) {
        const auto answer = host.run(looper, std::move(c));
        // The first failure skips the remaining commands but not the BatchEnd after the loop,
        // without which check() would find the batch open.
        if (!answer) break;
      }
      (void)host.run(looper, lp::Command::BatchEnd{});
    }
    // The host's records are emptied so that they do not pile up from one action to the next.
    host.log.clear();
    host.published.clear();
    check(looper);
  }
  return 0;
}
