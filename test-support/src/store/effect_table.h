// The session store's host effects as both hosts answer them: the effect log
// form the store's tests read, and one table of effects with the answers a
// session host owes, run against the core's scripted host and the native
// host alike. Each case runs on a fresh host that the store has just
// subscribed to the session (subscription 1).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/src/store/store.h"
#include "core/src/take/field_value.h"

namespace vorn_test::store {

namespace st = vorn_core::store;
using vorn_core::take::FieldValue;
using vorn_core::take::HostReference;
using Members = std::vector<std::pair<std::string, FieldValue>>;

// Whole numbers print without decimals, so 5.0 gives "5"; others take the six decimals of
// std::to_string, so 0.5 gives "0.500000".
inline std::string number_form(double v) {
  if (v == static_cast<double>(static_cast<long long>(v))) return std::to_string(static_cast<long long>(v));
  return std::to_string(v);
}

// The comma goes in front of every item but the first: a and b give ["a","b"], and no items give
// []. Items are not escaped, so a quote inside one appears as it is.
inline std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

// The effect log: "Root(1)", "SetSeen(1, 0)", "Notify(1, ["session.a","session"])";
// other effects by name.
inline std::string describe(const st::Effect& e) {
  using namespace st::effect;
  // An effect holds one alternative, so at most one branch below matches; an effect without a
  // branch falls through to the bare name.
  std::string n = st::name(e);
  if (auto* x = std::get_if<Root>(&e)) return n + "(" + std::to_string(x->root) + ")";
  if (auto* x = std::get_if<AddKeysSubscription>(&e)) return n + "(" + std::to_string(x->id) + ")";
  if (auto* x = std::get_if<SetSeen>(&e)) return n + "(" + std::to_string(x->id) + ", " + number_form(x->revision) + ")";
  if (auto* x = std::get_if<Notify>(&e)) return n + "(" + std::to_string(x->id) + ", " + quoted_list(x->paths) + ")";
  // Only the key is logged, so reads of the same key on two objects look alike in the log.
  if (auto* x = std::get_if<Get>(&e)) return n + "(" + x->key + ")";
  if (auto* x = std::get_if<Persist>(&e)) return n + "(" + vorn_core::take::text_form(x->value) + ")";
  return n;
}

// A reply as the table compares it: "Unit", "Bool(true)", "Value(…)",
// "Keys(["a"])", "Thrown(…)".
inline std::string reply_form(const st::Reply& r) {
  if (std::holds_alternative<st::reply::Unit>(r)) return "Unit";
  if (auto* x = std::get_if<st::reply::Bool>(&r)) return x->value ? "Bool(true)" : "Bool(false)";
  if (auto* x = std::get_if<st::reply::Value>(&r)) return "Value(" + vorn_core::take::text_form(x->value) + ")";
  if (auto* x = std::get_if<st::reply::Keys>(&r)) return "Keys(" + quoted_list(x->keys) + ")";
  // The last alternative is taken without a test: std::get throws std::bad_variant_access on
  // anything else, so a new kind of reply needs its own branch above.
  return "Thrown(" + vorn_core::take::text_form(std::get<st::reply::Thrown>(r).value) + ")";
}

// What a host under test gives the table.
class Objects {
 public:
  // Hosts are destroyed through a unique_ptr to this base, which needs the virtual destructor.
  virtual ~Objects() = default;
  // A new object; a reference to it.
  virtual FieldValue make(Members members, bool array) = 0;
  virtual st::Reply answer(st::Effect effect) = 0;
};

// The replies of `run` and the entries of `expected` are matched by position, so a step added to
// one needs its counterpart in the other.
struct EffectCase {
  const char* what;
  // The effects' replies, in order.
  std::function<std::vector<st::Reply>(Objects&)> run;
  std::vector<st::Reply> expected;
};

// The whole text is compared, so a host has to word its refusal exactly like this, prefix
// included.
inline st::Reply thrown(const char* reason) {
  return st::reply::Thrown{FieldValue::text(std::string("Unsupported native session host effect: ") + reason)};
}

// The cases run after this function has returned, so their lambdas capture the helpers below by
// copy; a capture by reference would dangle.
inline std::vector<EffectCase> effect_cases() {
  namespace e = st::effect;
  using R = std::vector<st::Reply>;
  // This reference is written by hand instead of coming from `make`; the cases expect it to be
  // treated as no object.
  const FieldValue dead(HostReference{4'000'000'000u, true});
  const auto one = [](Objects& h) { return h.make({{"a", FieldValue(1.0)}, {"b", FieldValue::text("x")}}, false); };
  // Needs subscription 1 to exist. A reply other than Value makes std::get throw, which ends the
  // test instead of giving a mismatch.
  const auto paths = [](Objects& h) {
    return std::get<st::reply::Value>(h.answer(e::SubscriptionKeys{1})).value;
  };
  const char* selectors = "selector subscriptions are not exposed by this host";
  return {
      {"a key's value and a missing key",
       [=](Objects& h) {
         const FieldValue o = one(h);
         // A missing key reads as a default FieldValue and not as a thrown reply; Has is what
         // tells that it is absent.
         return R{h.answer(e::Get{o, "a"}), h.answer(e::Get{o, "z"}), h.answer(e::Has{o, "b"}),
                  h.answer(e::Has{o, "z"}), h.answer(e::OwnKeys{o})};
       },
       {st::reply::Value{FieldValue(1.0)}, st::reply::Value{FieldValue()}, st::reply::Bool{true},
        st::reply::Bool{false}, st::reply::Keys{{"a", "b"}}}},
      {"targets that are no live object",
       [=](Objects& h) {
         R out;
         // Three targets with four questions each give twelve replies, in the same order as the
         // three rows of four expected below.
         for (const FieldValue& t : {FieldValue::null(), FieldValue(3.0), dead}) {
           out.push_back(h.answer(e::Get{t, "a"}));
           out.push_back(h.answer(e::OwnKeys{t}));
           out.push_back(h.answer(e::IsObject{t}));
           out.push_back(h.answer(e::IsArray{t}));
         }
         return out;
       },
       {st::reply::Value{FieldValue()}, st::reply::Keys{}, st::reply::Bool{false}, st::reply::Bool{false},
        st::reply::Value{FieldValue()}, st::reply::Keys{}, st::reply::Bool{false}, st::reply::Bool{false},
        st::reply::Value{FieldValue()}, st::reply::Keys{}, st::reply::Bool{false}, st::reply::Bool{false}}},
      {"the subscription's path list",
       [=](Objects& h) {
         const FieldValue p = paths(h);
         // The list acts as an array of one path: index 0 is there and index 1 is not, and
         // "length" answers Has but is left out of the own keys.
         return R{h.answer(e::OwnKeys{p}),       h.answer(e::Length{p}),      h.answer(e::HasIndex{0, p}),
                  h.answer(e::HasIndex{1, p}),   h.answer(e::GetIndex{0, p}), h.answer(e::Has{p, "length"}),
                  h.answer(e::IsArray{p}),       h.answer(e::Seen{1})};
       },
       {st::reply::Keys{{"0"}}, st::reply::Value{FieldValue(1.0)}, st::reply::Bool{true}, st::reply::Bool{false},
        st::reply::Value{FieldValue::text("session")}, st::reply::Bool{true}, st::reply::Bool{true},
        st::reply::Value{FieldValue(0.0)}}},
      {"unknown subscriptions",
       [](Objects& h) {
         // Braced initializers are evaluated from left to right, so SetSeen on subscription 1
         // takes effect before Seen reads 5 back. The unknown id 77 still gets ordinary replies:
         // kind "keys" and Unit.
         return R{h.answer(e::SubscriptionKind{77}), h.answer(e::SetSeen{77, 3.0}),
                  h.answer(e::RemoveSubscription{77}), h.answer(e::SetSeen{1, 5.0}), h.answer(e::Seen{1}),
                  h.answer(e::Visit{1})};
       },
       {st::reply::Value{FieldValue::text("keys")}, st::reply::Unit{}, st::reply::Unit{}, st::reply::Unit{},
        st::reply::Value{FieldValue(5.0)}, st::reply::Unit{}}},
      {"a merge replaces in place and appends",
       [=](Objects& h) {
         const FieldValue target = one(h);
         const FieldValue source = h.make({{"b", FieldValue::text("y")}, {"c", FieldValue(true)}}, false);
         // The target starts as a, b and the source brings b, c: b keeps its second place with the
         // new value "y", and c goes to the end. Merging from the dead reference then changes
         // nothing.
         return R{h.answer(e::Assign{target, source}), h.answer(e::OwnKeys{target}), h.answer(e::Get{target, "b"}),
                  h.answer(e::Assign{target, dead}), h.answer(e::OwnKeys{target})};
       },
       {st::reply::Unit{}, st::reply::Keys{{"a", "b", "c"}}, st::reply::Value{FieldValue::text("y")},
        st::reply::Unit{}, st::reply::Keys{{"a", "b", "c"}}}},
      {"the effects this host refuses",
       [=](Objects& h) {
         // A refusal comes back as a reply and not as a C++ exception, so one run collects all
         // eight. Report differs from the rest: it returns its own value, "no", without the
         // prefix.
         return R{h.answer(e::Fingerprint{}),
                  h.answer(e::Persist{FieldValue(1.0)}),
                  h.answer(e::AddSelectorSubscription{2}),
                  h.answer(e::PathStartsWith{FieldValue::text("a"), "a"}),
                  h.answer(e::PathText{FieldValue::text("a"), "."}),
                  h.answer(e::SelectorValue{1}),
                  h.answer(e::SelectorNotify{1, {}, {}}),
                  h.answer(e::Report{FieldValue::text("no")})};
       },
       {thrown("settings fingerprints are not subscribed by this host"),
        thrown("persistence is not part of this native session host"), thrown(selectors),
        thrown("native paths are typed strings"), thrown("native paths are typed strings"), thrown(selectors),
        thrown(selectors), st::reply::Thrown{FieldValue::text("no")}}},
  };
}

// Runs every case on a fresh host from `fresh`.
inline void expect_effect_table(const std::function<std::unique_ptr<Objects>()>& fresh) {
  for (const EffectCase& c : effect_cases()) {
    // Names the case in any failure reported from this pass of the loop.
    SCOPED_TRACE(c.what);
    // Cases change their host, for example by setting the seen revision of subscription 1 to 5,
    // while another expects it to be 0; a shared host would make results depend on the order of
    // cases.
    auto host = fresh();
    const auto got = c.run(*host);
    std::vector<std::string> forms;
    std::vector<std::string> wanted;
    for (const auto& r : got) forms.push_back(reply_form(r));
    for (const auto& r : c.expected) wanted.push_back(reply_form(r));
    // Comparing the text forms makes a failure readable and also catches a missing or extra reply.
    // EXPECT_EQ does not stop the loop, so the later cases still run.
    EXPECT_EQ(forms, wanted);
  }
}

}  // namespace vorn_test::store
