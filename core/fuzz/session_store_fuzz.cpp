// Runs store requests and click commands against hosts whose every reply is
// taken from the bytes (any kind, any value). Whatever they answer, each
// request and command ends in an outcome or a failure, never with the state
// still borrowed or a delivery left running.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "core/fuzz/input.h"
#include "core/src/click_controller/click_controller.h"
#include "core/src/store/store.h"

namespace {

namespace st = vorn_core::store;
namespace cc = vorn_core::click_controller;
using vorn_core::fuzz::Bytes;
using vorn_core::fuzz::require;
using vorn_core::take::FieldValue;
using vorn_core::take::HostReference;

double number(Bytes& in) {
  switch (in.next() % 8) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return std::numeric_limits<double>::infinity();
    case 2: return -0.0;
    case 3: return 1e300;
    default: return static_cast<double>(in.next() % 8) * 0.7;
  }
}

// Builds a field value of any kind, calling itself for lists and objects. Containers get up to two
// members at depths 0 and 1; at depth 2 they stay empty and read no count, which bounds the
// recursion whatever the bytes say.
FieldValue value(Bytes& in, int depth = 0) {
  switch (in.next() % 8) {
    case 0: return FieldValue();
    case 1: return FieldValue::null();
    case 2: return FieldValue(in.next() % 2 == 0);
    case 3: return FieldValue(number(in));
    case 4: {
      const char* texts[] = {"keys", "session", "settings", "settings.bpm", "session.a", ""};
      FieldValue::Text t = *FieldValue::text(texts[in.next() % 6]).as_text();
      // 0xD800 is a high surrogate, and as the last unit it has no partner, so the text is not
      // well-formed UTF-16.
      if (in.next() % 5 == 0) t.push_back(0xD800);
      return FieldValue(t);
    }
    case 5: return FieldValue(HostReference{in.next() % 4u, in.next() % 2 == 0});
    case 6: {
      FieldValue::List l;
      if (depth < 2)
        for (int n = in.next() % 3; n > 0; --n) l.push_back(value(in, depth + 1));
      return FieldValue(std::move(l));
    }
    default: {
      // Names are drawn from a, b and c, so two members of one object can have the same name.
      FieldValue::Object o;
      if (depth < 2)
        for (int n = in.next() % 3; n > 0; --n) o.push_back({std::string(1, static_cast<char>('a' + in.next() % 3)), value(in, depth + 1)});
      return FieldValue(std::move(o));
    }
  }
}

// Answers the store from the shared bytes without looking at the effect, so a reply may be of a
// kind the effect does not expect. The reference means that the bytes must outlive the host.
struct StoreHost : st::Host {
  Bytes& in;
  explicit StoreHost(Bytes& b) : in(b) {}
  st::Reply effect(st::Effect) override {
    // Out of bytes, the host refuses: every request then ends.
    if (in.done()) return st::reply::Thrown{FieldValue::null()};
    switch (in.next() % 6) {
      case 0: return st::reply::Unit{};
      case 1: return st::reply::Bool{in.next() % 2 == 0};
      case 2:
      case 3: return st::reply::Value{value(in)};
      case 4: {
        // Up to two names from a to c, possibly the same one twice.
        st::reply::Keys k;
        for (int n = in.next() % 3; n > 0; --n) k.keys.push_back(std::string(1, static_cast<char>('a' + in.next() % 3)));
        return k;
      }
      default: return st::reply::Thrown{value(in)};
    }
  }
};

// The click controller's counterpart of the store's host. It also ignores the effect, but it fails
// through the error side of the result, both by choice and when the bytes have run out.
struct ClickHost : cc::Host {
  Bytes& in;
  explicit ClickHost(Bytes& b) : in(b) {}
  std::expected<cc::Reply, std::string> apply(const cc::Effect&) override {
    if (in.done()) return std::unexpected(std::string("out of replies"));
    switch (in.next() % 7) {
      case 0: return cc::reply::Unit{};
      case 1: return cc::reply::Number{number(in)};
      case 2: return cc::reply::Bool{in.next() % 2 == 0};
      case 3: return cc::reply::Ref{in.next() % 3u};
      case 4: return cc::reply::Null{};
      case 5: return cc::reply::Undefined{};
      default: return std::unexpected(std::string("refused"));
    }
  }
};

st::StoreRequest request(Bytes& in) {
  switch (in.next() % 10) {
    case 0: return st::request::DefaultState{};
    case 1: return st::request::ReadState{};
    case 2: return st::request::Restore{value(in)};
    case 3: return st::request::SetSession{value(in)};
    case 4: return st::request::Commit{value(in)};
    case 5: return st::request::ReplaceSettings{value(in)};
    case 6: return st::request::SubscribeKeys{};
    case 7: return st::request::SubscribeSelector{};
    case 8: return st::request::Unsubscribe{in.next() % 4u};
    // The id, 0 to 3, is picked without regard to which subscriptions exist, so it may name none
    // or one that is already gone.
    default: return st::request::Deliver{};
  }
}

// Picks one of eighteen commands. Ids and numbers are drawn without regard to the controller's
// state, so a Tick or LedElapsed may refer to nothing that was started.
cc::Command command(Bytes& in) {
  namespace c = cc::command;
  switch (in.next() % 18) {
    case 0: return c::Meter{};
    case 1: return c::TracksRunning{};
    case 2: return c::Tick{in.next()};
    // The braces keep these four reads in order from left to right.
    case 3: return c::LoopClick{number(in), in.next() % 2 == 0, number(in), in.next() % 2 == 0};
    case 4: return c::Beat{};
    case 5: return c::State{};
    case 6: return c::Start{};
    case 7: return c::Stop{};
    case 8: return c::Sync{};
    case 9: return c::Set{in.next() % 2 == 0};
    case 10: return c::Tap{};
    case 11: return c::ShowTempo{};
    case 12: return c::TapTempo{};
    case 13: return c::SetTempo{number(in)};
    case 14: return c::Started{};
    case 15: return c::LoopTiming{};
    case 16: return c::CountIn{};
    default: return c::LedElapsed{in.next(), in.next()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  // The store and the controller live through all rounds, so a request meets whatever state the
  // earlier ones left behind.
  st::Store store;
  cc::Controller click;
  StoreHost store_host(in);
  ClickHost click_host(in);
  for (int round = 0; round < 16 && !in.done(); ++round) {
    // An even byte runs a store request, an odd one a click command. Both hosts read from the same
    // stream, so replies to one change what comes next for the other.
    if (in.next() % 2 == 0) {
      (void)st::run(store, request(in), store_host);
      require(store.state().use()->delivery != st::Delivery::Delivering, "no delivery is left running");
      // The store is not replaced after a dispose, so later rounds send requests to a disposed
      // store.
      if (in.next() % 16 == 0) store.dispose();
    } else {
      (void)click.run(command(in), click_host);
      // The limit is checked after each click command, whether it succeeded or failed.
      require(click.state().use()->taps.size() <= 5, "at most five taps");
    }
  }
  return 0;
}
