#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock/clock.hpp"
#include "platform/dispatch/dispatch.hpp"
#include "platform/locks/checked_mutex.hpp"
#include "platform/log/logger.hpp"
#include "neighbours/llama_engine_interface.hpp"

namespace quenlith::app {

// The runtime agent's model warm-up: the model has to answer one real image classification before a
// session may start. At most one pass is scheduled or running; it runs on the global queue, so the
// request that asked for it answers at once.
class ModelWarmup : public std::enable_shared_from_this<ModelWarmup> {
public:
    struct Environment {
        std::shared_ptr<neighbours::LlamaEngineInterface> engine; // required
        std::shared_ptr<platform::dispatch::Dispatcher> dispatcher; // none: the process's
        std::shared_ptr<platform::clock::Clock> clock;              // none: the system clocks
        std::shared_ptr<platform::log::Sink> logSink;               // none: the system log
        // The running bundle's resource folder; none: found from the running program.
        std::function<std::optional<std::filesystem::path>()> resourcesFolder;
        // Called after a successful pass, outside the gate; the runtime agent announces itself there.
        std::function<void()> warmedUp;
    };

    static constexpr const char* logSubsystem = "com.quenlith.guardian";
    static constexpr const char* logCategory = "model_warmup";
    // The image classified when the bundle's logo cannot be read: a 160-byte JPEG of one grey pixel.
    static const std::string& fallbackWarmupVisionJpeg();
    // The logo inside the bundle's resource folder.
    static constexpr const char* logoResource = "gui/quenlith-logo.png";

    explicit ModelWarmup(Environment environment);

    // Skips a scheduled unload and, unless a pass is in flight or the engine refuses a new warm-up,
    // schedules one pass. Returns at once.
    void preloadAndWarmModels();

private:
    void runWarmupPass();
    std::string warmupImage() const;

    Environment env_;
    platform::log::Logger events_;
    platform::log::Logger lines_;
    platform::locks::CheckedMutex warmupGateLock_;
    bool warmupInFlight_ = false;
};

} // namespace quenlith::app
