// Writes the tiny random-weight model pack the model engine is tested with: a "qwen3vl" text model
// with a byte-level vocabulary (ChatML and vision control tokens) and a "qwen3vl_merger" vision
// projector, both GGUF files written with ggml's own writer. Every weight comes from a fixed
// pseudo-random sequence keyed by the tensor's name, so the files are byte-identical on every run.
//
//   quenlith-model-fixtures <output folder>
#include <gguf.h>
#include <ggml.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

// The names the model catalogue looks for in the models folder.
constexpr const char* kModelFile = "Qwen3VL-4B-Instruct-Q4_K_M.gguf";
constexpr const char* kProjectorFile = "mmproj-Qwen3VL-4B-Instruct-F16.gguf";

// Text model shape.
constexpr int64_t kEmbd = 64;
constexpr int64_t kHeads = 2;
// Both query heads share one key/value head, so the key and value projections are 32 wide where
// the query's is 64.
constexpr int64_t kHeadsKv = 1;
constexpr int64_t kHeadDim = kEmbd / kHeads;
constexpr int64_t kFeedForward = 128;
constexpr int64_t kLayers = 2;

// Vision encoder shape.
constexpr int64_t kVisionEmbd = 32;
constexpr int64_t kVisionFeedForward = 64;
constexpr int64_t kVisionHeads = 2;
constexpr int64_t kPatch = 16;
// The position table has 4 * 4 = 16 entries, and the declared image size follows as 16 * 4 = 64
// pixels a side.
constexpr int64_t kPositionsPerSide = 4;
constexpr int64_t kMergerHidden = 128;

// Special tokens after the 256 byte tokens: {text, token type (3 control, 4 user-defined)}.
struct Special {
    const char* text;
    int32_t type;
};
// A token's id is 256 plus its place in this list, so the ids below depend on the order:
// "<|endoftext|>" comes first and is 256, "<|im_end|>" comes third and is 258.
constexpr Special kSpecials[] = {
    {"<|endoftext|>", 3},    {"<|im_start|>", 3},   {"<|im_end|>", 3}, {"<|vision_start|>", 3},
    {"<|vision_end|>", 3},   {"<|image_pad|>", 3},  {"<think>", 4},    {"</think>", 4},
};
constexpr int32_t kEndOfText = 256;
constexpr int32_t kImEnd = 258;

// Turns a tensor's name into the seed of its sequence. Each byte is xored in and spread by a
// multiplication that wraps modulo 2^64; reading the bytes as unsigned gives the same seed whether
// or not char is signed.
uint64_t fnv1a(std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

// Moves state on by a fixed step and returns a scrambled copy of it. Because state is a reference,
// repeated calls walk through one sequence; changing any constant here changes all the weights.
uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The UTF-8 text of one byte in the byte-level BPE alphabet: printable Latin-1 bytes stand for
// themselves, every other byte for a code point from U+0100 on, in byte order.
std::string byteSymbol(int byte) {
    // The gap at 0xAD is the soft hyphen, which is normally invisible, so it is remapped like the
    // space and the control bytes.
    auto printable = [](int b) { return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF); };
    int codepoint = byte;
    if (!printable(byte)) {
        // n counts the remapped bytes below this one. For the space (32) all 32 lower bytes are
        // remapped, which gives 256 + 32 = 288, or U+0120.
        int n = 0;
        for (int b = 0; b < byte; ++b) {
            n += printable(b) ? 0 : 1;
        }
        codepoint = 256 + n;
    }
    // Two bytes are enough: the highest code point is U+0143, for byte 0xAD, and two-byte UTF-8
    // reaches U+07FF. U+0120 becomes 0xC4 0xA0.
    std::string out;
    if (codepoint < 0x80) {
        out.push_back(static_cast<char>(codepoint));
    } else {
        out.push_back(static_cast<char>(0xC0 | (codepoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
    }
    return out;
}

// Owns a ggml context holding the tensors' data and a GGUF context listing them beside the
// metadata. Keys and tensors go in first and write comes last; the data must stay alive until
// then, so both contexts are freed only in the destructor.
class Writer {
public:
    explicit Writer(size_t bytes) : gguf_(gguf_init_empty()) {
        // The false is no_alloc: ggml then places each tensor's data in this one pool, where
        // tensor() fills it through t->data. The pool does not grow, so bytes must cover all
        // tensors and their headers.
        ggml_init_params params{bytes, nullptr, false};
        ctx_ = ggml_init(params);
    }
    ~Writer() {
        gguf_free(gguf_);
        ggml_free(ctx_);
    }
    gguf_context* gguf() { return gguf_; }

    // Values uniformly in [centre - spread, centre + spread], from the name's own sequence.
    void tensor(const std::string& name, std::vector<int64_t> shape, float spread, float centre = 0.0f) {
        ggml_tensor* t = nullptr;
        // shape holds one to four sizes; the default case reads four.
        switch (shape.size()) {
        case 1: t = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, shape[0]); break;
        case 2: t = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, shape[0], shape[1]); break;
        case 3: t = ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, shape[0], shape[1], shape[2]); break;
        default: t = ggml_new_tensor_4d(ctx_, GGML_TYPE_F32, shape[0], shape[1], shape[2], shape[3]); break;
        }
        // The name has to be set before gguf_add_tensor, which records the tensor under it.
        ggml_set_name(t, name.c_str());
        // Seeding from the name, not from one running sequence, keeps a tensor's values unchanged
        // when others are added, removed or reordered.
        uint64_t state = fnv1a(name);
        auto* data = static_cast<float*>(t->data);
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            // The shift keeps the top 53 bits, as many as a double holds exactly, so unit lies in
            // [0, 1). With centre 1 and spread 0.1, a unit of 0.25 gives 1 + 0.1 * -0.5 = 0.95.
            const double unit = static_cast<double>(splitmix(state) >> 11) / static_cast<double>(1ull << 53);
            data[i] = centre + spread * static_cast<float>(2.0 * unit - 1.0);
        }
        gguf_add_tensor(gguf_, t);
    }

    bool write(const std::filesystem::path& path) {
        // Writing under another name and renaming on success means a failed write leaves an
        // earlier file at path as it was, though a ".partial" file may remain.
        const auto temporary = path.string() + ".partial";
        if (!gguf_write_to_file(gguf_, temporary.c_str(), false)) {
            return false;
        }
        std::error_code ec;
        std::filesystem::rename(temporary, path, ec);
        return !ec;
    }

private:
    gguf_context* gguf_;
    ggml_context* ctx_;
};

bool writeTextModel(const std::filesystem::path& path) {
    // 8 MiB is ample: the weights below come to 107,968 floats, about 422 KiB, plus ggml's
    // overhead for each tensor.
    Writer w(8u << 20);
    gguf_context* g = w.gguf();
    gguf_set_val_str(g, "general.architecture", "qwen3vl");
    gguf_set_val_str(g, "general.name", "quenlith-test-qwen3vl");
    gguf_set_val_u32(g, "qwen3vl.context_length", 32768);
    gguf_set_val_u32(g, "qwen3vl.embedding_length", kEmbd);
    gguf_set_val_u32(g, "qwen3vl.feed_forward_length", kFeedForward);
    gguf_set_val_u32(g, "qwen3vl.block_count", kLayers);
    gguf_set_val_u32(g, "qwen3vl.attention.head_count", kHeads);
    gguf_set_val_u32(g, "qwen3vl.attention.head_count_kv", kHeadsKv);
    gguf_set_val_f32(g, "qwen3vl.attention.layer_norm_rms_epsilon", 1e-6f);
    gguf_set_val_f32(g, "qwen3vl.rope.freq_base", 1000000.0f);
    // Interleaved M-RoPE over half the head: time, height and width sections.
    const int32_t sections[4] = {6, 5, 5, 0};
    // The sections add up to 6 + 5 + 5 + 0 = 16, half of kHeadDim (32), and have to change with
    // it.
    gguf_set_arr_data(g, "qwen3vl.rope.dimension_sections", GGUF_TYPE_INT32, sections, 4);
    // Zero agrees with the projector, which writes no deepstack tensors.
    gguf_set_val_u32(g, "qwen3vl.n_deepstack_layers", 0);

    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    // The byte tokens come first so that a token's id equals its byte value; type 1 marks a normal
    // token.
    for (int b = 0; b < 256; ++b) {
        tokens.push_back(byteSymbol(b));
        types.push_back(1);
    }
    for (const Special& s : kSpecials) {
        tokens.push_back(s.text);
        types.push_back(s.type);
    }
    // The pointers are collected only once tokens is complete, because a growing vector moves its
    // strings and can leave earlier c_str() pointers dangling.
    std::vector<const char*> tokenPointers;
    for (const auto& t : tokens) {
        tokenPointers.push_back(t.c_str());
    }
    const int64_t vocab = static_cast<int64_t>(tokens.size());
    gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
    gguf_set_val_str(g, "tokenizer.ggml.pre", "qwen2");
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", tokenPointers.data(), tokenPointers.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    // No merges: every byte stays its own token.
    gguf_set_arr_str(g, "tokenizer.ggml.merges", tokenPointers.data(), 0);
    // Generation ends at "<|im_end|>", which closes a ChatML turn, rather than at the end-of-text
    // token.
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kImEnd);
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", kEndOfText);
    gguf_set_val_u32(g, "tokenizer.ggml.padding_token_id", kEndOfText);
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", false);

    // ggml puts the contiguous dimension first: {64, 264} is 264 rows of 64 values, one row for
    // each of the 256 + 8 tokens. Likewise a projection's shape reads {inputs, outputs}.
    w.tensor("token_embd.weight", {kEmbd, vocab}, 0.5f);
    // Norm weights lie around 1, here from 0.9 to 1.1, so they roughly preserve the signal;
    // centred on 0 they would shrink it and flip signs at random.
    w.tensor("output_norm.weight", {kEmbd}, 0.1f, 1.0f);
    w.tensor("output.weight", {kEmbd, vocab}, 0.5f);
    for (int64_t i = 0; i < kLayers; ++i) {
        const std::string blk = "blk." + std::to_string(i) + ".";
        w.tensor(blk + "attn_norm.weight", {kEmbd}, 0.1f, 1.0f);
        w.tensor(blk + "attn_q.weight", {kEmbd, kHeadDim * kHeads}, 0.2f);
        w.tensor(blk + "attn_k.weight", {kEmbd, kHeadDim * kHeadsKv}, 0.2f);
        w.tensor(blk + "attn_v.weight", {kEmbd, kHeadDim * kHeadsKv}, 0.2f);
        w.tensor(blk + "attn_output.weight", {kHeadDim * kHeads, kEmbd}, 0.2f);
        // The query and key norms apply to one head at a time, hence 32 values and not 64.
        w.tensor(blk + "attn_q_norm.weight", {kHeadDim}, 0.1f, 1.0f);
        w.tensor(blk + "attn_k_norm.weight", {kHeadDim}, 0.1f, 1.0f);
        w.tensor(blk + "ffn_norm.weight", {kEmbd}, 0.1f, 1.0f);
        w.tensor(blk + "ffn_gate.weight", {kEmbd, kFeedForward}, 0.2f);
        w.tensor(blk + "ffn_up.weight", {kEmbd, kFeedForward}, 0.2f);
        w.tensor(blk + "ffn_down.weight", {kFeedForward, kEmbd}, 0.2f);
    }
    return w.write(path);
}

bool writeProjector(const std::filesystem::path& path) {
    Writer w(8u << 20);
    gguf_context* g = w.gguf();
    gguf_set_val_str(g, "general.architecture", "clip");
    gguf_set_val_str(g, "general.name", "quenlith-test-qwen3vl-merger");
    gguf_set_val_str(g, "clip.projector_type", "qwen3vl_merger");
    gguf_set_val_bool(g, "clip.has_vision_encoder", true);
    gguf_set_val_bool(g, "clip.use_gelu", true);
    gguf_set_val_u32(g, "clip.vision.embedding_length", kVisionEmbd);
    gguf_set_val_u32(g, "clip.vision.feed_forward_length", kVisionFeedForward);
    // Has to equal the number of "v.blk.N" groups written below, which are spelled out by hand and
    // not looped over.
    gguf_set_val_u32(g, "clip.vision.block_count", 1);
    // Image embeddings are fed to the text model in place of token embeddings, so their width must
    // be the text model's 64.
    gguf_set_val_u32(g, "clip.vision.projection_dim", kEmbd);
    gguf_set_val_u32(g, "clip.vision.attention.head_count", kVisionHeads);
    gguf_set_val_f32(g, "clip.vision.attention.layer_norm_epsilon", 1e-6f);
    gguf_set_val_u32(g, "clip.vision.image_size", kPatch * kPositionsPerSide);
    gguf_set_val_u32(g, "clip.vision.patch_size", kPatch);
    gguf_set_val_u32(g, "clip.vision.spatial_merge_size", 2);
    // Mean and deviation of 0.5 map a channel value from [0, 1] to [-1, 1]: 0 gives (0 - 0.5) /
    // 0.5 = -1.
    const float half[3] = {0.5f, 0.5f, 0.5f};
    gguf_set_arr_data(g, "clip.vision.image_mean", GGUF_TYPE_FLOAT32, half, 3);
    gguf_set_arr_data(g, "clip.vision.image_std", GGUF_TYPE_FLOAT32, half, 3);

    w.tensor("v.patch_embd.weight", {kPatch, kPatch, 3, kVisionEmbd}, 0.05f);
    // The patch embedding spans two frames in time, with one kernel for each.
    w.tensor("v.patch_embd.weight.1", {kPatch, kPatch, 3, kVisionEmbd}, 0.05f);
    w.tensor("v.patch_embd.bias", {kVisionEmbd}, 0.1f);
    w.tensor("v.position_embd.weight", {kVisionEmbd, kPositionsPerSide * kPositionsPerSide}, 0.1f);
    w.tensor("v.blk.0.ln1.weight", {kVisionEmbd}, 0.1f, 1.0f);
    w.tensor("v.blk.0.ln1.bias", {kVisionEmbd}, 0.1f);
    // One matrix yields query, key and value side by side: 3 * 32 = 96 outputs.
    w.tensor("v.blk.0.attn_qkv.weight", {kVisionEmbd, 3 * kVisionEmbd}, 0.2f);
    w.tensor("v.blk.0.attn_qkv.bias", {3 * kVisionEmbd}, 0.1f);
    w.tensor("v.blk.0.attn_out.weight", {kVisionEmbd, kVisionEmbd}, 0.2f);
    w.tensor("v.blk.0.attn_out.bias", {kVisionEmbd}, 0.1f);
    w.tensor("v.blk.0.ln2.weight", {kVisionEmbd}, 0.1f, 1.0f);
    w.tensor("v.blk.0.ln2.bias", {kVisionEmbd}, 0.1f);
    w.tensor("v.blk.0.ffn_up.weight", {kVisionEmbd, kVisionFeedForward}, 0.2f);
    w.tensor("v.blk.0.ffn_up.bias", {kVisionFeedForward}, 0.1f);
    w.tensor("v.blk.0.ffn_down.weight", {kVisionFeedForward, kVisionEmbd}, 0.2f);
    w.tensor("v.blk.0.ffn_down.bias", {kVisionEmbd}, 0.1f);
    w.tensor("v.post_ln.weight", {kVisionEmbd}, 0.1f, 1.0f);
    w.tensor("v.post_ln.bias", {kVisionEmbd}, 0.1f);
    // The merger joins each 2 x 2 group of patches into one input of 4 * 32 = 128 values, so the 4
    // is the square of the spatial merge size above.
    w.tensor("mm.0.weight", {4 * kVisionEmbd, kMergerHidden}, 0.2f);
    w.tensor("mm.0.bias", {kMergerHidden}, 0.1f);
    // The index skips 1 because the activation between the two layers has no weights.
    w.tensor("mm.2.weight", {kMergerHidden, kEmbd}, 0.2f);
    w.tensor("mm.2.bias", {kEmbd}, 0.1f);
    return w.write(path);
}

} // namespace

// Exits with 2 on wrong usage, 1 when the folder or a file cannot be written, and 0 once both
// files are in place.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code ec;
    // A folder that already exists is no error, so the tool can be run again over its earlier
    // output.
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }
    // The projector is attempted only after the text model succeeds; if the projector fails, the
    // new text model stays in the folder.
    if (!writeTextModel(folder / kModelFile) || !writeProjector(folder / kProjectorFile)) {
        std::fprintf(stderr, "cannot write the model fixtures into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
