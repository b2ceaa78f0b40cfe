#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime_test_support.hpp"

namespace quenlith::model::llama {
namespace {

using testing::DiagnosticCapture;
using testing::generateText;
using testing::generateVision;
using testing::kPageGrammar;
using testing::loadFixture;
using testing::ScopedEnv;

// A small image budget keeps the vision runs short; screenshots larger than the budget are scaled
// down to at most that many image tokens, which is what lets their embedding be kept.
class LlmReuse : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = loadFixture(4096);
        ASSERT_NE(handle_, nullptr);
        ASSERT_TRUE(llm_has_vision(handle_.get()));
    }
    std::uint64_t encoderRuns() const { return llm_handle_state(handle_.get()).imageEncoderRuns; }

    ScopedEnv budget_{"QUENLITH_IMG_TOKENS", "64"};
    testing::Handle handle_;
    const std::string screenshot_ = quenlith::testing::fixtureImage(320, 240);
    const std::string key_ = std::string(64, 'k');
};

// Both vision paths: the one keeping the system prefix and the one for an empty system text.
TEST_F(LlmReuse, SameKeyTwiceEncodesTheScreenshotOnce) {
    std::uint64_t runs = 0;
    for (const char* system : {"Judge pages.", ""}) {
        SCOPED_TRACE(system);
        llm_clear_image_computation(handle_.get());
        const auto first = generateVision(handle_.get(), system, screenshot_, key_.c_str(), 64, kPageGrammar);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(llm_handle_state(handle_.get()).imageKey, key_);
        const auto second = generateVision(handle_.get(), system, screenshot_, key_.c_str(), 64, kPageGrammar);
        EXPECT_EQ(encoderRuns(), ++runs);
        // The reused embedding gives the same answer as the encoded one.
        EXPECT_EQ(second, first);
    }
}

// A generation that found the embedding kept reads the screenshot for its size only; an invalidation
// landing while it runs makes it encode the pixels after all. Wherever the invalidation lands (before,
// during or after the generation), the answer is the one the encoded screenshot gives.
TEST_F(LlmReuse, InvalidationWhileAGenerationRunsKeepsTheAnswer) {
    // A large screenshot: decoding it takes most of a warm generation's time before its chunk is
    // evaluated, so many of the invalidations below land in between.
    const std::string screenshot = quenlith::testing::fixtureImage(1280, 800, 5);
    const auto reference = generateVision(handle_.get(), "Judge pages.", screenshot, key_.c_str(), 64, kPageGrammar);
    ASSERT_TRUE(reference.has_value());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(generateVision(handle_.get(), "Judge pages.", screenshot, key_.c_str(), 64, kPageGrammar), reference);
    const auto warmDuration = std::chrono::steady_clock::now() - started;
    constexpr int kSteps = 16;
    for (int step = 0; step < kSteps; ++step) {
        ASSERT_EQ(generateVision(handle_.get(), "Judge pages.", screenshot, key_.c_str(), 64, kPageGrammar), reference);
        ASSERT_EQ(llm_handle_state(handle_.get()).imageKey, key_);
        std::thread invalidator([this, delay = warmDuration * step / kSteps] {
            std::this_thread::sleep_for(delay);
            llm_invalidate_image_computation(handle_.get());
        });
        const auto answer = generateVision(handle_.get(), "Judge pages.", screenshot, key_.c_str(), 64, kPageGrammar);
        invalidator.join();
        EXPECT_EQ(answer, reference) << "invalidated after " << step << "/" << kSteps << " of a warm generation";
    }
}

TEST_F(LlmReuse, InvalidationBetweenGenerationsEncodesAgain) {
    ASSERT_TRUE(generateVision(handle_.get(), "Judge pages.", screenshot_, key_.c_str()).has_value());
    llm_invalidate_image_computation(handle_.get());
    ASSERT_TRUE(generateVision(handle_.get(), "Judge pages.", screenshot_, key_.c_str()).has_value());
    EXPECT_EQ(encoderRuns(), 2u);
    // A cleared computation is gone at once.
    llm_clear_image_computation(handle_.get());
    EXPECT_EQ(llm_handle_state(handle_.get()).imageKey, "");
    ASSERT_TRUE(generateVision(handle_.get(), "Judge pages.", screenshot_, key_.c_str()).has_value());
    EXPECT_EQ(encoderRuns(), 3u);
}

TEST_F(LlmReuse, KeysThatAreNotSixtyFourCharactersNeverKeepTheEmbedding) {
    const std::string shortKey(63, 'k');
    const std::string longKey(65, 'k');
    const char* keys[] = {shortKey.c_str(), longKey.c_str(), nullptr};
    std::uint64_t expected = 0;
    for (const char* key : keys) {
        SCOPED_TRACE(key == nullptr ? "no key" : key);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(generateVision(handle_.get(), "Judge pages.", screenshot_, key).has_value());
            EXPECT_EQ(encoderRuns(), ++expected);
            EXPECT_EQ(llm_handle_state(handle_.get()).imageKey, "");
        }
    }
}

TEST_F(LlmReuse, ADifferentKeyReplacesTheKeptEmbedding) {
    const std::string other(64, 'o');
    ASSERT_TRUE(generateVision(handle_.get(), "Judge pages.", screenshot_, key_.c_str()).has_value());
    ASSERT_TRUE(generateVision(handle_.get(), "Judge pages.", screenshot_, other.c_str()).has_value());
    ASSERT_TRUE(generateVision(handle_.get(), "Judge pages.", screenshot_, key_.c_str()).has_value());
    EXPECT_EQ(encoderRuns(), 3u);
    EXPECT_EQ(llm_handle_state(handle_.get()).imageKey, key_);
}

// The prefill lines tell whether the kept system prefix was reused ("warm=1") or the memory cleared.
TEST_F(LlmReuse, RepeatedSystemTextPrefillsWarmAndAPathSwitchPrefillsCold) {
    DiagnosticCapture diagnostics;
    auto lastPrefill = [&diagnostics] {
        std::string last;
        for (const auto& line : diagnostics.lines()) {
            if (line.find("prefill") != std::string::npos) {
                last = line;
            }
        }
        return last;
    };
    ASSERT_TRUE(generateText(handle_.get(), "Same system.", "first").has_value());
    EXPECT_NE(lastPrefill().find("text prefill: total="), std::string::npos);
    EXPECT_NE(lastPrefill().find("warm=0"), std::string::npos);
    ASSERT_TRUE(generateText(handle_.get(), "Same system.", "second question").has_value());
    EXPECT_NE(lastPrefill().find("warm=1"), std::string::npos);
    EXPECT_EQ(llm_handle_state(handle_.get()).prefixMode, 1);

    ASSERT_TRUE(generateVision(handle_.get(), "Same system.", screenshot_, key_.c_str()).has_value());
    EXPECT_NE(lastPrefill().find("vision prefill: sys="), std::string::npos);
    EXPECT_NE(lastPrefill().find("warm=0"), std::string::npos);
    ASSERT_TRUE(generateVision(handle_.get(), "Same system.", screenshot_, key_.c_str()).has_value());
    EXPECT_NE(lastPrefill().find("warm=1"), std::string::npos);
    EXPECT_EQ(llm_handle_state(handle_.get()).prefixMode, 2);

    ASSERT_TRUE(generateText(handle_.get(), "Same system.", "third").has_value());
    EXPECT_NE(lastPrefill().find("warm=0"), std::string::npos);
    ASSERT_TRUE(generateVision(handle_.get(), "Another system.", screenshot_, key_.c_str()).has_value());
    EXPECT_NE(lastPrefill().find("warm=0"), std::string::npos);
}

// Reusing the kept prefix must not change the answer: a warm generation answers as a cold one does.
TEST_F(LlmReuse, WarmAndColdPrefillsAnswerAlike) {
    const auto cold = generateText(handle_.get(), "Same system.", "question", 24);
    const auto warm = generateText(handle_.get(), "Same system.", "question", 24);
    ASSERT_TRUE(cold.has_value());
    EXPECT_EQ(warm, cold);
}

} // namespace
} // namespace quenlith::model::llama
