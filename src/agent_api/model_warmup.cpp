/*
 * Makes the engine classify one image in the background and records whether that worked. A request
 * passes a gate that admits one pass, then queues it on the dispatcher's global queue; the pass
 * picks an image, times the classification, logs it, reports the outcome to the engine and reopens
 * the gate. The in-flight flag is shared between requesting threads and the pass, so it is touched
 * only under the gate lock, while the slow classification runs without it.
 */
#include "agent_api/model_warmup.hpp"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <utility>

#include "agent_api/request_body.hpp"
#include "platform/bundle/running_bundle.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::app {

namespace {

constexpr std::string_view kFallbackJpeg =
    "/9j/4AAQSkZJRgABAQEAYABgAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgy"
    "PC4zNDL/wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACP/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AfwD/2Q==";

// Compared for equality with the engine's error text, so any other wording is logged as
// model_unavailable.
constexpr std::string_view kAssessmentFailure = "Local model could not complete a valid assessment";
// The logo is a small picture; anything larger is not the logo.
constexpr std::streamsize kMaximumLogoBytes = 16 * 1024 * 1024;

std::optional<std::filesystem::path> runningResources() {
    if (const auto bundle = platform::bundle::mainBundle()) {
        return platform::bundle::resourcesFolder(*bundle);
    }
    return std::nullopt;
}

std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::string bytes;
    char buffer[65536];
    // The last read usually falls short and fails, yet its bytes count: a 70000-byte file arrives
    // as 65536, then 4464 through gcount, and the next read of 0 ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (static_cast<std::streamsize>(bytes.size()) > kMaximumLogoBytes) {
            return {};
        }
    }
    return in.bad() ? std::string() : bytes;
}

} // namespace

const std::string& ModelWarmup::fallbackWarmupVisionJpeg() {
    // Allocated once and never freed, so the returned reference stays valid even during process
    // exit.
    static const std::string& bytes =
        *new std::string(platform::crypto::base64Decode(kFallbackJpeg).value_or(std::string()));
    return bytes;
}

// The loggers read env_, not the moved-from parameter, so env_ has to stay declared before them.
ModelWarmup::ModelWarmup(Environment environment)
    : env_(std::move(environment)),
      events_(logSubsystem, logCategory, env_.logSink ? env_.logSink : platform::log::systemSink()),
      lines_("com.quenlith.app", "Quenlith", env_.logSink ? env_.logSink : platform::log::systemSink()) {
    if (!env_.dispatcher) {
        env_.dispatcher = platform::dispatch::systemDispatcher();
    }
    if (!env_.clock) {
        env_.clock = platform::clock::systemClock();
    }
    if (!env_.resourcesFolder) {
        env_.resourcesFolder = runningResources;
    }
}

void ModelWarmup::preloadAndWarmModels() {
    env_.engine->cancelScheduledUnload();
    {
        // The check, the engine's stage change and the scheduling are one step, so two requests never
        // schedule two passes.
        platform::locks::LockGuard guard(warmupGateLock_);
        if (warmupInFlight_ || !env_.engine->beginWarmup(false)) {
            return;
        }
        warmupInFlight_ = true;
    }
    // A queued pass does not keep this object alive: if the last owner lets go first, the job does
    // nothing. The object must be owned by a shared_ptr, or the weak pointer is empty and no pass
    // runs.
    std::weak_ptr<ModelWarmup> weak = weak_from_this();
    env_.dispatcher->globalQueue(platform::dispatch::QualityOfService::userInitiated)->async([weak] {
        if (const auto self = weak.lock()) {
            self->runWarmupPass();
        }
    });
}

// A missing, unreadable, empty or oversized logo all arrive here as an empty string and lead to
// the fallback.
std::string ModelWarmup::warmupImage() const {
    if (const auto resources = env_.resourcesFolder()) {
        auto logo = readWhole(*resources / logoResource);
        if (!logo.empty()) {
            return logo;
        }
    }
    return fallbackWarmupVisionJpeg();
}

void ModelWarmup::runWarmupPass() {
    const auto wallSeconds = [this] { return static_cast<double>(env_.clock->wallNanoseconds()) / 1e9; };
    const double startWall = wallSeconds();
    const double startUptime = env_.clock->awakeUptimeSeconds();
    events_.info("event=started");
    lines_.info(fmt::format("[Quenlith][warmup] starting model warmup (real vision warmup) @ {}", startWall));

    const auto image = warmupImage();
    const auto result =
        env_.engine->classifyScreenshot(std::string_view(image), "warmup", std::nullopt, std::nullopt, std::nullopt)
            .dictionary;
    const bool succeeded = stringField(result, "status") == "success" && env_.engine->isVisionReady();
    const auto elapsedMS = static_cast<long long>((env_.clock->awakeUptimeSeconds() - startUptime) * 1000);
    const auto failure = stringField(result, "error");
    if (succeeded) {
        events_.info(fmt::format("event=completed elapsed_ms={}", elapsedMS));
    } else {
        const char* code = failure == kAssessmentFailure ? "assessment_inference" : "model_unavailable";
        events_.error(fmt::format("event=failed code={} elapsed_ms={}", code, elapsedMS));
    }
    const auto verdict = stringField(result, "result").value_or(stringField(result, "status").value_or("?"));
    const double endWall = wallSeconds();
    lines_.info(fmt::format("[Quenlith][warmup] warmup inference complete in {} ms (succeeded={}, verdict={}) @ {}",
                            static_cast<long long>(std::llround((endWall - startWall) * 1000)), succeeded, verdict,
                            endWall));

    {
        // Outcome and flag change under one lock, so a new request finds either a pass in flight
        // or an engine already told the result.
        platform::locks::LockGuard guard(warmupGateLock_);
        env_.engine->markWarmupComplete(succeeded, failure);
        warmupInFlight_ = false;
    }
    // The gate is released by now, so the callback can ask for another warm-up without blocking on
    // it.
    if (succeeded && env_.warmedUp) {
        env_.warmedUp();
    }
}

} // namespace quenlith::app
