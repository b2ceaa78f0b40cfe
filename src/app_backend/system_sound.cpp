#include "app_backend/system_sound.hpp"

#include <canberra.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dispatch/system_dispatcher.hpp"

namespace quenlith::app {

namespace {

// The system sound names the product plays and the freedesktop sound-theme events that stand for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kSounds = {{
    {"Tink", "message-new-instant"},
}};

// The sound service's context and the sounds loaded so far, by name: each is played under its own id,
// so playing it again can first stop the earlier play.
struct SoundCache {
    std::mutex lock;
    ca_context* context = nullptr;
    bool contextTried = false;
    std::map<std::string, std::uint32_t, std::less<>> sounds;
};

SoundCache& cache() {
    static SoundCache* shared = new SoundCache(); // kept for the life of the process
    return *shared;
}

// The loaded sound's id and the context; none when there is no such sound or no sound service.
std::optional<std::pair<ca_context*, std::uint32_t>> loadedSound(std::string_view name) {
    auto& c = cache();
    std::lock_guard guard(c.lock);
    if (const auto it = c.sounds.find(name); it != c.sounds.end()) {
        return std::pair{c.context, it->second};
    }
    const auto event = systemSoundEventID(name);
    if (!event) {
        return std::nullopt;
    }
    if (!c.contextTried) {
        c.contextTried = true;
        if (ca_context_create(&c.context) != CA_SUCCESS) {
            c.context = nullptr;
        }
    }
    if (c.context == nullptr) {
        return std::nullopt;
    }
    // Loading ahead of the first play is a hint; a sound the theme lacks is found missing at play.
    ca_context_cache(c.context, CA_PROP_EVENT_ID, std::string(*event).c_str(), nullptr);
    const auto id = static_cast<std::uint32_t>(c.sounds.size() + 1);
    c.sounds.emplace(std::string(name), id);
    return std::pair{c.context, id};
}

} // namespace

std::optional<std::string_view> systemSoundEventID(std::string_view name) {
    for (const auto& [sound, event] : kSounds) {
        if (sound == name) {
            return event;
        }
    }
    return std::nullopt;
}

void playSystemSound(std::string_view name, std::shared_ptr<platform::dispatch::Dispatcher> dispatcher) {
    if (!dispatcher) {
        dispatcher = platform::dispatch::systemDispatcher();
    }
    dispatcher->mainQueue()->async([name = std::string(name)] {
        const auto sound = loadedSound(name);
        if (!sound) {
            return;
        }
        const auto [context, id] = *sound;
        ca_context_cancel(context, id);
        ca_context_play(context, id, CA_PROP_EVENT_ID, std::string(*systemSoundEventID(name)).c_str(), nullptr);
    });
}

} // namespace quenlith::app
