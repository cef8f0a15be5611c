// Small loops for the editing tests, and reading a step's answer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/looper/edit/edit.h"
#include "core/tests/looper/host.h"

namespace edit_test {

using namespace looper_test;
using C = lp::Command;
using R = lp::Response;

// Records a failure and returns a default K when the step failed or answered another kind, so a
// test goes on instead of reading a wrong variant. K therefore needs a default constructor.
template <class K>
K as(const lp::Result<lp::Response>& r) {
  EXPECT_TRUE(r) << "the step failed";
  if (!r) return K{};
  const K* k = std::get_if<K>(&r->kind);
  EXPECT_NE(k, nullptr) << "the step answered another kind";
  return k ? *k : K{};
}

inline lf::Layer layer(double track, std::vector<lf::LoopNote> notes, std::optional<lf::Span> span = std::nullopt) {
  lf::Layer l;
  l.track = track;
  l.notes = std::move(notes);
  l.span = span;
  return l;
}

// A layer that belongs to a take group. The number tells the takes of one group apart, and by the
// clip's rules one of them should be active.
inline lf::Layer take(double track, std::vector<lf::LoopNote> notes, double group, double number, bool active,
                      std::optional<lf::Span> span = std::nullopt) {
  lf::Layer l = layer(track, std::move(notes), span);
  l.group = group;
  l.take = number;
  l.active = active;
  return l;
}

// A loop of `length` beats holding these layers.
inline lf::LoopData loop_with(double length, std::vector<lf::Layer> layers) {
  lf::LoopData l = loop_of(length, {});
  l.layers = std::move(layers);
  return l;
}

// Counts over the whole log, so a test that wants only later publications clears the log first.
inline std::size_t publishes(const Host& h) { return h.logged<lp::Effect::Publish>().size(); }

// Oldest step first, as the newest is at the back of the undo list.
inline std::vector<std::string> labels(const lp::Looper& looper) {
  std::vector<std::string> out;
  for (const lp::History& h : looper.state().use()->undo) out.push_back(h.label);
  return out;
}

inline std::string last_message(const Host& h) {
  const auto p = h.logged<lp::Effect::Publish>();
  // The placeholder makes a comparison fail readably where back() on an empty list would be
  // undefined.
  return p.empty() ? std::string("<no publication>") : p.back().publication.message;
}

}  // namespace edit_test
