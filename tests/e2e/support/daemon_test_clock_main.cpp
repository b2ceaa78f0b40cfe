// The daemon's test build: the product daemon, with its wall clock moved by the milliseconds written
// in the file named by QUENLITH_TEST_WALL_OFFSET_FILE. The product program never reads that variable;
// only this build, signed for tests, does.
#include <cstdlib>
#include <memory>

#include "policyd/service/policy_daemon_entry.hpp"
#include "wall_offset_clock.hpp"

int main(int argc, char** argv) {
    quenlith::policyd::PolicyDaemonOptions options;
    if (const char* file = std::getenv("QUENLITH_TEST_WALL_OFFSET_FILE"); file != nullptr && *file != '\0') {
        options.clock = std::make_shared<quenlith::testing::guardian::WallOffsetClock>(file);
    }
    return quenlith::policyd::policyDaemonMain(argc, argv, options);
}
