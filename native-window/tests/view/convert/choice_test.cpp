// The instrument choice crosses between the view and the host by its id
// alone; every built-in and a custom one come back as they went.
#include <gtest/gtest.h>

#include <string>

#include "dsp/voices/src/instrument.h"
#include "native-window/src/view/convert/choice.h"

namespace {

namespace view = vorn_native_window::view;
namespace host = vorn_native_audio::instrument_choice;

TEST(ChoiceView, EveryBuiltinAndACustomCrossBothWaysByTheirIds) {
  for (const auto instrument : vorn_dsp::instrument::all) {
    const host::Choice chosen = host::Builtin{instrument};
    const view::Choice seen = view::own(chosen);
    EXPECT_TRUE(seen.is_builtin());
    EXPECT_EQ(seen.custom(), nullptr);
    EXPECT_EQ(seen.id(), chosen.id());
    EXPECT_EQ(seen.debug_text(), chosen.debug_text());
    EXPECT_EQ(view::host_of(seen), chosen);
    EXPECT_EQ(view::Choice::from_id(chosen.id()), seen);
  }
  const host::Choice custom = host::Custom{"vorn-piano"};
  const view::Choice seen = view::own(custom);
  EXPECT_FALSE(seen.is_builtin());
  ASSERT_NE(seen.custom(), nullptr);
  EXPECT_EQ(*seen.custom(), "vorn-piano");
  EXPECT_EQ(seen.debug_text(), "Custom(\"vorn-piano\")");
  EXPECT_EQ(view::host_of(seen), custom);
  EXPECT_EQ(view::Choice::from_id("vorn-piano"), seen);

  // The player's first instrument is the host's, and an id that names
  // nothing is no choice.
  EXPECT_EQ(view::Choice(), view::own(host::Choice()));
  EXPECT_EQ(view::host_of(view::Choice()), host::Choice());
  EXPECT_FALSE(view::Choice::from_id("no such instrument"));
  EXPECT_FALSE(view::Choice::from_id(""));
}

}  // namespace
