#include <gtest/gtest.h>

#include <atomic>
#include <regex>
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
using testing::taken;

// A grammar that never lets the answer end: only the token budget, the context or a cancel stops it.
constexpr const char* kEndless = "root ::= \"a\" root";

class LlmGeneration : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = loadFixture(4096);
        ASSERT_NE(handle_, nullptr);
    }
    ScopedEnv budget_{"QUENLITH_IMG_TOKENS", "64"};
    testing::Handle handle_;
    const std::string screenshot_ = quenlith::testing::fixtureImage(320, 240, 3);
};

TEST_F(LlmGeneration, GrammarBoundAnswersStayInTheGrammarAndRepeat) {
    const std::regex page("PAGE: (UNCLEAR|GATEWAY|FOCUSED|DISTRACTING)\nFEED: (YES|NO)\nFORMAT: (REGULAR|SHORT_FORM)");
    const auto vision = generateVision(handle_.get(), "Judge pages.", screenshot_, nullptr, 96, kPageGrammar);
    ASSERT_TRUE(vision.has_value());
    EXPECT_TRUE(std::regex_match(*vision, page)) << *vision;
    const auto text = generateText(handle_.get(), "Judge pages.", "What is this page?", 96, kPageGrammar);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(std::regex_match(*text, page)) << *text;
    EXPECT_EQ(generateVision(handle_.get(), "Judge pages.", screenshot_, nullptr, 96, kPageGrammar), vision);
}

TEST_F(LlmGeneration, GrammarThatDoesNotParseFailsTheGeneration) {
    DiagnosticCapture diagnostics;
    EXPECT_EQ(generateText(handle_.get(), "s", "u", 8, "root ::= (unclosed"), std::nullopt);
    EXPECT_TRUE(diagnostics.contains("[llm_shim] grammar parse failed\n"));
    EXPECT_TRUE(generateText(handle_.get(), "s", "u", 8).has_value());
}

TEST_F(LlmGeneration, TokenBudgetReturnsExactlyThosePieces) {
    // One byte per token in the fixture's vocabulary.
    EXPECT_EQ(generateText(handle_.get(), "s", "u", 4, "root ::= \"abcdefghij\""), "abcd");
    EXPECT_EQ(generateText(handle_.get(), "s", "u", 10, "root ::= \"abcdefghij\""), "abcdefghij");
    EXPECT_EQ(generateText(handle_.get(), "s", "u", 50, "root ::= \"abcdefghij\""), "abcdefghij");
}

// An answer that must end at once is an empty text, not a failure.
TEST_F(LlmGeneration, EmptyAnswersAreTexts) {
    EXPECT_EQ(generateText(handle_.get(), "s", "u", 8, "root ::= \"\""), "");
    EXPECT_EQ(generateText(handle_.get(), "s", "u", 0), "");
    // The vision path refuses a budget of 0 before it evaluates anything.
    DiagnosticCapture diagnostics;
    EXPECT_EQ(generateVision(handle_.get(), "s", screenshot_, nullptr, 0), std::nullopt);
    EXPECT_EQ(llm_handle_state(handle_.get()).imageEncoderRuns, 0u);
    EXPECT_TRUE(diagnostics.contains("[llm_shim] vision eval_chunks failed: -1\n"));
}

// A prompt that does not fit the context (or one batch, here as large) is never handed to the library,
// whose decode asserts on it and ends the process: the generation fails, the handle says why, and the
// next generation runs as before.
TEST_F(LlmGeneration, APromptBeyondTheContextIsRefusedBeforeDecoding) {
    auto small = loadFixture(256);
    ASSERT_NE(small, nullptr);
    DiagnosticCapture diagnostics;
    // One token per byte in the fixture's vocabulary.
    for (const std::size_t length : {std::size_t{300}, std::size_t{120} * 1024}) {
        SCOPED_TRACE(length);
        const std::string user(length, 'a');
        EXPECT_EQ(generateText(small.get(), "s", user.c_str(), 8), std::nullopt);
        EXPECT_TRUE(llm_prompt_too_long(small.get()));
    }
    EXPECT_TRUE(diagnostics.contains("[llm_shim] prompt exceeds the context: tokens="));
    EXPECT_EQ(generateText(small.get(), "s", "u", 5, kEndless), "aaaaa");
    EXPECT_FALSE(llm_prompt_too_long(small.get()));
    // A screenshot with more text than the context holds fails the same way.
    const std::string user(4000, 'a');
    EXPECT_EQ(taken(llm_generate_browser(small.get(), "s", user.c_str(),
                                         reinterpret_cast<const std::uint8_t*>(screenshot_.data()), screenshot_.size(), 8,
                                         nullptr, nullptr, 0.0f, nullptr)),
              std::nullopt);
    EXPECT_TRUE(llm_prompt_too_long(small.get()));
}

TEST_F(LlmGeneration, ImagesNeedAProjectorAndAnEmptyImageTakesTheTextPath) {
    auto textOnly = loadFixture(4096, false);
    ASSERT_NE(textOnly, nullptr);
    DiagnosticCapture diagnostics;
    EXPECT_EQ(generateVision(textOnly.get(), "s", screenshot_, nullptr), std::nullopt);
    EXPECT_TRUE(diagnostics.contains("[llm_shim] image supplied but vision unavailable\n"));
    diagnostics.clear();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(screenshot_.data());
    EXPECT_TRUE(taken(llm_generate(textOnly.get(), "s", "u", bytes, 0, 8, nullptr, nullptr, 0.0f)).has_value());
    EXPECT_TRUE(diagnostics.contains("[llm_shim] text prefill:"));
}

TEST_F(LlmGeneration, UndecodableImageFails) {
    DiagnosticCapture diagnostics;
    EXPECT_EQ(generateVision(handle_.get(), "s", "not an image", nullptr), std::nullopt);
    EXPECT_TRUE(diagnostics.contains("[llm_shim] failed to decode image\n"));
}

// Chunks, the answer budget and the start position must fit the context before anything is
// evaluated: no image is encoded for a request that could not finish.
TEST_F(LlmGeneration, VisionPromptThatCannotFitFailsBeforeEvaluating) {
    auto small = loadFixture(256);
    ASSERT_NE(small, nullptr);
    DiagnosticCapture diagnostics;
    EXPECT_EQ(generateVision(small.get(), "", screenshot_, nullptr, 200), std::nullopt);
    EXPECT_TRUE(diagnostics.contains("[llm_shim] eval_chunks failed: -1\n"));
    EXPECT_FALSE(diagnostics.contains("prefill"));
    EXPECT_EQ(llm_handle_state(small.get()).imageEncoderRuns, 0u);
    EXPECT_TRUE(generateVision(small.get(), "", screenshot_, nullptr, 16).has_value());
}

// An empty system text has no prefix to keep: the vision prompt goes the uncached way and answers.
TEST_F(LlmGeneration, EmptySystemTextTakesTheUncachedVisionPath) {
    DiagnosticCapture diagnostics;
    const auto answer = generateVision(handle_.get(), "", screenshot_, nullptr, 96, kPageGrammar);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(diagnostics.contains("[llm_shim] vision prefill (uncached): total="));
    EXPECT_FALSE(llm_handle_state(handle_.get()).prefixValid);
}

// An answer running past the context is no answer (the text so far would look complete), and the
// handle goes on working.
TEST_F(LlmGeneration, AnswerRunningPastTheContextIsNull) {
    auto small = loadFixture(256);
    ASSERT_NE(small, nullptr);
    DiagnosticCapture diagnostics;
    EXPECT_EQ(generateText(small.get(), "s", "u", 1000, kEndless), std::nullopt);
    EXPECT_TRUE(diagnostics.contains("[llm_shim] answer exceeds the context (n_ctx=256)\n"));
    EXPECT_EQ(generateText(small.get(), "s", "u", 5, kEndless), "aaaaa");
}

TEST_F(LlmGeneration, CancelFromAnotherThreadDuringALongAnswerGivesNull) {
    std::atomic<bool> prefilled{false};
    DiagnosticCapture diagnostics([&prefilled](std::string_view line) {
        if (line.find("text prefill") != std::string_view::npos) {
            prefilled = true;
        }
    });
    std::thread canceller([&] {
        while (!prefilled) {
            std::this_thread::yield();
        }
        llm_cancel(handle_.get());
    });
    const auto answer = generateText(handle_.get(), "s", "u", 3500, kEndless);
    canceller.join();
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_TRUE(llm_is_cancelled(handle_.get()));
    // A cancelled handle refuses until the flag is cleared, then answers again.
    EXPECT_EQ(generateText(handle_.get(), "s", "u", 3), std::nullopt);
    llm_reset_cancel(handle_.get());
    EXPECT_EQ(generateText(handle_.get(), "s", "u", 3, kEndless), "aaa");
}

TEST_F(LlmGeneration, CancelledVisionGenerationDropsTheKeptEmbedding) {
    const std::string key(64, 'c');
    ASSERT_TRUE(generateVision(handle_.get(), "Judge.", screenshot_, key.c_str()).has_value());
    ASSERT_EQ(llm_handle_state(handle_.get()).imageKey, key);
    llm_cancel(handle_.get());
    EXPECT_EQ(generateVision(handle_.get(), "Judge.", screenshot_, key.c_str()), std::nullopt);
    EXPECT_EQ(llm_handle_state(handle_.get()).imageKey, "");
    llm_reset_cancel(handle_.get());
}

TEST(LlmNullHandle, EveryCallToleratesIt) {
    EXPECT_EQ(taken(llm_generate(nullptr, "s", "u", nullptr, 0, 8, nullptr, nullptr, 0.0f)), std::nullopt);
    llm_cancel(nullptr);
    llm_reset_cancel(nullptr);
    llm_invalidate_image_computation(nullptr);
    llm_clear_image_computation(nullptr);
    EXPECT_FALSE(llm_is_cancelled(nullptr));
}

} // namespace
} // namespace quenlith::model::llama
