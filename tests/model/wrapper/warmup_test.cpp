/*
 * Follows the warm-up from idle through warming to ready or error, and its interplay with loading,
 * unloading and preloading. A warm-up is begun, a generation loads the model, and
 * markWarmupComplete() settles the result. Unloads and preloads are queued on the dispatcher, so a
 * test can slip another call in before they run and make them stale. Snapshots are also taken
 * while another thread's generation holds the engine.
 */
#include <thread>

#include "engine_fixture.hpp"

namespace quenlith::model::testing {
namespace {

using platform::json::Value;

TEST_F(EngineTest, WarmupStagesAndSnapshots) {
    auto engine = makeEngine();
    EXPECT_EQ(engine->warmupSnapshot(), (Value{{"stage", "idle"}, {"percent", 0}, {"text_ready", false},
                                               {"vision_ready", false}, {"ready", false}}));
    ASSERT_TRUE(engine->beginWarmup(false));
    EXPECT_FALSE(engine->beginWarmup(true)) << "one warm-up at a time";
    // The percentage marks steps and not time: 30 once begun, 70 once the model is loaded, and 100
    // at the end, for an error as well as for success.
    EXPECT_EQ(engine->warmupSnapshot()["percent"], 30);
    EXPECT_EQ(engine->warmupSnapshot()["stage"], "warming");
    ASSERT_TRUE(loadByGenerating(*engine).has_value());
    EXPECT_EQ(engine->warmupSnapshot()["percent"], 70);
    engine->markWarmupComplete(true, std::nullopt);
    EXPECT_EQ(engine->warmupSnapshot(), (Value{{"stage", "ready"}, {"percent", 100}, {"text_ready", true},
                                               {"vision_ready", true}, {"ready", true}}));
    EXPECT_EQ(engine->runtimeHealthSnapshot(), (neighbours::RuntimeHealth{true, false}));
    EXPECT_FALSE(engine->beginWarmup(false)) << "already warm";

    // True starts a new warm-up even from ready, where false was just refused.
    ASSERT_TRUE(engine->beginWarmup(true));
    engine->markWarmupComplete(false, "The screenshot could not be read.");
    EXPECT_EQ(engine->warmupSnapshot(), (Value{{"stage", "error"}, {"percent", 100}, {"text_ready", false},
                                               {"vision_ready", false}, {"ready", false},
                                               {"error", "The screenshot could not be read."}}));
    EXPECT_EQ(engine->runtimeHealthSnapshot(), (neighbours::RuntimeHealth{false, true}));

    // After an error false is enough to start again; only a running or successful warm-up turns it
    // down.
    ASSERT_TRUE(engine->beginWarmup(false));
    // Without a reason from the caller, the engine puts in its own text.
    engine->markWarmupComplete(false, std::nullopt);
    EXPECT_EQ(engine->warmupSnapshot()["error"], "The local model failed its vision warm-up.");
}

TEST_F(EngineTest, SuccessfulWarmupWithoutAModelCountsAsFailed) {
    auto engine = makeEngine();
    ASSERT_TRUE(engine->beginWarmup(false));
    // No generation ran, so no model is loaded, and the reported success is turned into an error.
    engine->markWarmupComplete(true, std::nullopt);
    EXPECT_EQ(engine->warmupStage(), "error");
    EXPECT_EQ(engine->runtimeHealthSnapshot(), (neighbours::RuntimeHealth{false, true}));
}

// While a generation holds the engine, the snapshot answers at once from the mirrors.
TEST_F(EngineTest, WarmupSnapshotAnswersWhileAGenerationHoldsTheLock) {
    auto engine = makeEngine();
    ASSERT_TRUE(engine->beginWarmup(false));
    Gate gate;
    llm.answer = [&gate](const FakeLlm::Generation&) {
        gate.arrive();
        gate.wait();
        return std::optional<std::string>("PAGE: UNCLEAR\nFEED: NO\nFORMAT: REGULAR");
    };
    std::thread warmup([&] {
        const bool ok = engine->generate("s", "u", std::string("img"), 96).has_value();
        // Called after generate() has returned, on the same thread, so the stage stays at warming
        // for as long as the gate holds the generation.
        engine->markWarmupComplete(ok, std::nullopt);
    });
    gate.waitForArrival();
    // The model is already loaded, hence 70, but vision_ready stays false until the warm-up is
    // completed.
    EXPECT_EQ(engine->warmupSnapshot(), (Value{{"stage", "warming"}, {"percent", 70}, {"text_ready", false},
                                               {"vision_ready", false}, {"ready", false}}));
    EXPECT_EQ(engine->runtimeHealthSnapshot(), (neighbours::RuntimeHealth{false, false}));
    gate.open();
    warmup.join();
    EXPECT_EQ(engine->warmupSnapshot()["stage"], "ready");

    // A failed warm-up seen through the mirrors.
    ASSERT_TRUE(engine->beginWarmup(true));
    engine->markWarmupComplete(false, std::nullopt);
    // The first gate stays open once opened and could not hold this generation.
    Gate second;
    llm.answer = [&second](const FakeLlm::Generation&) {
        second.arrive();
        second.wait();
        return std::optional<std::string>("x");
    };
    std::thread running([&] { engine->generate("s", "u", std::nullopt, 8); });
    second.waitForArrival();
    // The warm-up failed without a reason, as in the stages test above, but the text differs:
    // while the engine is held, the snapshot gives a general message instead of the one an idle
    // engine reports.
    EXPECT_EQ(engine->warmupSnapshot(), (Value{{"stage", "error"}, {"percent", 100}, {"text_ready", false},
                                               {"vision_ready", false}, {"ready", false},
                                               {"error", "The local model did not finish warming up."}}));
    second.open();
    running.join();
}

TEST_F(EngineTest, ScheduledUnloadIsSkippedWhenAWarmupStartsFirst) {
    auto engine = makeEngine();
    ASSERT_TRUE(loadByGenerating(*engine).has_value());
    engine->scheduleUnloadAll();
    // Starting a warm-up makes the queued unload stale. The task still runs, but it only logs that
    // it was skipped and leaves the model loaded.
    ASSERT_TRUE(engine->beginWarmup(false));
    dispatcher->runUntilIdle();
    EXPECT_TRUE(logged("[LlamaEngine] skipped stale session-end unload"));
    EXPECT_TRUE(engine->isArbiterReady());
    EXPECT_EQ(llm.count(llm.frees), 0);

    engine->scheduleUnloadAll();
    engine->cancelScheduledUnload();
    dispatcher->runUntilIdle();
    EXPECT_TRUE(engine->isArbiterReady());

    // The warm-up begun above was not completed, yet this unload goes through: only a warm-up
    // started after the scheduling stops it. The stage then falls back to idle.
    engine->scheduleUnloadAll();
    dispatcher->runUntilIdle();
    EXPECT_TRUE(logged("[LlamaEngine] unloaded all models"));
    EXPECT_FALSE(engine->isArbiterReady());
    EXPECT_EQ(llm.count(llm.frees), 1);
    EXPECT_EQ(engine->warmupStage(), "idle");
    EXPECT_EQ(engine->currentConfig()["backend"], "\u2014");
    // The display name stays; the next generation loads again.
    EXPECT_EQ(engine->modelNameForSource(""), "Qwen3-VL-4B Q4");
    ASSERT_TRUE(loadByGenerating(*engine).has_value());
    EXPECT_EQ(llm.loadCalls().size(), 2u);
}

TEST_F(EngineTest, NothingLoadsOrWarmsAfterDataRemoval) {
    auto engine = makeEngine();
    ASSERT_TRUE(loadByGenerating(*engine).has_value());
    // Unlike the scheduled unload, after which the next generation loads again, this one is final
    // for the engine: a forced warm-up, a reinstalled pack and both preloads leave the load count
    // at 1.
    engine->unloadAllNow();
    EXPECT_EQ(llm.count(llm.frees), 1);
    EXPECT_FALSE(engine->beginWarmup(true));
    EXPECT_FALSE(engine->generate("s", "u", std::nullopt, 8));
    engine->modelPackDidBecomeReady();
    engine->preloadAll();
    engine->preload();
    dispatcher->runUntilIdle();
    EXPECT_FALSE(engine->generate("s", "u", std::nullopt, 8));
    EXPECT_EQ(llm.loadCalls().size(), 1u);
}

TEST_F(EngineTest, PreloadsLoadInTheBackground) {
    auto engine = makeEngine();
    engine->preloadAll();
    // The stage changes at the call, while the load waits for the dispatcher.
    EXPECT_EQ(engine->warmupSnapshot()["stage"], "warming");
    EXPECT_TRUE(llm.loadCalls().empty());
    dispatcher->runUntilIdle();
    EXPECT_EQ(llm.loadCalls().size(), 1u);
    EXPECT_TRUE(engine->isVisionReady());
    // Loading alone does not finish a warm-up; the stage stays at warming until
    // markWarmupComplete() is called.
    EXPECT_EQ(engine->warmupSnapshot()["stage"], "warming");

    llm.loadSucceeds = false;
    auto failing = makeEngine();
    failing->preloadAll();
    dispatcher->runUntilIdle();
    // A failed background load ends the warm-up by itself, without a call to markWarmupComplete().
    EXPECT_EQ(failing->warmupSnapshot()["stage"], "error");

    auto quiet = makeEngine();
    llm.loadSucceeds = true;
    quiet->preload();
    quiet->unloadAllNow(); // makes the queued preload stale
    dispatcher->runUntilIdle();
    // One load from the first engine and one failed attempt from the second; the stale preload
    // adds none.
    EXPECT_EQ(llm.loadCalls().size(), 2u);
}

} // namespace
} // namespace quenlith::model::testing
