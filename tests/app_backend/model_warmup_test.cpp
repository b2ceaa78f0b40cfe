/*
 * Exercises the warm-up of the local model through what BackendFixture's model and log record: how
 * many passes begin, which image is classified, which outcome is reported and which lines are
 * logged. A pass is requested with preloadAndWarmModels but does its work only when the fixture's
 * dispatcher runs, so the tests call runUntilIdle before they look at the outcome. The table test
 * sends different classifications and a present or absent logo through the same two calls and
 * compares outcome, announcement and log text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "backend_fixture.hpp"

namespace quenlith::app::test {
namespace {

using platform::log::Level;

// Returns copies of one category's records in the order records() gives them, so that a test can
// count and index them without records of other categories in between.
std::vector<platform::log::Record> recordsOf(BackendFixture& t, std::string_view category) {
    std::vector<platform::log::Record> out;
    for (const auto& r : t.f.logs->records()) {
        if (r.category == category) {
            out.push_back(r);
        }
    }
    return out;
}

TEST(ModelWarmupTest, TheBuiltInImageIsAOnePixelJpeg) {
    const auto& jpeg = ModelWarmup::fallbackWarmupVisionJpeg();
    // The size is asserted first because substr(158) throws on a string shorter than 158 bytes.
    // With 160 bytes that offset leaves just the last two, the JPEG end marker; the first two are
    // the start marker.
    ASSERT_EQ(jpeg.size(), 160u);
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(jpeg.substr(158), "\xFF\xD9");
}

TEST(ModelWarmupTest, OnePassAtATime) {
    BackendFixture t(session::SessionManagerRole::runtimeAgent);
    // The dispatcher has not run between these two calls, so the second arrives while the first
    // pass is still waiting. Both cancel an unload, which gives 2, but only the first begins a
    // warm-up, which gives 1.
    t.operations->preloadAndWarmModels();
    t.operations->preloadAndWarmModels();
    EXPECT_EQ(t.model->unloadCancels, 2);
    EXPECT_EQ(t.model->warmupBegins, 1) << "the second call only cancels a scheduled unload";
    EXPECT_TRUE(t.model->classifiedImages.empty()) << "the pass runs off the caller's thread";
    t.dispatcher->runUntilIdle();
    ASSERT_EQ(t.model->classifiedImages.size(), 1u);
    ASSERT_EQ(t.model->warmupOutcomes.size(), 1u);
    EXPECT_EQ(t.model->warmupOutcomes[0], (std::pair<bool, std::optional<std::string>>{true, std::nullopt}));

    // After the pass the gate is open again; a model that finished its warm-up refuses a new one.
    t.model->warmupAccepted = false;
    // The begin is counted although the model turns it down, so warmupBegins goes from 1 to 2,
    // while classifiedImages stays at 1 because no inference follows a refusal.
    t.operations->preloadAndWarmModels();
    t.dispatcher->runUntilIdle();
    EXPECT_EQ(t.model->warmupBegins, 2);
    EXPECT_EQ(t.model->classifiedImages.size(), 1u);
    EXPECT_EQ(t.model->unloadCancels, 3);
}

TEST(ModelWarmupTest, OutcomesOfAPass) {
    struct Case {
        const char* name;
        bool logo;
        Value classification;
        // Without vision the pass counts as failed even when the classification itself reports
        // success.
        bool vision;
        bool succeeded;
        // The classification's error text, if it has one. A pass can fail and still have nothing
        // here, as in the rows without an error key.
        std::optional<std::string> failure;
        std::string event;
        // The classification's result if there is one, else its status, else a question mark.
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"success with the bundle's logo", true, Value{{"status", "success"}, {"result", "FOCUSED"}}, true, true,
         std::nullopt, "event=completed elapsed_ms=0", "FOCUSED"},
        {"logo missing: the built-in image", false, Value{{"status", "success"}, {"result", "UNCLEAR"}}, true, true,
         std::nullopt, "event=completed elapsed_ms=0", "UNCLEAR"},
        {"success without vision", true, Value{{"status", "success"}, {"result", "FOCUSED"}}, false, false, std::nullopt,
         "event=failed code=model_unavailable elapsed_ms=0", "FOCUSED"},
        {"no valid assessment", true,
         Value{{"status", "error"}, {"error", "Local model could not complete a valid assessment"}}, true, false,
         "Local model could not complete a valid assessment", "event=failed code=assessment_inference elapsed_ms=0",
         "error"},
        {"another error", true, Value{{"status", "error"}, {"error", "No model."}}, true, false, "No model.",
         "event=failed code=model_unavailable elapsed_ms=0", "error"},
        {"neither result nor status", true, Value::object(), true, false, std::nullopt,
         "event=failed code=model_unavailable elapsed_ms=0", "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackendFixture t(session::SessionManagerRole::runtimeAgent);
        const auto resources = t.f.root.path() / "Resources";
        const std::string logo = "\x89PNG fixture logo";
        if (c.logo) {
            // The temporary stream is destroyed at the end of the next statement, which flushes
            // and closes the file before the pass reads it. Binary mode keeps the bytes exactly as
            // written, since they are compared whole below.
            std::filesystem::create_directories(resources / "gui");
            std::ofstream(resources / "gui" / "quenlith-logo.png", std::ios::binary) << logo;
        }
        t.resources = resources;
        t.model->classification = c.classification;
        t.model->vision = c.vision;
        t.operations->preloadAndWarmModels();
        t.dispatcher->runUntilIdle();

        ASSERT_EQ(t.model->classifiedImages.size(), 1u);
        EXPECT_EQ(t.model->classifiedImages[0], c.logo ? logo : ModelWarmup::fallbackWarmupVisionJpeg());
        ASSERT_EQ(t.model->warmupOutcomes.size(), 1u);
        EXPECT_EQ(t.model->warmupOutcomes[0].first, c.succeeded);
        EXPECT_EQ(t.model->warmupOutcomes[0].second, c.failure);
        EXPECT_EQ(t.warmedUp, c.succeeded ? 1 : 0); // only a successful pass announces the agent

        const auto events = recordsOf(t, "model_warmup");
        // Asserted because both records are indexed below: one for the start of the pass and one
        // for its end, whether it succeeds or fails.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].message, "event=started");
        EXPECT_EQ(events[0].subsystem, "com.quenlith.guardian");
        EXPECT_EQ(events[1].message, c.event);
        EXPECT_EQ(events[1].level, c.succeeded ? Level::info : Level::error);
        const auto lines = recordsOf(t, "Quenlith");
        ASSERT_EQ(lines.size(), 2u);
        // The time at the end of both lines is the same and the elapsed time is 0, so the whole
        // text can be compared.
        EXPECT_EQ(lines[0].message, "[Quenlith][warmup] starting model warmup (real vision warmup) @ 1704067200");
        EXPECT_EQ(lines[1].message, "[Quenlith][warmup] warmup inference complete in 0 ms (succeeded=" +
                                        std::string(c.succeeded ? "true" : "false") + ", verdict=" + c.verdict +
                                        ") @ 1704067200");
    }
}

TEST(ModelWarmupTest, OperationsWithoutModelWarmNothing) {
    BackendFixture t(session::SessionManagerRole::runtimeAgent);
    // Built over the same manager but with empty neighbours, so the fixture's model must see
    // nothing, not even the cancelled unload that each call in the earlier tests caused.
    AgentSessionOperations bare(t.manager, AgentSessionNeighbours{});
    bare.preloadAndWarmModels();
    EXPECT_EQ(t.model->unloadCancels, 0);
}

} // namespace
} // namespace quenlith::app::test
