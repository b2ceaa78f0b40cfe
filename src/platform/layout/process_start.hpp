#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quenlith::platform::layout {

// What the kernel says of how this process started, behind a small interface so that a test can say
// it instead. Each is a fact of the exec, never of anything the process's starter chose.
class ProcessStart {
public:
    virtual ~ProcessStart() = default;

    // Whether the kernel made the exec a secure one (AT_SECURE): a set-user-ID or set-group-ID program
    // that gained an id from its file, or one an LSM marked. Its starter chose its environment.
    virtual bool secure() const = 0;

    // Where the program this process runs is installed: the one name the kernel gives for its image.
    // Fails when that is not the image's only name (a link to it elsewhere, a name removed since).
    virtual std::expected<std::filesystem::path, std::string> installedExecutable() const = 0;
};

// The kernel's own answers: getauxval(AT_SECURE) and /proc/self/exe.
class KernelProcessStart final : public ProcessStart {
public:
    bool secure() const override;
    std::expected<std::filesystem::path, std::string> installedExecutable() const override;
};

// The target of /proc/self/exe as the kernel prints it (with " (deleted)" after a removed image's name).
// Fails with the errno.
std::expected<std::filesystem::path, int> printedOwnExecutable();

} // namespace quenlith::platform::layout
