// The shared state and the status light's names where it leaves the program.
#include "app_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelvane {
namespace {

TEST(AppState, StartsGreenAndDefault) {
  AppState state{"config.json"};
  EXPECT_EQ(state.copy_status(), (StatusLight{Light::green, 0}));
  EXPECT_EQ(state.settings.copy(), Config{});
  EXPECT_EQ(state.settings.file(), "config.json");
  state.set_status({Light::red, 2});
  EXPECT_EQ(state.copy_status(), (StatusLight{Light::red, 2}));
}

TEST(StatusJson, CountThenLightWithTheLightsName) {
  EXPECT_EQ(status_to_json({Light::red, 2}).dump(), R"({"count":2,"light":"red"})");
  EXPECT_EQ(status_to_json({Light::yellow, 1}).dump(), R"({"count":1,"light":"yellow"})");
  EXPECT_EQ(status_to_json({Light::offline, 0}).dump(), R"({"count":0,"light":"offline"})");
  EXPECT_EQ(status_to_json({Light::green, 4294967295u}).dump(),
            R"({"count":4294967295,"light":"green"})");
  // Only a refused token adds a key, and only then.
  EXPECT_EQ(status_to_json({Light::offline, 0, true}).dump(),
            R"({"count":0,"light":"offline","signed_out":true})");
  // The reason comes last, and only with a grey light.
  EXPECT_EQ(status_to_json({Light::offline, 0, true}, "signed out").dump(),
            R"({"count":0,"light":"offline","signed_out":true,"reason":"signed out"})");
  EXPECT_EQ(status_to_json({Light::green, 0}, "ignored").dump(), R"({"count":0,"light":"green"})");
  // A removal comes after the sign-out it is the cause of, before the reason.
  EXPECT_EQ(
      status_to_json({Light::offline, 0, true, true}, "removed from r").dump(),
      R"({"count":0,"light":"offline","signed_out":true,"removed":true,"reason":"removed from r"})");
}

}  // namespace
}  // namespace kelvane
