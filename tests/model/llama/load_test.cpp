/*
 * Loads the fixture model under different arguments and environment variables and compares what
 * the resulting handle reports with expected values. The variables must be in place before the
 * load, because the checks read the finished context back through llm_handle_state. The other
 * cases cover the thread count, the backend description, paths that give no handle, a broken
 * projector and the context warning, which is matched through captured diagnostic lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime_test_support.hpp"
#include "support/temp_root.hpp"

namespace quenlith::model::llama {
namespace {

using testing::DiagnosticCapture;
using testing::loadFixture;
using testing::ScopedEnv;
using testing::taken;

using Env = std::optional<std::string>;

// One row of the table: the fields up to outputs go into the load, and the rest are what the
// handle must report. An Env without a value removes the variable, while an empty string sets it
// to empty, and the two can give different results.
struct LoadCase {
    const char* name;
    std::int32_t contextArgument;
    std::int32_t threads;
    Env imageTokens;
    Env microBatch;
    Env outputs;
    std::uint32_t contextSize;
    std::uint32_t microBatchSize;
    std::uint32_t maximumOutputs;
    // Kept apart from the micro-batch size because the context does not cap it: a budget of 2000
    // in a context of 1024 stays 2000 while the micro-batch becomes 1024.
    std::int32_t imageTokenBudget;
};

// What the context is created with, read back from it, for the arguments and the three variables.
TEST(LlmLoad, ContextFollowsArgumentsAndEnvironment) {
    // A context argument of zero or below gives 4096. An unset budget gives 768, and set ones are
    // held to 64..2048, so 10 becomes 64 and 5000 becomes 2048. The micro-batch follows the budget
    // unless its own variable holds a number, then stays between 64 and the context: 8 becomes 64,
    // 100000 becomes 1024. Outputs run from 0 to the context size, so -3 gives 0 and 5000 gives
    // 1024.
    const LoadCase cases[] = {
        {"defaults", 2048, 2, {}, {}, {}, 2048, 768, 1, 768},
        {"zero context", 0, 1, {}, {}, {}, 4096, 768, 1, 768},
        {"negative context", -7, 1, {}, {}, {}, 4096, 768, 1, 768},
        {"small budget", 2048, 1, "10", {}, {}, 2048, 64, 1, 64},
        {"large budget", 4096, 1, "5000", {}, {}, 4096, 2048, 1, 2048},
        {"empty budget", 2048, 1, "", {}, {}, 2048, 64, 1, 64},
        {"budget above context", 1024, 1, "2000", {}, {}, 1024, 1024, 1, 2000},
        {"budget with trailing text", 2048, 1, "100tokens", {}, {}, 2048, 100, 1, 100},
        {"micro-batch floor", 2048, 1, {}, "8", {}, 2048, 64, 1, 768},
        {"micro-batch above context", 1024, 1, {}, "100000", {}, 1024, 1024, 1, 768},
        {"empty micro-batch", 2048, 1, "128", "", {}, 2048, 128, 1, 128},
        {"negative outputs", 2048, 1, {}, {}, "-3", 2048, 768, 0, 768},
        {"several outputs", 2048, 1, {}, {}, "7", 2048, 768, 7, 768},
        {"outputs above context", 1024, 1, {}, {}, "5000", 1024, 768, 1024, 768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The guards live for one pass of the loop, so each row starts from the surrounding
        // environment and not from the values of the row before.
        ScopedEnv tokens("QUENLITH_IMG_TOKENS", c.imageTokens);
        ScopedEnv ubatch("QUENLITH_UBATCH", c.microBatch);
        ScopedEnv outputs("QUENLITH_OUTPUTS_MAX", c.outputs);
        auto h = loadFixture(c.contextArgument, false, c.threads);
        ASSERT_NE(h, nullptr);
        const LlmHandleState state = llm_handle_state(h.get());
        EXPECT_EQ(state.contextSize, c.contextSize);
        EXPECT_EQ(state.batchSize, c.contextSize);
        EXPECT_EQ(state.microBatchSize, c.microBatchSize);
        EXPECT_EQ(state.maximumOutputs, c.maximumOutputs);
        EXPECT_EQ(state.imageTokenBudget, c.imageTokenBudget);
        EXPECT_EQ(state.threads, c.threads);
        EXPECT_EQ(state.batchThreads, c.threads);
    }
}

TEST(LlmLoad, ThreadCountChangesOnlyForAPositiveValue) {
    auto h = loadFixture(1024, false, 3);
    ASSERT_NE(h, nullptr);
    // Zero is ignored and the 3 from the load stays; the later 2 reaches both the generation and
    // the batch thread counts.
    llm_set_threads(h.get(), 0);
    EXPECT_EQ(llm_handle_state(h.get()).threads, 3);
    llm_set_threads(h.get(), 2);
    EXPECT_EQ(llm_handle_state(h.get()).threads, 2);
    EXPECT_EQ(llm_handle_state(h.get()).batchThreads, 2);
    llm_set_threads(nullptr, 2);
}

// Without a GPU on this machine every load runs on the CPU; the description says why.
TEST(LlmLoad, BackendDescriptionWithoutGpu) {
    // The exact texts below depend on there being no GPU, so the test stops here on a machine that
    // has one.
    ASSERT_EQ(llm_gpu_device_count(), 0) << "these expectations hold on machines without a GPU";
    EXPECT_EQ(taken(llm_backend_info(nullptr)), "cpu (offload not requested)");

    auto cpu = loadFixture(1024, false, 1, 0);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(llm_handle_state(cpu.get()).gpuLayersActive, 0);
    EXPECT_EQ(taken(llm_backend_info(cpu.get())), "cpu (offload not requested)");

    auto requested = loadFixture(1024, false, 1, 999);
    ASSERT_NE(requested, nullptr);
    // The request is remembered as given, even though no layer is offloaded; the layer count of 2
    // further down belongs to the model, not to the request.
    EXPECT_EQ(llm_handle_state(requested.get()).gpuLayersRequested, 999);
    EXPECT_EQ(taken(llm_backend_info(requested.get())), "cpu-only (no GPU device; offload requested but inactive)");
    EXPECT_EQ(llm_n_layers(requested.get()), 2);
}

TEST(LlmLoad, ModelThatCannotLoadGivesNoHandle) {
    DiagnosticCapture diagnostics;
    EXPECT_EQ(llm_load(nullptr, nullptr, 0, 1024, 1), nullptr);
    EXPECT_EQ(llm_load("", nullptr, 0, 1024, 1), nullptr);
    // Null and empty paths are turned away without a diagnostic line. This check has to come
    // before the next load, which does write one.
    EXPECT_TRUE(diagnostics.lines().empty());
    EXPECT_EQ(llm_load("/nonexistent/model.gguf", nullptr, 0, 1024, 1), nullptr);
    EXPECT_TRUE(diagnostics.contains("[llm_shim] failed to load model\n"));
    EXPECT_FALSE(llm_has_vision(nullptr));
    EXPECT_EQ(llm_n_layers(nullptr), 0);
    llm_free(nullptr);
}

// A file that is not GGUF at the projector's place is refused cleanly; the text model still works.
TEST(LlmLoad, BrokenProjectorLeavesAWorkingTextHandle) {
    quenlith::testing::TempRoot folder;
    const auto broken = folder.path() / "mmproj.gguf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before llm_load opens it.
    std::ofstream(broken) << "this is not a projector";
    DiagnosticCapture diagnostics;
    // Calls llm_load directly because loadFixture can pass only the fixture projector or an empty
    // path.
    testing::Handle h(llm_load(quenlith::testing::fixtureModelPath().c_str(), broken.c_str(), 0, 4096, 1));
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(diagnostics.contains("[llm_shim] mmproj load failed (vision disabled)\n"));
    EXPECT_FALSE(llm_has_vision(h.get()));
    EXPECT_FALSE(llm_handle_state(h.get()).hasProjector);
    EXPECT_TRUE(testing::generateText(h.get(), "You answer briefly.", "Hello").has_value());
}

TEST(LlmLoad, WarnsWhenTheImageBudgetCrowdsTheContext) {
    DiagnosticCapture diagnostics;
    // With the default budget, 768 + 2700 = 3468 exceeds 2048 but fits 4096, so only this load
    // warns. The 768 presumes that QUENLITH_IMG_TOKENS is not set.
    auto h = loadFixture(2048);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(llm_has_vision(h.get()));
    EXPECT_TRUE(diagnostics.contains("[llm_shim] WARNING: image tokens (768) + ~2700 text > n_ctx (2048); vision "
                                     "prefill may overflow the context\n"));
    // Without this the warning of the first load would still be among the lines and the negative
    // check would fail.
    diagnostics.clear();
    auto roomy = loadFixture(4096);
    EXPECT_FALSE(diagnostics.contains("WARNING"));
}

} // namespace
} // namespace quenlith::model::llama
