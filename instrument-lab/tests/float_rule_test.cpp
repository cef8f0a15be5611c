// The audio thread flushes subnormals to zero, so a definition value that is
// subnormal reads there as 0. The compile reads it the same way: every shipped
// definition with one number made subnormal (or the smallest normal) either is
// refused at compile by the rule that value breaks, or plays without a note
// refused by the renderer, whose refusal would silence everything after. (A
// level that small may well play silence: that is the value asked for.)
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "instrument-lab/src/render_phrase.h"
#include "instrument-lab/tests/render_fixtures.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/compile/instrument.h"

namespace lab = vorn_instrument_lab;
namespace json = vorn_base::json;

namespace {

struct Shipped {
  std::string id;
  std::string_view text;
};

std::vector<Shipped> shipped() {
  std::vector<Shipped> out;
  for (const auto id : vorn_instrument::builtins::ids) out.push_back({std::string(id), *vorn_instrument::bundled(id)});
  for (const auto id : vorn_instrument::suite::ids) out.push_back({std::string(id), *vorn_instrument::suite::suite(id)});
  for (const auto id : vorn_instrument::signature_ids) out.push_back({std::string(id), *vorn_instrument::signature(id)});
  for (const auto id : vorn_instrument::kits::ids) out.push_back({std::string(id), *vorn_instrument::kits::kit(id)});
  return out;
}

// Every number of the document, as a pointer to it.
void numbers(json::Value& v, std::vector<json::Value*>& out) {
  if (v.is_number()) out.push_back(&v);
  if (v.is_object() || v.is_array())
    for (auto& child : v) numbers(child, out);
}

std::string where(const json::Value& root, const json::Value* leaf) {
  // The leaf's JSON pointer, found by walking again: the tree is small.
  std::string found;
  const auto walk = [&](auto&& self, const json::Value& v, const std::string& path) -> void {
    if (&v == leaf) found = path;
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) self(self, it.value(), path + "/" + it.key());
    } else if (v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) self(self, v[i], path + "/" + std::to_string(i));
    }
  };
  walk(walk, root, "");
  return found;
}

class FloatRule : public ::testing::TestWithParam<Shipped> {};

TEST_P(FloatRule, ASubnormalValueIsRefusedAtCompileOrPlays) {
  const Shipped& s = GetParam();
  const lab::phrase::Phrase phrase = lab_test::notes({lab::phrase::Note{60.0, 0.8, 0.0, 0.15}}, 0.1);
  json::Value document = *json::parse(s.text);
  std::vector<json::Value*> leaves;
  numbers(document, leaves);
  ASSERT_FALSE(leaves.empty());
  // The sampled pianos play only with a sample bank, which the test has not:
  // for them the compile alone is checked.
  const bool renders = lab::render_phrase(lab::render::Definition{std::string(s.text)}, phrase, {}).has_value();
  for (json::Value* leaf : leaves) {
    const json::Value original = *leaf;
    const std::string path = where(document, leaf);
    for (const double value : {1e-310, std::numeric_limits<double>::min()}) {
      *leaf = value;
      const std::string text = json::dump(document);
      const auto compiled = vorn_instrument::compile::compile(text);
      if (!compiled) {
        // Refused by a rule: a path into the document and its sentence.
        EXPECT_FALSE(compiled.error().text().empty()) << s.id << path;
        continue;
      }
      if (!renders) continue;
      const auto rendered = lab::render_phrase(lab::render::Definition{text}, phrase, {});
      ASSERT_TRUE(rendered) << s.id << path << " = " << value << ": " << rendered.error();
      EXPECT_EQ(rendered->report.refused_notes, 0u) << s.id << path << " = " << value;
    }
    *leaf = original;
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, FloatRule, ::testing::ValuesIn(shipped()),
                         [](const ::testing::TestParamInfo<Shipped>& info) {
                           std::string name;
                           for (const char c : info.param.id) name += c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
