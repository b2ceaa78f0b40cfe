// The application's parts as its entry composes them (compose), under a temporary root.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app_composition/quenlith_app_main.hpp"
#include "model/wrapper/model_catalog.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "support/temp_root.hpp"

namespace quenlith::application::test {
namespace {

using platform::json::Value;

// The status the interface shows names the catalogue's model, in the manager's dictionary and on the
// status route alike.
TEST(ApplicationComposition, TheStatusNamesTheCataloguesModel) {
    testing::TempRoot root;
    ASSERT_EQ(::setenv("QUENLITH_ROOT", root.path().c_str(), 1), 0);
    QuenlithComposition c;
    c.dispatcher = platform::dispatch::systemDispatcher();
    compose(c);
    const std::string expected(model::ModelCatalog::visionDisplay);
    EXPECT_EQ(c.session->getStatus().value("model_tier_label", ""), expected);
    const auto answer = c.backend->handleGET("/api/session/status", {});
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(Value::parse(answer.body, nullptr, false).value("model_tier_label", ""), expected);
}

} // namespace
} // namespace quenlith::application::test
