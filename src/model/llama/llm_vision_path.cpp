// The vision path: the prompt with the media marker, the kept system prefix, and chunk evaluation
// that reuses the embedding of a repeated screenshot.
#include <mtmd-helper.h>

#include <limits>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "model/llama/llm_handle.hpp"

namespace quenlith::model::llama {
namespace {

// Embedding bytes plus 64 KiB per image token must stay within 159 MiB for the embedding to be kept.
constexpr std::uint64_t kImageCacheLimit = 166723584;
constexpr std::uint64_t kPerTokenAllowance = 64 * 1024;

struct ChunksDeleter {
    void operator()(mtmd_input_chunks* chunks) const { mtmd_input_chunks_free(chunks); }
};
using Chunks = std::unique_ptr<mtmd_input_chunks, ChunksDeleter>;
struct BitmapDeleter {
    void operator()(mtmd_bitmap* bitmap) const { mtmd_bitmap_free(bitmap); }
};
using Bitmap = std::unique_ptr<mtmd_bitmap, BitmapDeleter>;

bool cancelled(const LlmHandle& h) {
    return h.cancel_requested.load(std::memory_order_relaxed);
}

std::string userPart(std::string_view user) {
    return fmt::format("<|im_start|>user\n{}{}{}<|im_end|>\n<|im_start|>assistant\n", mtmd_default_marker(),
                       user.empty() ? "" : "\n", user);
}

int32_t tokenizeChunks(const LlmHandle& h, const std::string& text, bool addSpecial, const mtmd_bitmap* bitmap,
                       Chunks& chunks) {
    chunks.reset(mtmd_input_chunks_init());
    const mtmd_input_text input{text.c_str(), text.size(), addSpecial, true};
    const mtmd_bitmap* bitmaps[1] = {bitmap};
    return mtmd_tokenize(h.mtmd, chunks.get(), &input, bitmaps, 1);
}

bool imageChunk(const mtmd_input_chunk* chunk) {
    return mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_IMAGE;
}

// The encoded screenshot of a generation whose chunks were tokenised from its size alone.
struct DeferredPixels {
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
};

// True when the kept embedding will stand in for this generation's screenshot: same 64-character
// key, nothing invalidated. The image encoder then never reads the screenshot's pixels.
bool keptEmbeddingServes(const LlmHandle& h) {
    return h.image_chunk != nullptr && !h.image_embedding.empty() && isCacheKey(h.active_image_key) &&
           h.image_key == h.active_image_key && !h.image_invalidated.load(std::memory_order_relaxed);
}

Bitmap decodeBitmap(const LlmHandle& h, const std::uint8_t* image, std::size_t length, bool sizeOnly) {
    mtmd_helper_bitmap_wrapper decoded =
        mtmd_helper_bitmap_init_from_buf(h.mtmd, image, length, sizeOnly, mtmd_helper_init_opt_default());
    if (decoded.video_ctx != nullptr) {
        mtmd_helper_video_free(decoded.video_ctx);
    }
    return Bitmap(decoded.bitmap);
}

// The image chunk with its preprocessed pixels, for an embedding that has to be encoded after all
// (it was invalidated since the generation began): the screenshot alone, tokenised in full.
const mtmd_input_chunk* pixelChunk(const LlmHandle& h, const DeferredPixels& pixels, Chunks& holder) {
    const Bitmap bitmap = decodeBitmap(h, pixels.bytes, pixels.length, false);
    if (!bitmap || tokenizeChunks(h, mtmd_default_marker(), false, bitmap.get(), holder) != 0) {
        return nullptr;
    }
    for (std::size_t i = 0; i < mtmd_input_chunks_size(holder.get()); ++i) {
        if (imageChunk(mtmd_input_chunks_get(holder.get(), i))) {
            return mtmd_input_chunks_get(holder.get(), i);
        }
    }
    return nullptr;
}

// Encodes the image chunk, decodes its embedding at `p` and keeps both under the active key unless
// the embedding was invalidated meanwhile. False on an encoder or decode error. What is kept of the
// chunk is its placeholder copy: the image's layout and positions, which decoding the embedding
// again needs, without the preprocessed pixels, which only the encoder reads (a full copy costs a
// tenth of a cold classification and megabytes of memory for nothing).
bool encodeAndKeep(LlmHandle& h, const mtmd_input_chunk* chunk, std::size_t tokens, std::size_t width, llama_pos p,
                   llama_pos& next) {
    clearImageSlot(h);
    mtmd_input_chunk* copy = mtmd_input_chunk_get_placeholder(chunk);
    std::vector<float> embedding;
    try {
        embedding.resize(tokens * width);
    } catch (const std::bad_alloc&) {
        if (copy != nullptr) {
            mtmd_input_chunk_free(copy);
        }
        copy = nullptr;
    }
    if (copy == nullptr) {
        ++h.image_encoder_runs;
        return mtmd_helper_eval_chunk_single(h.mtmd, h.ctx, chunk, p, 0, static_cast<int32_t>(h.n_batch), false,
                                             &next) == 0;
    }
    ++h.image_encoder_runs;
    if (mtmd_encode_chunk(h.mtmd, chunk) != 0) {
        mtmd_input_chunk_free(copy);
        return false;
    }
    const float* output = mtmd_get_output_embd(h.mtmd);
    if (output == nullptr) {
        mtmd_input_chunk_free(copy);
        return false;
    }
    std::copy(output, output + embedding.size(), embedding.begin());
    if (mtmd_helper_decode_image_chunk(h.mtmd, h.ctx, chunk, embedding.data(), p, 0, static_cast<int32_t>(h.n_batch),
                                       &next, nullptr, nullptr) != 0) {
        mtmd_input_chunk_free(copy);
        return false;
    }
    if (h.image_invalidated.load(std::memory_order_relaxed)) {
        mtmd_input_chunk_free(copy);
        return true;
    }
    h.image_chunk = copy;
    h.image_embedding = std::move(embedding);
    h.image_key.assign(h.active_image_key, kImageKeyLength);
    return true;
}

// Evaluates the chunks from position `p`; the position after them, or -1. Positions come from the
// helpers (with M-RoPE an image takes fewer positions than tokens). With `deferred`, the image chunk
// holds no pixels and any evaluation other than the kept embedding's takes them from there.
llama_pos evalImageChunks(LlmHandle& h, const mtmd_input_chunks* chunks, llama_pos p, std::int32_t maxTokens,
                          const DeferredPixels* deferred) {
    const auto contextSize = static_cast<std::uint64_t>(llama_n_ctx(h.ctx));
    const std::uint64_t total = mtmd_helper_get_n_tokens(chunks);
    if (maxTokens <= 0) {
        return -1;
    }
    if (total > contextSize ||
        total + static_cast<std::uint64_t>(maxTokens) + static_cast<std::uint64_t>(p) > contextSize) {
        h.prompt_too_long = true;
        return -1;
    }
    const std::size_t count = mtmd_input_chunks_size(chunks);
    if (count == 0) {
        clearImageSlot(h);
        return p;
    }
    std::size_t images = 0;
    for (std::size_t i = 0; i < count; ++i) {
        images += imageChunk(mtmd_input_chunks_get(chunks, i)) ? 1 : 0;
    }
    const bool cacheAllowed = images == 1 && isCacheKey(h.active_image_key);
    if (!cacheAllowed) {
        clearImageSlot(h);
    }

    bool ok = true;
    for (std::size_t i = 0; i < count && ok; ++i) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks, i);
        llama_pos next = p;
        Chunks pixelHolder;
        auto withPixels = [&]() -> const mtmd_input_chunk* {
            return deferred == nullptr ? chunk : pixelChunk(h, *deferred, pixelHolder);
        };
        if (imageChunk(chunk) && cacheAllowed) {
            const std::uint64_t m = mtmd_input_chunk_get_n_tokens(chunk);
            const std::int32_t width = llama_model_n_embd_inp(h.model);
            const std::uint64_t w = width > 0 ? static_cast<std::uint64_t>(width) : 0;
            const bool fits = m > 0 && m <= static_cast<std::uint64_t>(h.image_token_budget) && w > 0 &&
                              m <= std::numeric_limits<std::uint64_t>::max() / 4 / w &&
                              m * w * 4 <= kImageCacheLimit && m * w * 4 + m * kPerTokenAllowance <= kImageCacheLimit;
            if (!fits) {
                clearImageSlot(h);
                ++h.image_encoder_runs;
                const mtmd_input_chunk* full = withPixels();
                ok = full != nullptr && mtmd_helper_eval_chunk_single(h.mtmd, h.ctx, full, p, 0,
                                                                      static_cast<int32_t>(h.n_batch), i + 1 == count,
                                                                      &next) == 0;
            } else if (keptEmbeddingServes(h)) {
                ok = mtmd_helper_decode_image_chunk(h.mtmd, h.ctx, h.image_chunk, h.image_embedding.data(), p, 0,
                                                    static_cast<int32_t>(h.n_batch), &next, nullptr, nullptr) == 0;
            } else {
                const mtmd_input_chunk* full = withPixels();
                ok = full != nullptr &&
                     encodeAndKeep(h, full, static_cast<std::size_t>(m), static_cast<std::size_t>(w), p, next);
            }
        } else {
            const mtmd_input_chunk* full = chunk;
            if (imageChunk(chunk)) {
                ++h.image_encoder_runs;
                full = withPixels();
            }
            ok = full != nullptr && mtmd_helper_eval_chunk_single(h.mtmd, h.ctx, full, p, 0,
                                                                  static_cast<int32_t>(h.n_batch), i + 1 == count,
                                                                  &next) == 0;
        }
        p = next;
        if (cancelled(h)) {
            ok = false;
        }
    }
    if (!ok) {
        clearImageSlot(h);
        return -1;
    }
    return p;
}

bool visionCached(LlmHandle& h, const std::vector<llama_token>& systemTokens, const std::string& user,
                  const mtmd_bitmap* bitmap, const DeferredPixels* deferred, std::int32_t maxTokens,
                  const char* grammar, const char* grammarRoot, float temperature, std::string& answer) {
    if (cancelled(h)) {
        return false;
    }
    const std::size_t s = systemTokens.size();
    const bool warm = reusePrefix(h, kPrefixVision, systemTokens, s);
    if (!warm) {
        llama_memory_clear(llama_get_memory(h.ctx), true);
        h.prefix_valid = false;
        const int status = decodeTokens(h, systemTokens, 0, s, false);
        if (status != 0) {
            shimLog(fmt::format("[llm_shim] vision system prefill failed: {}\n", status));
            return false;
        }
        storePrefix(h, kPrefixVision, systemTokens, s);
    }
    Chunks chunks;
    const int32_t tokenized = tokenizeChunks(h, user, false, bitmap, chunks);
    if (cancelled(h)) {
        return false;
    }
    if (tokenized != 0) {
        shimLog(fmt::format("[llm_shim] vision user mtmd_tokenize failed: {}\n", tokenized));
        return false;
    }
    const llama_pos end = evalImageChunks(h, chunks.get(), static_cast<llama_pos>(s), maxTokens, deferred);
    if (end < 0) {
        shimLog("[llm_shim] vision eval_chunks failed: -1\n");
        clearImageSlot(h);
        return false;
    }
    shimLog(fmt::format("[llm_shim] vision prefill: sys={} total={} warm={} n_ctx={}\n", s, end, warm ? 1 : 0,
                        llama_n_ctx(h.ctx)));
    const auto cells = static_cast<std::uint32_t>(s + mtmd_helper_get_n_tokens(chunks.get()));
    return sampleAnswer(h, maxTokens, cells, grammar, grammarRoot, temperature, answer);
}

bool visionUncached(LlmHandle& h, const std::string& whole, const mtmd_bitmap* bitmap, const DeferredPixels* deferred,
                    std::int32_t maxTokens, const char* grammar, const char* grammarRoot, float temperature,
                    std::string& answer) {
    if (cancelled(h)) {
        return false;
    }
    Chunks chunks;
    const int32_t tokenized = tokenizeChunks(h, whole, true, bitmap, chunks);
    if (cancelled(h)) {
        return false;
    }
    if (tokenized != 0) {
        shimLog(fmt::format("[llm_shim] mtmd_tokenize failed: {}\n", tokenized));
        return false;
    }
    llama_memory_clear(llama_get_memory(h.ctx), true);
    h.prefix_valid = false;
    const llama_pos end = evalImageChunks(h, chunks.get(), 0, maxTokens, deferred);
    if (end < 0) {
        if (!cancelled(h)) {
            shimLog("[llm_shim] eval_chunks failed: -1\n");
        }
        return false;
    }
    shimLog(fmt::format("[llm_shim] vision prefill (uncached): total={} n_ctx={}\n", end, llama_n_ctx(h.ctx)));
    const auto cells = static_cast<std::uint32_t>(mtmd_helper_get_n_tokens(chunks.get()));
    return sampleAnswer(h, maxTokens, cells, grammar, grammarRoot, temperature, answer);
}

} // namespace

bool generateVision(LlmHandle& h, std::string_view system, std::string_view user, const std::uint8_t* image,
                    std::size_t imageLength, std::int32_t maxTokens, const char* grammar, const char* grammarRoot,
                    float temperature, std::string& answer) {
    const std::string systemPart = systemBlock(system);
    const std::string user_ = userPart(user);
    const std::string whole = systemPart + user_;

    // A screenshot served by the kept embedding is decoded for its size only, without hashing or
    // copying its pixels, and tokenised from that size, which skips the resizing and normalisation
    // that only the image encoder reads. Same bytes, same size: the chunk's layout is the same.
    const DeferredPixels pixels{image, imageLength};
    const DeferredPixels* deferred = keptEmbeddingServes(h) ? &pixels : nullptr;
    const Bitmap bitmap = decodeBitmap(h, image, imageLength, deferred != nullptr);
    if (cancelled(h)) {
        return false;
    }
    if (!bitmap) {
        shimLog("[llm_shim] failed to decode image\n");
        return false;
    }

    // A system part without tokens has no prefix to keep: the whole prompt goes the uncached way.
    std::vector<llama_token> systemTokens;
    int sizing = 0;
    if (!tokenize(h.vocab, systemPart, systemTokens, sizing)) {
        if (sizing == 0) {
            return visionUncached(h, whole, bitmap.get(), deferred, maxTokens, grammar, grammarRoot, temperature,
                                  answer);
        }
        shimLog("[llm_shim] vision sys tokenize sizing failed\n");
        h.prefix_valid = false;
        return false;
    }
    const bool ok = visionCached(h, systemTokens, user_, bitmap.get(), deferred, maxTokens, grammar, grammarRoot,
                                 temperature, answer);
    if (!ok) {
        h.prefix_valid = false;
    }
    return ok;
}

} // namespace quenlith::model::llama
