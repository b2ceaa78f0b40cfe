#pragma once

#include <dlfcn.h>

namespace quenlith::platform::proc {

// The application's interface process runs as its user with the toolkit's libraries, which load code
// their configuration names by path: GTK modules from the user's settings.ini or the display's
// XSETTINGS (and from ~/.gtk-3.0), a GStreamer plugin from the user's registry cache, a sound driver
// by a name joined to a folder. Guardian takes that process for the application, so nothing of the
// user's may run in it.
//
// The program defines dlopen and dlmopen itself (QUENLITH_CODE_LOADING_GATE) and exports them (the
// application links with apps/Quenlith/exported-symbols.list), so that every library's call reaches
// them first. Until this is called they pass every call on unchanged; from then on, a name that holds a
// slash is loaded only when it is root's own code (platform/fs/roots_own_code.hpp: the file and every
// folder of its resolved path root's alone, on a file system root mounted for code, never FUSE or
// nosuid), and then by that resolved path, so nothing can be swapped in between the look and the load.
// Anything else is refused (the caller gets no handle, and a line on standard error names the file and
// why).
// A bare name is passed on: the loader looks for it only where the system keeps its libraries, the
// secure exec having dropped LD_LIBRARY_PATH. Called once, before any library's initialiser runs.
void closeCodeLoadingToOthersFiles();

// What the program's own dlopen and dlmopen do: the gate above, then the C library's.
void* gatedDlopen(const char* file, int mode);
void* gatedDlmopen(Lmid_t namespaceId, const char* file, int mode);

} // namespace quenlith::platform::proc

// Expanded once in the program's main file: its own dlopen and dlmopen. Only there, so that no other
// program defines them (a library of the product that defined them would be taken into every program
// that calls dlopen).
#define QUENLITH_CODE_LOADING_GATE()                                                                        \
    extern "C" void* dlopen(const char* file, int mode) noexcept {                                          \
        return ::quenlith::platform::proc::gatedDlopen(file, mode);                                         \
    }                                                                                                       \
    extern "C" void* dlmopen(Lmid_t namespaceId, const char* file, int mode) noexcept {                     \
        return ::quenlith::platform::proc::gatedDlmopen(namespaceId, file, mode);                           \
    }
