/*
 * Hands out one process-wide instance of each journal, built on first use.
 */
#include "app_backend/diagnostic_logs.hpp"

namespace quenlith::app {

DebugLog& DebugLog::shared() {
    static DebugLog log;
    return log;
}

ProtectionLog& ProtectionLog::shared() {
    static ProtectionLog log;
    return log;
}

} // namespace quenlith::app
