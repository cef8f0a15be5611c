#include "audio-control/src/session.h"

#include <gtest/gtest.h>

TEST(Session, Builds) { EXPECT_TRUE(vorn_audio_control::session::Session<96>::create()); }
