/*
 * Exercises cancelling by identifier, invalidating the image embedding, building the image key and
 * reporting activity. Where a test must act in the middle of a generation, a second thread runs
 * the generation and the scripted answer stops it in a Gate. The test thread waits for the
 * arrival, acts, opens the gate and joins, and it reads what the second thread wrote only after
 * that join.
 */
#include <thread>

#include "engine_fixture.hpp"
#include "platform/crypto/sha256.hpp"

namespace quenlith::model::testing {
namespace {

const std::string kId = "6f1d7a4e-2b9c-4e51-9a53-0d6b7f1c2e88";

TEST_F(EngineTest, CancelledIdentifierNeverStartsNorLoads) {
    auto engine = makeEngine();
    engine->cancelArbiter(kId);
    EXPECT_TRUE(engine->arbiterCancellationRequested(kId));
    EXPECT_FALSE(engine->generateArbiter("s", "u", std::nullopt, 96, 0, std::nullopt, std::nullopt, kId));
    EXPECT_TRUE(llm.loadCalls().empty());
    // The identifier stays cancelled until its owner finishes it.
    EXPECT_TRUE(engine->arbiterCancellationRequested(kId));
    engine->finishArbiterCancellation(kId);
    EXPECT_FALSE(engine->arbiterCancellationRequested(kId));
    EXPECT_TRUE(engine->generateArbiter("s", "u", std::nullopt, 96, 0, std::nullopt, std::nullopt, kId).has_value());
}

TEST_F(EngineTest, CancelReachesTheRunningGenerationAndInvalidatesTheEmbedding) {
    auto engine = makeEngine();
    // The model is loaded before the gated answer is installed; with the gate in place this call
    // would block the test thread until the gate timed out.
    ASSERT_TRUE(loadByGenerating(*engine).has_value());
    Gate gate;
    llm.answer = [&gate](const FakeLlm::Generation&) {
        gate.arrive();
        gate.wait();
        return std::optional<std::string>("PAGE: UNCLEAR\nFEED: NO\nFORMAT: REGULAR");
    };
    // Starts with a value, so the empty result checked after the join can only come from the
    // generation itself.
    Generation answer = "unset";
    std::thread running([&] {
        answer = engine->generateArbiter("s", "u", std::string("img"), 96, 0, std::nullopt, "tab-1", kId);
    });
    // Cancelling before the arrival could stop the generation from starting at all, which is the
    // case of the test above.
    gate.waitForArrival();
    engine->cancelArbiter("another-id"); // not the running one
    EXPECT_EQ(llm.count(llm.cancels), 0);
    // This is the second cancelArbiter call. The first, for an identifier that is not running,
    // left the cancel count at 0, yet the invalidation count expected below is 2, which fits one
    // invalidation per call.
    engine->cancelArbiter(kId);
    EXPECT_EQ(llm.count(llm.cancels), 1);
    // While the generation holds the engine, the embedding is invalidated through the running handle.
    EXPECT_EQ(llm.count(llm.invalidations), 2);
    gate.open();
    running.join();
    // The scripted answer did return text, but FakeLlm::run() looks at the cancel flag afterwards
    // and gives null instead.
    EXPECT_FALSE(answer);
    EXPECT_FALSE(llm.cancelled) << "the engine clears the layer's cancel flag after each generation";
}

TEST_F(EngineTest, PendingInvalidationClearsTheEmbeddingBeforeTheNextGeneration) {
    auto engine = makeEngine();
    engine->invalidateImageComputation(); // nothing loaded: only the pending mark
    EXPECT_EQ(llm.count(llm.clears), 0);
    ASSERT_TRUE(loadByGenerating(*engine).has_value());
    EXPECT_EQ(llm.count(llm.clears), 1);
    engine->invalidateImageComputation(); // idle engine: cleared at once, and again next time
    EXPECT_EQ(llm.count(llm.clears), 2);
    ASSERT_TRUE(loadByGenerating(*engine).has_value());
    EXPECT_EQ(llm.count(llm.clears), 3);
    // The generation before this one used up the pending mark, so nothing is cleared here and the
    // count stays at 3.
    ASSERT_TRUE(loadByGenerating(*engine).has_value());
    EXPECT_EQ(llm.count(llm.clears), 3);
}

TEST_F(EngineTest, ImageKeyNeedsAnIdentityAndImageBytes) {
    auto engine = makeEngine();
    const std::string image = "\x89PNG image bytes";
    // The four calls differ in what the key depends on: identity and image, image alone, identity
    // with empty image data, and generate(), which takes no identity.
    ASSERT_TRUE(engine->generateArbiter("sys", "usr", image, 96, 0, "root ::= \"x\"", "chrome:tab-7", kId));
    ASSERT_TRUE(engine->generateArbiter("sys", "usr", image, 96, 0, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(engine->generateArbiter("sys", "usr", std::string(), 96, 0, std::nullopt, "chrome:tab-7", kId));
    ASSERT_TRUE(engine->generate("sys", "usr", image, 64, 0.5f));
    const auto calls = llm.generationCalls();
    ASSERT_EQ(calls.size(), 4u);

    // Both parts carry their length: "chrome:tab-7" has 12 characters and the image 16 bytes, so
    // the hashed text is "12:chrome:tab-7:16:" and then the bytes. The lengths keep a different
    // split between identity and image from giving the same text.
    const std::string expectedKey =
        platform::crypto::sha256Hex("12:chrome:tab-7:" + std::to_string(image.size()) + ":" + image);
    EXPECT_TRUE(calls[0].browser);
    EXPECT_EQ(calls[0].key, expectedKey);
    EXPECT_EQ(LlamaEngine::imageKey("chrome:tab-7", image), expectedKey);
    EXPECT_EQ(calls[0].grammar, "root ::= \"x\"");
    EXPECT_FALSE(calls[0].rootGiven);
    EXPECT_EQ(calls[0].imageLength, image.size());
    EXPECT_EQ(calls[0].maxTokens, 96);

    EXPECT_TRUE(calls[1].browser);
    EXPECT_EQ(calls[1].key, std::nullopt);
    EXPECT_FALSE(calls[2].browser) << "empty image data takes the text path";
    EXPECT_TRUE(calls[3].browser);
    EXPECT_EQ(calls[3].key, std::nullopt);
    EXPECT_EQ(calls[3].grammar, std::nullopt);
    EXPECT_FLOAT_EQ(calls[3].temperature, 0.5f);
}

TEST_F(EngineTest, ActivityMirrorsRecordTheLastGeneration) {
    auto engine = makeEngine();
    Gate gate;
    llm.answer = [&](const FakeLlm::Generation&) {
        // The clock moves before the arrival is signalled, so the snapshot taken after
        // waitForArrival() sees the 250 ms. Nothing moves it later, so the finished generation
        // reports the same 250.
        clock->advance(std::chrono::milliseconds(250));
        gate.arrive();
        gate.wait();
        return std::optional<std::string>("fine");
    };
    std::thread running([&] { engine->generate("s", "u", std::nullopt, 8); });
    gate.waitForArrival();
    auto activity = engine->activitySnapshot();
    EXPECT_EQ(activity["active"], true);
    EXPECT_EQ(activity["op"], "vision");
    EXPECT_EQ(activity["op_model"], "Qwen3-VL-4B Q4");
    EXPECT_NEAR(activity["op_elapsed_ms"].get<double>(), 250.0, 0.01);
    EXPECT_EQ(activity["vision_ready"], true);
    gate.open();
    running.join();
    activity = engine->activitySnapshot();
    EXPECT_EQ(activity["active"], false);
    EXPECT_EQ(activity["op"], "");
    EXPECT_DOUBLE_EQ(activity["op_elapsed_ms"].get<double>(), 0.0);
    EXPECT_EQ(activity["last_op"], "vision");
    EXPECT_EQ(activity["last_op_model"], "Qwen3-VL-4B Q4");
    EXPECT_NEAR(activity["last_op_ms"].get<double>(), 250.0, 0.01);
}

} // namespace
} // namespace quenlith::model::testing
