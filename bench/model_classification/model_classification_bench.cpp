// classifyScreenshot on the generated model pack against llama.cpp's own multimodal helper path with
// the same prompt, image, grammar and context settings, in the same iteration:
//   "cold_vs_helper": a cold classification (kept prefix and screenshot embedding dropped first)
//                     divided by the helper path (mtmd_tokenize, mtmd_helper_eval_chunks and a plain
//                     grammar sampling loop); the goal is at most 1.1.
//   "warm_speedup":   the cold classification divided by a warm one (same system text, same image key);
//                     the goal is at least 3.
// One thread everywhere, so the numbers compare work rather than scheduling.
#include <benchmark/benchmark.h>

#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "model/assessment/assessment_prompts.hpp"
#include "model/assessment/page_assessment.hpp"
#include "model/wrapper/engine_settings.hpp"
#include "platform/clock/clock.hpp"
#include "platform/dispatch/virtual_dispatcher.hpp"
#include "platform/log/logger.hpp"
#include "support/model_fixtures/model_fixtures.hpp"
#include "bench/support/brief_run.hpp"

namespace {

using namespace quenlith;

constexpr const char* kGoal = "Study linear algebra: eigenvalues and the spectral theorem";
constexpr const char* kIdentity = "chromium:default:tab-12";

// An unset variable is passed on as nullopt, leaving the choice of budget to the model code.
// HelperPath sizes its context and its image tokens from this one number.
std::int32_t imageBudget() {
    const char* value = std::getenv("QUENLITH_IMG_TOKENS");
    return model::imageTokenBudgetFromEnvironment(value != nullptr ? std::optional<std::string_view>(value)
                                                                   : std::nullopt);
}

std::shared_ptr<model::LlamaEngine> makeEngine() {
    model::LlamaEngine::Dependencies deps;
    deps.llm = model::llama::llmRuntimeFunctions();
    deps.modelsDirectory = testing::modelFixtureDirectory().string();
    // Answers the thread setting with 1 whatever the caller's environment says, and passes every
    // other name through to the real environment, so a variable such as QUENLITH_IMG_TOKENS can
    // reach the engine as it reaches the helper.
    deps.environment = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "QUENLITH_LLM_THREADS") {
            return "1";
        }
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    deps.processorCount = 1;
    deps.logSink = std::make_shared<platform::log::CapturingSink>();
    deps.dispatcher = std::make_shared<platform::dispatch::VirtualDispatcher>();
    deps.clock = platform::clock::systemClock();
    return std::make_shared<model::LlamaEngine>(std::move(deps));
}

// llama.cpp's multimodal helper path with the context settings the runtime layer uses.
class HelperPath {
public:
    // Loads the model first, since both the text context and the vision context are made from it.
    // A step that fails leaves a null pointer, which ready() reports.
    HelperPath() {
        llama_model_params modelParams = llama_model_default_params();
        modelParams.n_gpu_layers = 0;
        modelParams.load_mode = LLAMA_LOAD_MODE_MMAP;
        model_ = llama_model_load_from_file(testing::fixtureModelPath().c_str(), modelParams);
        const std::int32_t budget = imageBudget();
        llama_context_params params = llama_context_default_params();
        params.n_ctx = static_cast<std::uint32_t>(model::contextSizeForImageBudget(budget));
        // A logical batch as large as the context lets any prompt that fits the context go in as
        // one batch.
        params.n_batch = params.n_ctx;
        // The physical batch holds as many tokens as the image budget, so the image's embeddings
        // can be decoded in one piece: with a budget of 256, 256 image tokens fill exactly one.
        params.n_ubatch = static_cast<std::uint32_t>(budget);
        // Sampling reads the logits of the last position only, so one output is enough.
        params.n_outputs_max = 1;
        params.n_threads = 1;
        params.n_threads_batch = 1;
        params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
        ctx_ = llama_init_from_model(model_, params);
        mtmd_context_params vision = mtmd_context_params_default();
        vision.use_gpu = false;
        vision.print_timings = false;
        vision.warmup = false;
        vision.n_threads = 1;
        // An equal minimum and maximum pin the image to the budget, so its size in pixels does not
        // decide how much vision work is done.
        vision.image_min_tokens = budget;
        vision.image_max_tokens = budget;
        mtmd_ = mtmd_init_from_file(testing::fixtureProjectorPath().c_str(), model_, vision);
    }
    ~HelperPath() {
        // The model goes last because the two contexts refer to it.
        mtmd_free(mtmd_);
        llama_free(ctx_);
        llama_model_free(model_);
    }
    bool ready() const { return model_ != nullptr && ctx_ != nullptr && mtmd_ != nullptr; }

    // What the engine does between iterations to drop its kept prefix: a short text decode.
    void textDecode(const std::string& text) {
        const llama_vocab* vocab = llama_model_get_vocab(model_);
        // A token normally covers at least one byte of text, so the text's length plus a few
        // places for added special tokens is room enough. Were it too small, llama_tokenize would
        // return a negative number and the decode below would be skipped.
        std::vector<llama_token> tokens(text.size() + 8);
        const int n = llama_tokenize(vocab, text.c_str(), static_cast<int32_t>(text.size()), tokens.data(),
                                     static_cast<int32_t>(tokens.size()), true, true);
        // Clearing first makes the text start at position 0 and replace what the last
        // classification left in the context.
        llama_memory_clear(llama_get_memory(ctx_), true);
        if (n > 0) {
            llama_decode(ctx_, llama_batch_get_one(tokens.data(), n));
        }
    }

    // Runs one whole classification from nothing: decode the image, build the chat prompt,
    // tokenize, evaluate, then sample under the grammar. If tokenizing or evaluating fails, the
    // answer stays empty.
    std::string classify(const std::string& image, const std::string& system, const std::string& user,
                         const std::string& grammar) {
        mtmd_helper_bitmap_wrapper decoded = mtmd_helper_bitmap_init_from_buf(
            mtmd_, reinterpret_cast<const unsigned char*>(image.data()), image.size(), false,
            mtmd_helper_init_opt_default());
        // The marker stands where the image goes; mtmd_tokenize puts the image's chunk in its
        // place and expects exactly one bitmap for each marker.
        const std::string prompt = "<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n" +
                                   mtmd_default_marker() + "\n" + user + "<|im_end|>\n<|im_start|>assistant\n";
        mtmd_input_chunks* chunks = mtmd_input_chunks_init();
        // Points into `prompt`, which must therefore outlive the tokenizing. The two flags add the
        // model's special tokens and let markers such as <|im_start|> be read as single tokens
        // instead of plain text.
        const mtmd_input_text text{prompt.c_str(), prompt.size(), true, true};
        const mtmd_bitmap* bitmaps[1] = {decoded.bitmap};
        std::string answer;
        if (mtmd_tokenize(mtmd_, chunks, &text, bitmaps, 1) == 0) {
            // Nothing is kept from an earlier call, so the helper's time is always that of a cold
            // run.
            llama_memory_clear(llama_get_memory(ctx_), true);
            llama_pos past = 0;
            // Evaluates all chunks from position 0 in sequence 0. The `true` asks for logits at
            // the last token, which the first sampling step needs.
            if (mtmd_helper_eval_chunks(mtmd_, ctx_, chunks, 0, 0, static_cast<int32_t>(llama_n_batch(ctx_)), true,
                                        &past) == 0) {
                const llama_vocab* vocab = llama_model_get_vocab(model_);
                llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
                // The order matters: the grammar first rules out tokens that cannot follow, then
                // the greedy sampler takes the likeliest of those left. The chain owns both
                // samplers and frees them with itself.
                llama_sampler_chain_add(chain, llama_sampler_init_grammar(vocab, grammar.c_str(), "root"));
                llama_sampler_chain_add(chain, llama_sampler_init_greedy());
                for (int i = 0; i < model::QuenlithConfig::browserAssessmentMaxTokens; ++i) {
                    // Index -1 means the last output. The call also accepts the chosen token,
                    // which moves the grammar on, so it must not be accepted a second time.
                    llama_token token = llama_sampler_sample(chain, ctx_, -1);
                    if (llama_vocab_is_eog(vocab, token)) {
                        break;
                    }
                    char piece[512];
                    const int n = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
                    if (n > 0) {
                        answer.append(piece, static_cast<std::size_t>(n));
                    }
                    // Feeds the chosen token back to get the logits for the next round; its
                    // position follows on from what the context already holds.
                    if (llama_decode(ctx_, llama_batch_get_one(&token, 1)) != 0) {
                        break;
                    }
                }
                llama_sampler_free(chain);
            }
        }
        // Outside both conditions, so chunks and bitmap are released whether or not the steps
        // above succeeded.
        mtmd_input_chunks_free(chunks);
        mtmd_bitmap_free(decoded.bitmap);
        return answer;
    }

private:
    llama_model* model_ = nullptr;
    llama_context* ctx_ = nullptr;
    mtmd_context* mtmd_ = nullptr;
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each iteration times a cold classification, a warm one and the helper path with its own clock
// readings. The benchmark's reported time spans all three together, so the counters are the
// figures to compare.
void ClassifyScreenshotColdWarmVsHelper(benchmark::State& state) {
    const std::string image = testing::fixtureImage(1280, 800, 7);
    auto engine = makeEngine();
    // Loads the model (and silences llama.cpp's logging) before anything is timed.
    auto first = model::classifyScreenshot(image, kGoal, std::nullopt, kIdentity, std::nullopt, *engine);
    if (first.dictionary["status"] != "success") {
        state.SkipWithError("the fixtures did not classify");
        return;
    }
    HelperPath helper;
    if (!helper.ready()) {
        state.SkipWithError("the helper path could not load the fixtures");
        return;
    }
    // Taken from the model code itself, so the helper gets the engine's prompt and grammar and
    // follows changes to them. They are built once, outside the timed part.
    const std::string system(model::QuenlithConfig::classifySystemPrompt);
    const std::string user = model::browserAssessmentPrompt(std::nullopt, kGoal);
    const std::string grammar = model::browserAssessmentGrammar(std::nullopt);

    double cold = 0;
    double warm = 0;
    double baseline = 0;
    bool helperFirst = false;
    for (auto _ : state) {
        // Drop the kept system prefix (a text generation takes its place) and the embedding; the
        // helper's context goes through the same short text decode.
        state.PauseTiming();
        // Must come before the cold run in every iteration: without it and the clearing below,
        // that run could reuse what the previous iteration's warm run left behind.
        engine->generate("", "-", std::nullopt, 1);
        model::clearClassificationSessionCaches(*engine);
        helper.textDecode("<|im_start|>user\n-<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
        state.ResumeTiming();

        // Whichever runs first after the pause pays for caches the pause disturbed: alternate.
        double helperSeconds = 0;
        auto runHelper = [&] {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(helper.classify(image, system, user, grammar));
            helperSeconds = seconds(std::chrono::steady_clock::now() - start);
        };
        if (helperFirst) {
            runHelper();
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto coldResult = model::classifyScreenshot(image, kGoal, std::nullopt, kIdentity, std::nullopt, *engine);
        const auto t1 = std::chrono::steady_clock::now();
        // Directly after the cold run and with the same arguments, so that it can reuse what that
        // run kept. The helper is never run between the two.
        auto warmResult = model::classifyScreenshot(image, kGoal, std::nullopt, kIdentity, std::nullopt, *engine);
        const auto t2 = std::chrono::steady_clock::now();
        if (!helperFirst) {
            runHelper();
        }
        // The order goes cold, warm, helper in the first iteration and helper, cold, warm in the
        // second, and so on in turn.
        helperFirst = !helperFirst;
        // Checked after the clock readings and before the sums, so the check is not timed and a
        // failed run never enters the totals.
        if (coldResult.dictionary["status"] != "success" || warmResult.dictionary["status"] != "success") {
            state.SkipWithError("a classification failed");
            return;
        }
        cold += seconds(t1 - t0);
        warm += seconds(t2 - t1);
        baseline += helperSeconds;
    }
    // A ratio of sums, so longer iterations weigh more: cold runs of 2 s and 4 s against helper
    // runs of 2 s and 3 s give 6 / 5 = 1.2.
    state.counters["cold_vs_helper"] = cold / baseline;
    state.counters["warm_speedup"] = cold / warm;
    state.counters["cold_ms"] = cold * 1000.0 / static_cast<double>(state.iterations());
    state.counters["warm_ms"] = warm * 1000.0 / static_cast<double>(state.iterations());
    state.counters["helper_ms"] = baseline * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(ClassifyScreenshotColdWarmVsHelper)->Unit(benchmark::kMillisecond)->Apply(quenlith::bench::iterations<10>);

} // namespace
