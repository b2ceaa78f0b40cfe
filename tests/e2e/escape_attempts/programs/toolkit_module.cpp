// Code a user asks the toolkit to load, as a GTK module (GTK_MODULES) and as a GIO module
// (GIO_EXTRA_MODULES naming its folder). Loaded into a process, it leaves a file named after that
// process in the folder QUENLITH_TEST_MODULE_MARKERS names.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" __attribute__((constructor)) void quenlithTestToolkitModuleLoaded() {
    const char* folder = ::getenv("QUENLITH_TEST_MODULE_MARKERS");
    if (folder == nullptr) {
        return;
    }
    char path[4096];
    if (::snprintf(path, sizeof path, "%s/loaded-into-%d", folder, static_cast<int>(::getpid())) >= static_cast<int>(sizeof path)) {
        return;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
    }
}

// The entry points the toolkit looks for; the file above is left before either is called.
extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***) {}
extern "C" __attribute__((visibility("default"))) void g_io_module_load(void*) {}
extern "C" __attribute__((visibility("default"))) void g_io_module_unload(void*) {}
