/*
 * Checks what the engine passes to the layer when it loads, how it reads the backend text, and how
 * it reports a load that fails. The tests are tables of cases run in a loop, with a new engine for
 * each case but one shared fixture. Calls, logs and files therefore carry over from case to case,
 * and the loops either compare with an earlier count or reset the state by hand. The load itself
 * is triggered by a first generation.
 */
#include "engine_fixture.hpp"

namespace quenlith::model::testing {
namespace {

struct LoadCase {
    const char* name;
    std::map<std::string, std::string> environment;
    // A parsed number of zero or less gives 14, which is 40 % of 36 layers (14.4) rounded. The
    // other settings give 999, even "5", so the variable acts as a switch and not as a layer
    // count.
    std::int32_t gpuLayers;
    // Budgets are held between 64 and 2048: 10 gives the same size as 64, and 5000 the same as
    // 2048. The expected sizes are multiples of 256 and do not follow the budget token for token:
    // from 64 to 2048 the budget grows by 1984, the context by 1792.
    std::int32_t contextSize;
    // Stays 0 unless the variable holds a positive number that fits in 32 bits. 4294967297 is 2^32
    // + 1, so a plain cut to 32 bits would wrongly give 1 thread; the expected value is 0.
    std::int32_t threads;
};

// The environment read at construction and at the load, as the load parameters of the first load.
TEST_F(EngineTest, LoadParametersFollowTheEnvironment) {
    // The whole text has to be a number for a setting to count: "all", " 0", "1k" and the empty
    // string give the defaults, while a leading plus sign is accepted.
    const LoadCase cases[] = {
        {"nothing set", {}, 999, 29440, 0},
        {"gpu 0 asks for the floor share of 36 assumed layers", {{"QUENLITH_NGL", "0"}}, 14, 29440, 0},
        {"gpu negative", {{"QUENLITH_NGL", "-2"}}, 14, 29440, 0},
        {"gpu 5", {{"QUENLITH_NGL", "5"}}, 999, 29440, 0},
        {"gpu word", {{"QUENLITH_NGL", "all"}}, 999, 29440, 0},
        {"gpu empty", {{"QUENLITH_NGL", ""}}, 999, 29440, 0},
        {"gpu with a blank", {{"QUENLITH_NGL", " 0"}}, 999, 29440, 0},
        {"image budget 64", {{"QUENLITH_IMG_TOKENS", "64"}}, 999, 28928, 0},
        {"image budget below the floor", {{"QUENLITH_IMG_TOKENS", "10"}}, 999, 28928, 0},
        {"image budget 2048", {{"QUENLITH_IMG_TOKENS", "2048"}}, 999, 30720, 0},
        {"image budget above the ceiling", {{"QUENLITH_IMG_TOKENS", "5000"}}, 999, 30720, 0},
        // The runtime layer reads "" as 0 (so 64); this reading gives the default, which only
        // enlarges the context.
        {"image budget empty", {{"QUENLITH_IMG_TOKENS", ""}}, 999, 29440, 0},
        {"image budget not a number", {{"QUENLITH_IMG_TOKENS", "1k"}}, 999, 29440, 0},
        {"image budget 1000", {{"QUENLITH_IMG_TOKENS", "1000"}}, 999, 29696, 0},
        {"threads 6", {{"QUENLITH_LLM_THREADS", "6"}}, 999, 29440, 6},
        {"threads with sign", {{"QUENLITH_LLM_THREADS", "+3"}}, 999, 29440, 3},
        {"threads 0", {{"QUENLITH_LLM_THREADS", "0"}}, 999, 29440, 0},
        {"threads negative", {{"QUENLITH_LLM_THREADS", "-4"}}, 999, 29440, 0},
        {"threads at the 32-bit limit", {{"QUENLITH_LLM_THREADS", "2147483647"}}, 999, 29440, 2147483647},
        {"threads beyond 32 bits are ignored", {{"QUENLITH_LLM_THREADS", "4294967297"}}, 999, 29440, 0},
        {"threads beyond 64 bits are ignored", {{"QUENLITH_LLM_THREADS", "99999999999999999999"}}, 999, 29440, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the engine is made, since part of it is read at construction. The fixture's
        // lookup reads this map at the time of the call, so it must also stay unchanged until the
        // load.
        environment = c.environment;
        auto engine = makeEngine();
        // The fake keeps the loads of earlier cases, so this case is judged by one more than
        // before.
        const std::size_t before = llm.loadCalls().size();
        ASSERT_TRUE(loadByGenerating(*engine).has_value());
        const auto loads = llm.loadCalls();
        // Stops the test here if no load was recorded, before back() is used on a possibly empty
        // vector.
        ASSERT_EQ(loads.size(), before + 1);
        const auto& load = loads.back();
        EXPECT_EQ(load.model, (models.path() / "Qwen3VL-4B-Instruct-Q4_K_M.gguf").string());
        EXPECT_EQ(load.projector, (models.path() / "mmproj-Qwen3VL-4B-Instruct-F16.gguf").string());
        EXPECT_EQ(load.gpuLayers, c.gpuLayers);
        EXPECT_EQ(load.contextSize, c.contextSize);
        EXPECT_EQ(load.threads, c.threads);
    }
}

// The five texts the runtime layer describes its backend with: only "gpu:" means the GPU is active,
// and asking for GPU layers without getting them is worth a warning.
TEST_F(EngineTest, BackendTextDecidesWhetherTheGpuIsActive) {
    const struct {
        const char* text;
        bool gpuActive;
    } cases[] = {
        {"cpu (offload not requested)", false},
        {"gpu: Test GPU", true},
        {"cpu (GPU present [Test GPU] but offload inactive \u2014 load fell back)", false},
        {"cpu-only (no GPU device; offload requested but inactive)", false},
        {"gpu:", true},
    };
    const std::string warning =
        "[LlamaEngine] WARNING: GPU offload requested but the load did not bind to a GPU (fell back to CPU) "
        "\u2014 running on CPU. Inference will be slow.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The sink is shared by the cases; a warning left from a CPU case would break the check
        // that a GPU case logs none.
        logs->clear();
        llm.backend = c.text;
        // One device is reported in each case, even where the text says there is none, which shows
        // that the text and not the device count decides.
        llm.gpuDevices = 1;
        auto engine = makeEngine();
        ASSERT_TRUE(loadByGenerating(*engine).has_value());
        EXPECT_EQ(engine->gpuActive(), c.gpuActive);
        const auto config = engine->currentConfig();
        EXPECT_EQ(config["backend"], c.text);
        EXPECT_EQ(config["gpu_active"], c.gpuActive);
        EXPECT_TRUE(logged(std::string("[LlamaEngine] arbiter loaded: vision=true layers=36 ngl=999 gpuDevices=1 "
                                       "backend=[") + c.text + "]"));
        // These loads ask for 999 layers, so the warning is due whenever the text does not start
        // with "gpu:", including the text that says offload was not requested.
        EXPECT_EQ(logged(warning), !c.gpuActive);
    }
}

// Each load failure leaves the engine unloaded with its own reason, and is not retried until the
// pack is reinstalled or the engine unloaded.
TEST_F(EngineTest, LoadFailuresGiveTheirReasonsAndAreNotRetried) {
    const struct {
        const char* name;
        std::function<void(EngineTest&)> arrange;
        const char* failure;
        const char* log;
        // The number of load calls expected: 0 where a file is missing, because the files are
        // checked before the layer is called.
        int loads;
    } cases[] = {
        {"missing model file",
         [](EngineTest& t) { std::filesystem::remove(t.models.path() / std::string(ModelCatalog::visionModelFile)); },
         "The downloaded focus engine is missing its model file. Download it again.",
         "[LlamaEngine] model file not found: Qwen3VL-4B-Instruct-Q4_K_M.gguf", 0},
        {"missing projector file",
         [](EngineTest& t) { std::filesystem::remove(t.models.path() / std::string(ModelCatalog::visionMmprojFile)); },
         "The downloaded focus engine is missing its vision file. Download it again.",
         "[LlamaEngine] vision file not found: mmproj-Qwen3VL-4B-Instruct-F16.gguf", 0},
        {"load fails", [](EngineTest& t) { t.llm.loadSucceeds = false; },
         "The downloaded focus engine could not be loaded. Download it again.", "[LlamaEngine] arbiter load failed", 1},
        {"no vision", [](EngineTest& t) { t.llm.vision = false; },
         "The downloaded focus engine has no working vision projector. Download it again.",
         "[LlamaEngine] arbiter loaded without vision support", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called by hand to write both pack files again, as an earlier case may have removed one.
        SetUp();
        llm.loadSucceeds = true;
        llm.vision = true;
        llm.loads.clear();
        llm.generations.clear();
        llm.frees = 0;
        logs->clear();
        // Runs after the resets, which would otherwise undo the arranged fault, and before the
        // engine exists.
        c.arrange(*this);
        auto engine = makeEngine();
        EXPECT_FALSE(loadByGenerating(*engine).has_value());
        // The second attempt is the point: with a retry, the last two cases would show two loads
        // instead of one.
        EXPECT_FALSE(loadByGenerating(*engine).has_value());
        EXPECT_EQ(llm.loadCalls().size(), static_cast<std::size_t>(c.loads));
        EXPECT_TRUE(logged(c.log));
        // A handle without vision is released at once.
        EXPECT_EQ(llm.count(llm.frees), c.loads == 1 && !llm.vision ? 1 : 0);
        engine->markWarmupComplete(false, "ignored: the load failure's reason stays");
        const auto snapshot = engine->warmupSnapshot();
        EXPECT_EQ(snapshot["stage"], "error");
        EXPECT_EQ(snapshot["percent"], 100);
        EXPECT_EQ(snapshot["error"], c.failure);
        EXPECT_TRUE(llm.generationCalls().empty());

        // A reinstalled pack allows one new attempt.
        SetUp();
        llm.loadSucceeds = true;
        llm.vision = true;
        // Lifts the block on the same engine; restoring the files and the fake's settings is not
        // enough for it to try again.
        engine->modelPackDidBecomeReady();
        EXPECT_TRUE(loadByGenerating(*engine).has_value());
        // No warm-up was begun, so a successful load returns the stage to idle and not to ready.
        EXPECT_EQ(engine->warmupSnapshot()["stage"], "idle");
    }
}

} // namespace
} // namespace quenlith::model::testing
