#pragma once

#include "platform/json/value.hpp"

namespace quenlith::neighbours {

// The process's model download manager. The model engine implements it.
class ModelDownloadManagerInterface {
public:
    virtual ~ModelDownloadManagerInterface() = default;

    // Starts downloading, verifying and installing the model files on the manager's own queue and
    // returns at once; progress and failure show in statusDict().
    virtual void startDownload() = 0;

    // Both model files are present in the models folder as owned regular files of their expected sizes.
    virtual bool installed() = 0;

    // {"state": "idle"|"downloading"|"verifying"|"ready"|"error", "installed", "bytes_done",
    // "bytes_total", "current_file", "progress", "error"}.
    virtual platform::json::Value statusDict() = 0;
};

} // namespace quenlith::neighbours
