// The native-messaging host a supported browser starts for the product's extension: relays the
// extension's frames to the runtime agent's browser socket (see native_host/native_host_main.hpp).
#include <string>
#include <vector>

#include "native_host/native_host_main.hpp"
#include "platform/proc/non_dumpable.hpp"

// No other process of the user may write into the host, from its exec on: installed execute-only, it starts
// non-dumpable, and it ends at once if it did not.
QUENLITH_NON_DUMPABLE_FROM_EXEC();

int main(int argc, char** argv) {
    quenlith::native_host::NativeHostOptions options;
    options.arguments.assign(argv, argv + argc);
    return quenlith::native_host::runNativeHost(std::move(options));
}
