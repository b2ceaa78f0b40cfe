// The sampler chain, token selection with the greedy-under-grammar fast path, and the answer loop.
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "model/llama/llm_handle.hpp"

namespace quenlith::model::llama {
namespace {

// Produces the answer text once the prompt is decoded and the logits of its last token are ready.
// A sampler chain is built for each answer, with the grammar, if there is one, in front of either
// greedy choice or random sampling. The loop then picks a token, appends its text and decodes it
// to get the logits for the next pick. The greedy shortcut relies on the grammar's place at index
// 0 and on the chain's length, so the order of building matters.
struct ChainDeleter {
    void operator()(llama_sampler* chain) const { llama_sampler_free(chain); }
};
using Chain = std::unique_ptr<llama_sampler, ChainDeleter>;

// Bytes reserved up front, not a limit: longer answers grow the string.
constexpr std::size_t kFirstAnswerCapacity = 4096;

Chain buildSampler(const LlmHandle& h, const char* grammar, const char* grammarRoot, float temperature) {
    Chain chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (grammar != nullptr && *grammar != '\0') {
        const char* root = grammarRoot != nullptr && *grammarRoot != '\0' ? grammarRoot : "root";
        llama_sampler* parsed = llama_sampler_init_grammar(h.vocab, grammar, root);
        if (parsed == nullptr) {
            shimLog("[llm_shim] grammar parse failed\n");
            return nullptr;
        }
        // The chain owns what is added to it, so freeing the chain frees the grammar too. Being
        // first, the grammar restricts what the later samplers may choose from.
        llama_sampler_chain_add(chain.get(), parsed);
    }
    if (temperature <= 0.0f) {
        llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    } else {
        // Each step narrows the last: the 64 best tokens, then the smallest group reaching 0.95
        // probability (at least one), then temperature, then the draw.
        llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(64));
        llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(0.95f, 1));
        llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(temperature));
        // The library takes this seed value as a request for a random one, so equal prompts can
        // give different answers.
        llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
    }
    return chain;
}

// Greedy decoding under a grammar checks only the best token against the grammar, and samples the
// whole vocabulary only when the grammar refuses it.
llama_token sampleToken(const LlmHandle& h, llama_sampler* chain, float temperature) {
    // Length 2 at this temperature can only be grammar plus greedy; without a grammar the chain
    // has length 1.
    if (temperature <= 0.0f && llama_sampler_chain_n(chain) == 2) {
        const float* logits = llama_get_logits_ith(h.ctx, -1);
        const std::int32_t vocabulary = llama_vocab_n_tokens(h.vocab);
        bool usable = logits != nullptr && vocabulary > 0;
        llama_token best = 0;
        for (std::int32_t i = 0; usable && i < vocabulary; ++i) {
            // Comparisons with NaN are false and would distort the search, so one NaN sends the
            // choice to the full sampler.
            if (std::isnan(logits[i])) {
                usable = false;
            } else if (logits[i] > logits[best]) {
                best = i;
            }
        }
        // A best logit of minus infinity could not be told from a refusal by the grammar, which is
        // marked with that same value.
        if (usable && std::isfinite(logits[best])) {
            llama_token_data candidate{best, logits[best], 0.0f};
            llama_token_data_array single{&candidate, 1, -1, false};
            llama_sampler_apply(llama_sampler_chain_get(chain, 0), &single);
            if (candidate.logit != -std::numeric_limits<float>::infinity()) {
                // The grammar must advance past the chosen token. llama_sampler_sample accepts by
                // itself, so only this shortcut needs the call.
                llama_sampler_accept(chain, best);
                return best;
            }
        }
    }
    // A refused candidate was never accepted, so the grammar state is unchanged here.
    return llama_sampler_sample(chain, h.ctx, -1);
}

} // namespace

bool sampleAnswer(LlmHandle& h, std::int32_t maxTokens, std::uint32_t usedCells, const char* grammar,
                  const char* grammarRoot, float temperature, std::string& answer) {
    Chain chain = buildSampler(h, grammar, grammarRoot, temperature);
    if (!chain) {
        return false;
    }
    answer.clear();
    answer.reserve(kFirstAnswerCapacity);
    const std::uint32_t contextSize = llama_n_ctx(h.ctx);
    // With maxTokens of 0 or less the loop is skipped and the answer is empty but successful,
    // unless cancelled.
    for (std::int32_t i = 0; i < maxTokens; ++i) {
        llama_token token = sampleToken(h, chain.get(), temperature);
        if (h.cancel_requested.load(std::memory_order_relaxed) || llama_vocab_is_eog(h.vocab, token)) {
            // Leaves before the token's text is added; the return below tells a cancel from a
            // normal end.
            break;
        }
        char piece[512];
        const int length = llama_token_to_piece(h.vocab, token, piece, sizeof piece, 0, false);
        if (length > 0) {
            answer.append(piece, static_cast<std::size_t>(length));
        }
        // An answer that runs past the context, or whose token cannot be decoded, is no answer: the
        // text so far would look complete.
        if (usedCells >= contextSize) {
            shimLog(fmt::format("[llm_shim] answer exceeds the context (n_ctx={})\n", contextSize));
            return false;
        }
        const int status = llama_decode(h.ctx, llama_batch_get_one(&token, 1));
        if (status != 0) {
            // A cancel aborts the decode through the callback and also gives a nonzero status,
            // which is not worth logging as a failure.
            if (!h.cancel_requested.load(std::memory_order_relaxed)) {
                shimLog(fmt::format("[llm_shim] answer decode failed: {}\n", status));
            }
            return false;
        }
        // With n_ctx 4096 and a 4095-token prompt, the first token takes the last cell; a second
        // one fails unless it ends the answer.
        ++usedCells;
    }
    return !h.cancel_requested.load(std::memory_order_relaxed);
}

} // namespace quenlith::model::llama
