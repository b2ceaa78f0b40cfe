// The ChatML text path, keeping the key-value memory of a repeated system prefix.
#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "model/llama/llm_handle.hpp"

namespace quenlith::model::llama {

// Answers a text-only prompt while sparing repeated work on an unchanged system text. The prompt
// is tokenised, and the tokens up to the start of the user text form the prefix. If the handle's
// stored prefix equals it, the context memory is cut back to that point and only the rest is
// decoded; otherwise memory is cleared, everything is decoded and the prefix is recorded. The
// stored tokens, mode and valid flag must always describe what sequence 0 really holds.
std::string systemBlock(std::string_view system) {
    if (system.empty()) {
        return {};
    }
    return fmt::format("<|im_start|>system\n{}<|im_end|>\n", system);
}

bool reusePrefix(LlmHandle& h, int mode, const std::vector<llama_token>& tokens, std::size_t count) {
    // Only an exact match of the full length counts; a partly shared prefix is not used.
    if (count == 0 || !h.prefix_valid || h.prefix_mode != mode || h.prefix_tokens.size() != count ||
        tokens.size() < count || !std::equal(h.prefix_tokens.begin(), h.prefix_tokens.end(), tokens.begin())) {
        return false;
    }
    llama_memory_t memory = llama_get_memory(h.ctx);
    // Removes the earlier user text and answer: with a prefix of 50 and 300 cells in use,
    // positions 50 to 299 go. The second test makes sure the start of the prefix is still in
    // memory.
    return llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(count), -1) &&
           llama_memory_seq_pos_min(memory, 0) == 0;
}

void storePrefix(LlmHandle& h, int mode, const std::vector<llama_token>& tokens, std::size_t count) {
    try {
        h.prefix_tokens.assign(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(count));
    } catch (const std::bad_alloc&) {
        // An empty list can match no later request, since reusePrefix refuses a count of 0.
        h.prefix_tokens.clear();
        return;
    }
    h.prefix_valid = true;
    h.prefix_mode = mode;
}

int decodeTokens(LlmHandle& h, const std::vector<llama_token>& tokens, std::size_t start, std::size_t count,
                 bool logitsForLast) {
    // With n_ctx 4096, 4095 tokens pass and 4096 are refused. The batch limit covers only the part
    // still to be decoded.
    if (count >= llama_n_ctx(h.ctx) || count - start > h.n_batch) {
        shimLog(fmt::format("[llm_shim] prompt exceeds the context: tokens={} n_ctx={} n_batch={}\n", count,
                            llama_n_ctx(h.ctx), h.n_batch));
        h.prompt_too_long = true;
        return kPromptTooLong;
    }
    const auto n = static_cast<std::int32_t>(count - start);
    llama_batch batch = llama_batch_init(n, 0, 1);
    for (std::int32_t i = 0; i < n; ++i) {
        const std::size_t index = start + static_cast<std::size_t>(i);
        batch.token[i] = tokens[index];
        // Positions count from the start of the whole prompt, so a warm suffix continues right
        // behind the kept cells.
        batch.pos[i] = static_cast<llama_pos>(index);
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i] = logitsForLast && i == n - 1 ? 1 : 0;
    }
    batch.n_tokens = n;
    const int status = llama_decode(h.ctx, batch);
    llama_batch_free(batch);
    return status;
}

bool generateText(LlmHandle& h, std::string_view system, std::string_view user, std::int32_t maxTokens,
                  const char* grammar, const char* grammarRoot, float temperature, std::string& answer) {
    const std::string block = systemBlock(system);
    const std::string prompt =
        fmt::format("{}<|im_start|>user\n{}<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n", block, user);
    // Ends just before the user text, the first part that changes between requests with the same
    // system text.
    const std::string prefix = block + "<|im_start|>user\n";

    std::vector<llama_token> tokens;
    int sizing = 0;
    if (!tokenize(h.vocab, prompt, tokens, sizing)) {
        shimLog("[llm_shim] tokenize sizing failed\n");
        return false;
    }
    std::vector<llama_token> prefixTokens;
    std::size_t keep = 0;
    // The prefix tokenised alone may split differently at its end than inside the prompt, so the
    // tokens are compared. Being strictly shorter leaves at least one token to decode, which
    // supplies the logits for sampling.
    if (tokenize(h.vocab, prefix, prefixTokens, sizing) && prefixTokens.size() < tokens.size() &&
        std::equal(prefixTokens.begin(), prefixTokens.end(), tokens.begin())) {
        keep = prefixTokens.size();
    }

    const bool warm = reusePrefix(h, kPrefixText, tokens, keep);
    if (!warm) {
        llama_memory_clear(llama_get_memory(h.ctx), true);
        h.prefix_valid = false;
    }
    // With 200 tokens and a prefix of 50, a warm run decodes 150 and a cold run all 200.
    const int status = decodeTokens(h, tokens, warm ? keep : 0, tokens.size(), true);
    if (status != 0) {
        shimLog(fmt::format("[llm_shim] prefill decode failed: {}\n", status));
        // A failed decode may leave memory half filled, so a warm prefix is given up as well.
        h.prefix_valid = false;
        return false;
    }
    shimLog(fmt::format("[llm_shim] text prefill: total={} keep={} warm={} n_ctx={}\n", tokens.size(), keep,
                        warm ? 1 : 0, llama_n_ctx(h.ctx)));
    if (keep > 0 && !warm) {
        storePrefix(h, kPrefixText, tokens, keep);
    }
    // The whole prompt counts as used cells, including those kept from an earlier run.
    return sampleAnswer(h, maxTokens, static_cast<std::uint32_t>(tokens.size()), grammar, grammarRoot, temperature,
                        answer);
}

} // namespace quenlith::model::llama
