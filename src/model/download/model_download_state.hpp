#pragma once

#include <optional>
#include <string_view>

namespace quenlith::model {

// Where the model download stands; its raw values are the status's "state" words.
enum class ModelDownloadState { idle, downloading, verifying, ready, error };

std::string_view rawValue(ModelDownloadState state);

// Why removing the model pack's storage for an uninstall failed. `cancelled` stands for the
// cancellation of the waiting task: nothing was deleted.
enum class ModelInstallError { uninstallCleanupFailed, cancelled };

} // namespace quenlith::model
