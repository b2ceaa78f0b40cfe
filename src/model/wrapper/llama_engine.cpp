// Construction, loading, generation and cancellation.
#include "model/wrapper/llama_engine.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "model/llama_loader/llm_module_loader.hpp"
#include "model/wrapper/engine_settings.hpp"
#include "model/wrapper/model_catalog.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/json/utf8.hpp"
#include "platform/layout/layout.hpp"
#include "storage/quenlith_safe_storage.hpp"

namespace quenlith::model {
namespace {

// The view borrows the argument's characters, so a temporary passed here must be used up within
// the same full expression, as the callers do.
std::optional<std::string_view> view(const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

// The layer's answer as text: a token may end inside a UTF-8 sequence, and every byte that does not
// belong to a valid sequence becomes U+FFFD.
std::string repairedText(const char* raw) {
    std::string_view rest(raw);
    std::string out;
    out.reserve(rest.size());
    while (!rest.empty()) {
        const std::size_t valid = platform::json::validUTF8PrefixLength(rest);
        out.append(rest.substr(0, valid));
        rest.remove_prefix(valid);
        if (!rest.empty()) {
            out.append("\xEF\xBF\xBD");
            // One byte goes per replacement, so the loop advances even when no valid prefix is
            // found. A three-byte character cut after two bytes becomes two U+FFFD.
            rest.remove_prefix(1);
        }
    }
    return out;
}

} // namespace

const std::shared_ptr<LlamaEngine>& LlamaEngine::shared() {
    // The pointer is allocated and never deleted, so the engine is not destroyed at exit while
    // other threads may still use it. The static's initialisation runs once, even when several
    // threads arrive together.
    static const std::shared_ptr<LlamaEngine>& engine = *new std::shared_ptr<LlamaEngine>([] {
        Dependencies deps;
        deps.llm = llama::llmModuleFunctions();
        deps.modelsDirectory =
            storage::QuenlithSafeStorage(platform::layout::Layout::fromEnvironment()).modelsDirectory().path;
        deps.environment = [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        };
        const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf answers -1 when the count is unknown; one processor is then assumed.
        deps.processorCount = processors > 0 ? static_cast<int>(processors) : 1;
        deps.logSink = platform::log::systemSink();
        deps.dispatcher = platform::dispatch::systemDispatcher();
        deps.clock = platform::clock::systemClock();
        return std::make_shared<LlamaEngine>(std::move(deps));
    }());
    return engine;
}

LlamaEngine::LlamaEngine(Dependencies dependencies)
    : deps_(std::move(dependencies)), logger_(logSubsystem, logCategory, deps_.logSink) {
    maxThreads_ = deps_.processorCount > 0 ? deps_.processorCount : 1;
    // These two variables are read once, at construction, whereas QUENLITH_IMG_TOKENS is read when
    // the model is loaded.
    if (deps_.environment) {
        desiredGpuPercent_ = gpuPercentFromEnvironment(view(deps_.environment("QUENLITH_NGL")));
        desiredThreads_ = threadsFromEnvironment(view(deps_.environment("QUENLITH_LLM_THREADS")));
    }
}

LlamaEngine::~LlamaEngine() {
    // Takes no lock, so no generation or cancellation may still be using the engine at this point.
    if (arbiterHandle_ != nullptr) {
        deps_.llm.free(arbiterHandle_);
    }
}

void LlamaEngine::log(std::string_view message) const {
    logger_.info(message);
}

double LlamaEngine::nowSeconds() const {
    return deps_.clock ? static_cast<double>(deps_.clock->wallNanoseconds()) / 1e9 : 0.0;
}

std::string LlamaEngine::imageKey(std::string_view encoderIdentity, std::string_view imageData) {
    platform::crypto::Sha256 hash;
    // The lengths mark where the identity ends and the image begins; without them "ab" with "c"
    // and "a" with "bc" would hash the same bytes. Identity "v1" with a 5-byte image starts the
    // input with "2:v1:5:".
    hash.update(fmt::format("{}:{}:{}:", encoderIdentity.size(), encoderIdentity, imageData.size()));
    hash.update(imageData);
    const auto digest = hash.finish();
    std::string hex;
    // The 32 bytes of the digest make 64 hex digits, the key length the vision path requires
    // before it keeps an embedding.
    hex.reserve(64);
    for (std::uint8_t byte : digest) {
        hex += fmt::format("{:02x}", byte);
    }
    return hex;
}

void LlamaEngine::ensureArbiterLoaded() {
    // The caller holds lock_, which guards the handle and the load state changed below.
    lock_.expectHeld();
    if (shuttingDownForDataRemoval_ || arbiterHandle_ != nullptr || arbiterLoadAttempted_) {
        return;
    }
    // Set before the outcome is known, so a failed load is not repeated by each following
    // generation while the flag stays set.
    arbiterLoadAttempted_ = true;
    const auto modelPath = ModelCatalog::resolve(ModelCatalog::visionModelFile, deps_.modelsDirectory);
    if (!modelPath) {
        warmupFailure_ = "The downloaded focus engine is missing its model file. Download it again.";
        log(fmt::format("[LlamaEngine] model file not found: {}", ModelCatalog::visionModelFile));
        return;
    }
    const auto projectorPath = ModelCatalog::resolve(ModelCatalog::visionMmprojFile, deps_.modelsDirectory);
    if (!projectorPath) {
        warmupFailure_ = "The downloaded focus engine is missing its vision file. Download it again.";
        log(fmt::format("[LlamaEngine] vision file not found: {}", ModelCatalog::visionMmprojFile));
        return;
    }
    const std::int32_t gpuLayers = gpuLayersForPercent(desiredGpuPercent_, arbiterModelLayers_);
    const std::int32_t budget = imageTokenBudgetFromEnvironment(
        deps_.environment ? view(deps_.environment("QUENLITH_IMG_TOKENS")) : std::nullopt);
    // The context grows with the image budget, so a larger image allowance does not eat into the
    // room for text.
    const std::int32_t contextSize = contextSizeForImageBudget(budget);

    llama::LlmHandle* handle =
        deps_.llm.load(modelPath->c_str(), projectorPath->c_str(), gpuLayers, contextSize, desiredThreads_);
    if (handle == nullptr) {
        warmupFailure_ = "The downloaded focus engine could not be loaded. Download it again.";
        log("[LlamaEngine] arbiter load failed");
        return;
    }
    // A model without vision is freed at once and its handle is not stored, so generations fail
    // just as after a failed load.
    if (!deps_.llm.hasVision(handle)) {
        deps_.llm.free(handle);
        warmupFailure_ = "The downloaded focus engine has no working vision projector. Download it again.";
        log("[LlamaEngine] arbiter loaded without vision support");
        return;
    }
    arbiterHandle_ = handle;
    arbiterHasVision_ = true;
    arbiterModelLayers_ = deps_.llm.nLayers(handle);
    loadedGpuPercent_ = desiredGpuPercent_;
    {
        // The mirror has its own lock, so a reader that takes only activityLock_ need not wait for
        // a generation, which holds lock_ throughout.
        platform::locks::LockGuard activity(activityLock_);
        visionReadyMirror_ = true;
    }
    arbiterModelDisplay_ = std::string(ModelCatalog::visionDisplay);
    char* info = deps_.llm.backendInfo(handle);
    // The text belongs to the module: it is copied first and then returned through the module's
    // own stringFree.
    backendInfo_ = info != nullptr ? std::string(info) : std::string();
    if (info != nullptr) {
        deps_.llm.stringFree(info);
    }
    // The backend's report decides this, not the requested layer count, so a fall back to the CPU
    // is noticed below.
    gpuActive_ = backendInfo_.starts_with("gpu:");
    log(fmt::format("[LlamaEngine] arbiter loaded: vision=true layers={} ngl={} gpuDevices={} backend=[{}]",
                    arbiterModelLayers_, gpuLayers, deps_.llm.gpuDeviceCount(), backendInfo_));
    if (gpuLayers > 0 && !gpuActive_) {
        log("[LlamaEngine] WARNING: GPU offload requested but the load did not bind to a GPU (fell back to CPU) "
            "\u2014 running on CPU. Inference will be slow.");
    }
}

Generation LlamaEngine::generateArbiter(std::string_view system, std::string_view user,
                                                        std::optional<std::string_view> imageData,
                                                        std::int32_t maxTokens, float temperature,
                                                        std::optional<std::string_view> grammar,
                                                        std::optional<std::string_view> encoderIdentity,
                                                        std::optional<std::string> cancellationID) {
    if (cancellationID) {
        // This early look spares an already cancelled request the wait for lock_. runGeneration
        // looks again, because a cancellation can arrive during that wait.
        platform::locks::LockGuard cancellation(cancellationLock_);
        if (cancelledArbiterIDs_.contains(*cancellationID)) {
            return std::unexpected(GenerationFailure::failed);
        }
    }
    return runGeneration(system, user, imageData, maxTokens, temperature, grammar, encoderIdentity, cancellationID);
}

Generation LlamaEngine::generate(std::string_view system, std::string_view user,
                                                 std::optional<std::string_view> imageData, std::int32_t maxTokens,
                                                 float temperature) {
    // Without a cancellation ID cancelArbiter cannot stop this generation, and without an encoder
    // identity its image gets no key.
    return runGeneration(system, user, imageData, maxTokens, temperature, std::nullopt, std::nullopt, std::nullopt);
}

Generation LlamaEngine::runGeneration(std::string_view system, std::string_view user,
                                                      std::optional<std::string_view> imageData,
                                                      std::int32_t maxTokens, float temperature,
                                                      std::optional<std::string_view> grammar,
                                                      std::optional<std::string_view> encoderIdentity,
                                                      const std::optional<std::string>& cancellationID) {
    // Held until the answer is ready, so generations run one at a time on the single handle.
    platform::locks::LockGuard engine(lock_);
    ensureArbiterLoaded();
    if (arbiterHandle_ == nullptr) {
        return std::unexpected(GenerationFailure::failed);
    }
    llama::LlmHandle* handle = arbiterHandle_;
    {
        // The check, the reset and the registration share one hold of the lock. A cancellation
        // therefore comes either before, and is seen by the check, or after, and reaches the
        // registered handle; in between, resetCancel would wipe it out.
        platform::locks::LockGuard cancellation(cancellationLock_);
        if (cancellationID && cancelledArbiterIDs_.contains(*cancellationID)) {
            return std::unexpected(GenerationFailure::failed);
        }
        deps_.llm.resetCancel(handle);
        // An invalidation that could not get lock_ is carried out here, before this generation can
        // reuse the old embedding.
        if (imageComputationInvalidated_) {
            deps_.llm.clearImageComputation(handle);
            imageComputationInvalidated_ = false;
        }
        activeCancellationID_ = cancellationID;
        activeCancellationHandle_ = handle;
    }
    // Begun only after the early returns, so a refused generation leaves no activity open.
    beginActivityMirror("vision", arbiterModelDisplay_);

    // An empty image counts as none and takes the text path.
    const bool hasImage = imageData && !imageData->empty();
    std::optional<std::string> key;
    if (encoderIdentity && hasImage) {
        key = imageKey(*encoderIdentity, *imageData);
    }
    // A string_view need not end in a zero byte, so the C interface gets copies that live until
    // the call returns.
    const std::string systemText(system);
    const std::string userText(user);
    const std::optional<std::string> grammarText = grammar ? std::optional<std::string>(*grammar) : std::nullopt;
    const char* grammarPointer = grammarText ? grammarText->c_str() : nullptr;
    char* raw = nullptr;
    if (!hasImage) {
        raw = deps_.llm.generate(handle, systemText.c_str(), userText.c_str(), nullptr, 0, maxTokens, grammarPointer,
                                 nullptr, temperature);
    } else {
        raw = deps_.llm.generateBrowser(handle, systemText.c_str(), userText.c_str(),
                                        reinterpret_cast<const std::uint8_t*>(imageData->data()), imageData->size(),
                                        maxTokens, grammarPointer, nullptr, temperature,
                                        key ? key->c_str() : nullptr);
    }
    Generation answer = std::unexpected(GenerationFailure::failed);
    if (raw != nullptr) {
        answer = repairedText(raw);
        // Freed only after repairedText has made its own copy.
        deps_.llm.stringFree(raw);
    } else if (deps_.llm.promptTooLong && deps_.llm.promptTooLong(handle)) {
        // Asked while lock_ is still held, so the answer concerns this prompt and not a later one.
        answer = std::unexpected(GenerationFailure::promptTooLong);
    }
    endActivityMirror();
    {
        // Once the handle is unregistered, a late cancelArbiter only records its ID and no longer
        // touches the model.
        platform::locks::LockGuard cancellation(cancellationLock_);
        activeCancellationID_.reset();
        activeCancellationHandle_ = nullptr;
        deps_.llm.resetCancel(handle);
    }
    return answer;
}

void LlamaEngine::cancelArbiter(const std::string& id) {
    {
        platform::locks::LockGuard cancellation(cancellationLock_);
        // Recorded even when the ID is not running, so a request still waiting is refused when its
        // turn comes. The ID stays until finishArbiterCancellation.
        cancelledArbiterIDs_.insert(id);
        // A generation without an ID holds an empty optional, which equals no string, so it is not
        // cancelled here.
        if (activeCancellationID_ == id && activeCancellationHandle_ != nullptr) {
            deps_.llm.cancel(activeCancellationHandle_);
        }
    }
    // Called after the block above has released cancellationLock_, which this method takes itself.
    invalidateImageComputation();
}

bool LlamaEngine::arbiterCancellationRequested(const std::string& id) {
    platform::locks::LockGuard cancellation(cancellationLock_);
    return cancelledArbiterIDs_.contains(id);
}

void LlamaEngine::finishArbiterCancellation(const std::string& id) {
    platform::locks::LockGuard cancellation(cancellationLock_);
    cancelledArbiterIDs_.erase(id);
}

void LlamaEngine::invalidateImageComputation() {
    {
        // Released before lock_ is tried. runGeneration takes cancellationLock_ while holding
        // lock_, so waiting in the opposite order could deadlock.
        platform::locks::LockGuard cancellation(cancellationLock_);
        imageComputationInvalidated_ = true;
        if (activeCancellationHandle_ != nullptr) {
            // Tells the running generation not to keep the embedding it is computing; its answer
            // still completes.
            deps_.llm.invalidateImageComputation(activeCancellationHandle_);
        }
    }
    // A running generation holds the lock; the pending flag then clears the embedding next time.
    if (lock_.try_lock()) {
        // The lock is already held from try_lock, so the guard only adopts it and releases it at
        // the end.
        platform::locks::LockGuard engine(lock_, std::adopt_lock);
        if (arbiterHandle_ != nullptr) {
            deps_.llm.clearImageComputation(arbiterHandle_);
        }
    }
}

} // namespace quenlith::model
