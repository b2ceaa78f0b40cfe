/*
 * Checks how the GPU and CPU shares are clamped, turned into layers and threads, and applied to a
 * loaded model. A new GPU share needs a reload, which is queued on the dispatcher and happens only
 * when the test runs it; a new CPU share reaches the loaded model at once through setThreads.
 */
#include "engine_fixture.hpp"

namespace quenlith::model::testing {
namespace {

TEST_F(EngineTest, GpuShareIsClampedAndReloadsOnlyForANewShare) {
    auto engine = makeEngine();
    engine->setGpuPercent(10);
    // The share is held between 40 and 100, so 10 becomes 40 and 250 becomes 100.
    EXPECT_EQ(engine->currentConfig()["gpu_percent"], 40);
    engine->setGpuPercent(250);
    EXPECT_EQ(engine->currentConfig()["gpu_percent"], 100);
    EXPECT_EQ(dispatcher->pendingCount(), 0u) << "nothing loaded, nothing to reload";

    ASSERT_TRUE(loadByGenerating(*engine).has_value());
    engine->setGpuPercent(100);
    EXPECT_EQ(dispatcher->pendingCount(), 0u) << "the share the model was loaded with";

    // 40 % of the loaded model's 36 layers is 14.4, so 14.
    engine->setGpuPercent(40);
    // The engine stops being ready as soon as the reload is queued, before the old model is
    // released.
    EXPECT_FALSE(engine->isArbiterReady());
    EXPECT_EQ(engine->currentConfig()["reloading"], true);
    engine->setGpuPercent(60); // only updates the share the pending reload will use
    dispatcher->runUntilIdle();
    const auto loads = llm.loadCalls();
    // One load from the first generation and one reload: the two share changes, 40 and then 60,
    // were served by a single reload.
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[1].gpuLayers, 22); // 21.6 rounds to 22
    EXPECT_EQ(llm.count(llm.frees), 1);
    EXPECT_TRUE(logged("[LlamaEngine] arbiter reloaded at GPU 60%"));
    EXPECT_TRUE(engine->isArbiterReady());
    EXPECT_EQ(engine->currentConfig()["reloading"], false);

    engine->setGpuPercent(40);
    dispatcher->runUntilIdle();
    EXPECT_EQ(llm.loadCalls().back().gpuLayers, 14);
}

// A reload made stale by an unload does nothing when it runs.
TEST_F(EngineTest, UnloadBeforeAReloadRunsCancelsIt) {
    auto engine = makeEngine();
    ASSERT_TRUE(loadByGenerating(*engine).has_value());
    engine->setGpuPercent(50);
    engine->unloadAllNow();
    dispatcher->runUntilIdle();
    EXPECT_EQ(llm.loadCalls().size(), 1u);
    EXPECT_EQ(engine->currentConfig()["reloading"], false);
    EXPECT_FALSE(engine->isArbiterReady());
}

TEST_F(EngineTest, CpuShareBecomesThreads) {
    auto engine = makeEngine(8);
    auto config = engine->currentConfig();
    EXPECT_EQ(config["cpu_percent"], 100);
    EXPECT_EQ(config["cpu_threads"], 8);

    engine->setCpuPercent(0);
    config = engine->currentConfig();
    // The request for 0 is raised to the floor of 50 %, which is 4 of 8 processors.
    EXPECT_EQ(config["cpu_threads"], 4);
    EXPECT_EQ(config["cpu_percent"], 50);
    EXPECT_TRUE(llm.threadChanges.empty()) << "no model loaded yet";

    ASSERT_TRUE(loadByGenerating(*engine).has_value());
    EXPECT_EQ(llm.loadCalls().back().threads, 4);
    engine->setCpuPercent(75);
    EXPECT_EQ(engine->currentConfig()["cpu_threads"], 6);
    // A single entry: the 4 threads set before the load went in as a load parameter and not
    // through setThreads.
    EXPECT_EQ(llm.threadChanges, std::vector<std::int32_t>{6});
    engine->setCpuPercent(400);
    EXPECT_EQ(engine->currentConfig()["cpu_threads"], 8);

    auto single = makeEngine(1);
    single->setCpuPercent(50);
    EXPECT_EQ(single->currentConfig()["cpu_threads"], 1); // never below one thread
    // The share reads back as what the threads amount to: one thread of one processor is 100 %,
    // although 50 was asked for.
    EXPECT_EQ(single->currentConfig()["cpu_percent"], 100);
}

TEST_F(EngineTest, ConfigurationHasItsTwelveKeys) {
    auto engine = makeEngine(8);
    ASSERT_TRUE(loadByGenerating(*engine).has_value());
    const platform::json::Value expected = {
        {"gpu_percent", 100}, {"cpu_percent", 100}, {"cpu_threads", 8},     {"max_threads", 8},
        {"gpu_floor", 40},    {"cpu_floor", 50},    {"model_layers", 36},   {"ready", true},
        {"reloading", false}, {"has_vision", true}, {"backend", "cpu (offload not requested)"},
        {"gpu_active", false},
    };
    // Compares the whole object, so an added key fails the test as much as a changed value.
    EXPECT_EQ(engine->currentConfig(), expected);
    EXPECT_EQ(engine->maxThreads(), 8);
    EXPECT_EQ(engine->modelNameForSource("anything"), "Qwen3-VL-4B Q4");
}

} // namespace
} // namespace quenlith::model::testing
