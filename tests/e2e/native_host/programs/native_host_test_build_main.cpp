// The native-messaging host's test build: the product's host in every respect except the extension
// it admits, a test extension whose key the real-browser test loads (origin below).
#include <string>
#include <vector>

#include "native_host/native_host_main.hpp"
#include "platform/proc/non_dumpable.hpp"

// No other process of the user may write into the host, as into the product's.
QUENLITH_NON_DUMPABLE_FROM_EXEC();

int main(int argc, char** argv) {
    quenlith::native_host::NativeHostOptions options;
    options.arguments.assign(argv, argv + argc);
    options.chromiumOrigin = QUENLITH_TEST_EXTENSION_ORIGIN;
    return quenlith::native_host::runNativeHost(std::move(options));
}
