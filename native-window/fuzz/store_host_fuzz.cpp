// The session store's native host under arbitrary patches: objects of any
// values (texts with broken surrogates, references to live and dead ids,
// lists, inline objects) and typed session patches through the store, its
// deliveries, subscriptions and unsubscriptions. After every command the
// arena holds exactly what the roots and the subscriptions' paths reach, the
// snapshot reads, and each flush empties the queue.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/fuzz/input.h"
#include "native-window/src/store_host/session_store.h"

namespace {

namespace sh = vorn_native_window::store_host;
namespace st = vorn_core::store;
using vorn_core::take::FieldValue;
using vorn_core::take::HostReference;

using vorn_core::fuzz::Bytes;
using vorn_core::fuzz::require;

// Ten names, which the % 10 at each use relies on. With so few, one object can get the same key
// twice.
const char* const keys[] = {"readout", "inputReady", "loading", "played", "recordStatus",
                            "note",    "bpm",        "key",     "sound",  "x"};

// Children are made below depth 2 alone, so nesting ends even when the input would go on. Objects
// of the last case are put in the arena, children before their parent; lists and inline objects
// stay within the value.
FieldValue value(Bytes& in, sh::NativeObjects& objects, int depth = 0) {
  switch (in.next() % 9) {
    case 0: return FieldValue();
    case 1: return FieldValue::null();
    case 2: return FieldValue(in.next() % 2 == 0);
    case 3: {
      // The two zeros compare equal though their bits differ, and NaN is unequal to itself, so
      // equality and stored bits disagree on these values.
      const double numbers[] = {0.0, -0.0, 120.0, std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(), 1e300};
      return FieldValue(numbers[in.next() % 6]);
    }
    case 4: {
      FieldValue::Text t = *FieldValue::text(in.next() % 2 ? "A4" : "").as_text();
      // 0xD800 to 0xD8FF are leading surrogates; at the end of the text none can have its partner.
      if (in.next() % 3 == 0) t.push_back(static_cast<char16_t>(0xD800 + in.next()));
      return FieldValue(t);
    }
    // The id is invented: 0 to 15 may be live, dead or never allocated, and so reachable() must
    // cope with it.
    case 5: return FieldValue(HostReference{in.next() % 16u, in.next() % 2 == 0});
    case 6: {
      FieldValue::List l;
      if (depth < 2)
        for (int n = in.next() % 3; n > 0; --n) l.push_back(value(in, objects, depth + 1));
      return FieldValue(std::move(l));
    }
    case 7: {
      FieldValue::Object o;
      if (depth < 2)
        for (int n = in.next() % 3; n > 0; --n) o.push_back({keys[in.next() % 10], value(in, objects, depth + 1)});
      return FieldValue(std::move(o));
    }
    default: {
      sh::Entries entries;
      if (depth < 2)
        for (int n = in.next() % 4; n > 0; --n) entries.emplace_back(keys[in.next() % 10], value(in, objects, depth + 1));
      return objects.arena.allocate(std::move(entries), in.next() % 4 == 0);
    }
  }
}

sh::SessionPatch patch(Bytes& in) {
  sh::SessionPatch p;
  // One byte picks the fields to carry, one bit each, but bit 2 counts only when bit 1 is set. For
  // 5 the patch has a readout without a number and a record status; the other fields stay unset.
  const std::uint8_t carried = in.next();
  if (carried & 1) p.readout = sh::ReadoutPatch{carried & 2 ? std::optional(60.0 + in.next()) : std::nullopt,
                                                 in.next() % 2 ? "A4" : "", "Chromatic", "Glass"};
  if (carried & 4) p.record_status = in.next() % 2 ? "Draining" : "";
  if (carried & 8) p.input_ready = in.next() % 2 == 0;
  if (carried & 16) p.loading = in.next() % 2 == 0;
  if (carried & 32) p.played = in.next() % 2 == 0;
  return p;
}

// What the roots and the subscriptions' paths reach, walked apart from the host's own collector.
std::set<std::uint32_t> reachable(const sh::NativeObjects& o) {
  std::set<std::uint32_t> seen;
  std::vector<FieldValue> work{o.settings_root, o.session_root, o.state_root};
  for (const auto& [id, s] : o.subscriptions) work.push_back(s.paths);
  while (!work.empty()) {
    // Copied, because pop_back destroys the element.
    const FieldValue v = work.back();
    work.pop_back();
    if (const auto* r = v.as_reference()) {
      // An id is expanded once, which ends the walk when objects refer to each other in a circle.
      if (!seen.insert(r->id).second) continue;
      if (const auto it = o.arena.objects().find(r->id); it != o.arena.objects().end())
        for (const auto& entry : it->second.entries) work.push_back(entry.second);
    } else if (const auto* l = v.as_list()) {
      for (const auto& item : *l) work.push_back(item);
    } else if (const auto* object = v.as_object()) {
      for (const auto& member : *object) work.push_back(member.value);
    }
  }
  // References to dead ids were entered too; they go, so that the result can match the arena's own
  // ids.
  std::erase_if(seen, [&](std::uint32_t id) { return !o.arena.objects().contains(id); });
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  auto made = sh::NativeSessionStore::create();
  require(made.has_value(), "a new store failed");
  auto& store = *made;
  for (int steps = 0; steps < 64 && !in.done(); ++steps) {
    auto& objects = store.objects();
    switch (in.next() % 5) {
      case 0: {
        sh::Entries entries;
        // The new object hangs on no root until SetSession runs, so the arena is checked after the
        // command, not here.
        for (int n = in.next() % 4; n > 0; --n) entries.emplace_back(keys[in.next() % 10], value(in, objects));
        (void)store.execute(st::request::SetSession{objects.arena.allocate(std::move(entries))});
        break;
      }
      case 1: (void)store.update(patch(in)); break;
      case 2: {
        auto flushed = store.flush_notifications();
        // The queue is checked after a successful flush; a failed one is accepted as it is.
        if (flushed) require(store.objects().queued == 0, "a flush left deliveries queued");
        break;
      }
      case 3: (void)store.execute(st::request::SubscribeKeys{}); break;
      default: (void)store.execute(st::request::Unsubscribe{static_cast<std::uint32_t>(in.next() % 4)}); break;
    }
    std::set<std::uint32_t> arena;
    for (const auto& entry : store.objects().arena.objects()) arena.insert(entry.first);
    // reachable() returns live ids alone, so a mismatch means that the arena kept an object
    // nothing leads to any more.
    require(arena == reachable(store.objects()), "the arena is not what the roots reach");
    (void)store.objects().snapshot();
  }
  store.dispose();
  require(store.objects().arena.objects().empty(), "disposal kept objects");
  return 0;
}
