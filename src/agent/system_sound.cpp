#include "agent/system_sound.hpp"

#include <canberra.h>
#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/dispatch/system_dispatcher.hpp"
#include "platform/locks/checked_mutex.hpp"

namespace quenlith::agent {

namespace {

// The system sound names the product plays and the freedesktop sound-theme events that stand for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kSounds = {{
    {"Tink", "message-new-instant"},
}};

// The sound service's library, opened at the first sound rather than named by the program: the agent
// then starts, and runs, on a machine without it. Its calls are looked up by name once.
struct SoundLibrary {
    int (*contextCreate)(ca_context**) = nullptr;
    int (*contextCache)(ca_context*, ...) = nullptr;
    int (*contextCancel)(ca_context*, std::uint32_t) = nullptr;
    int (*contextPlay)(ca_context*, std::uint32_t, ...) = nullptr;

    // None when the library or one of its calls is missing.
    static std::optional<SoundLibrary> open() {
        void* handle = ::dlopen("libcanberra.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return std::nullopt;
        }
        SoundLibrary library;
        library.contextCreate = reinterpret_cast<decltype(contextCreate)>(::dlsym(handle, "ca_context_create"));
        library.contextCache = reinterpret_cast<decltype(contextCache)>(::dlsym(handle, "ca_context_cache"));
        library.contextCancel = reinterpret_cast<decltype(contextCancel)>(::dlsym(handle, "ca_context_cancel"));
        library.contextPlay = reinterpret_cast<decltype(contextPlay)>(::dlsym(handle, "ca_context_play"));
        if (!library.contextCreate || !library.contextCache || !library.contextCancel || !library.contextPlay) {
            ::dlclose(handle);
            return std::nullopt;
        }
        return library; // kept open for the life of the process, as the context is
    }
};

// The sound service's library and context and the sounds loaded so far, by name: each is played under
// its own id, so playing it again can first stop the earlier play.
struct SoundCache {
    platform::locks::CheckedMutex lock;
    std::optional<SoundLibrary> library;
    ca_context* context = nullptr;
    bool contextTried = false;
    std::map<std::string, std::uint32_t, std::less<>> sounds;
};

SoundCache& cache() {
    static SoundCache* shared = new SoundCache(); // kept for the life of the process
    return *shared;
}

struct LoadedSound {
    SoundLibrary library;
    ca_context* context;
    std::uint32_t id;
};

// The loaded sound's id and the context; none when there is no such sound or no sound service.
std::optional<LoadedSound> loadedSound(std::string_view name) {
    auto& c = cache();
    platform::locks::LockGuard guard(c.lock);
    if (const auto it = c.sounds.find(name); it != c.sounds.end()) {
        return LoadedSound{*c.library, c.context, it->second};
    }
    const auto event = systemSoundEventID(name);
    if (!event) {
        return std::nullopt;
    }
    if (!c.contextTried) {
        c.contextTried = true;
        c.library = SoundLibrary::open();
        if (!c.library || c.library->contextCreate(&c.context) != CA_SUCCESS) {
            c.context = nullptr;
        }
    }
    if (c.context == nullptr) {
        return std::nullopt;
    }
    // Loading ahead of the first play is a hint; a sound the theme lacks is found missing at play.
    c.library->contextCache(c.context, CA_PROP_EVENT_ID, std::string(*event).c_str(), nullptr);
    const auto id = static_cast<std::uint32_t>(c.sounds.size() + 1);
    c.sounds.emplace(std::string(name), id);
    return LoadedSound{*c.library, c.context, id};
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
        sound->library.contextCancel(sound->context, sound->id);
        sound->library.contextPlay(sound->context, sound->id, CA_PROP_EVENT_ID,
                                   std::string(*systemSoundEventID(name)).c_str(), nullptr);
    });
}

} // namespace quenlith::agent
