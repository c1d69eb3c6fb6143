// Runs a test in a fixed local zone, UTC+3 without daylight saving, so that times read as local
// civil times have known instants.
#pragma once

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace tolldesk::testing {

class LocalZoneTest : public ::testing::Test {
 protected:
  static constexpr int kOffset = 3 * 3600;

  void SetUp() override {
    ::setenv("TZ", "<+03>-3", 1);
    ::tzset();
  }
};

}  // namespace tolldesk::testing
