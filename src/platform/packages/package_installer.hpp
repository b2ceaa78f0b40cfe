#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>

#include "platform/layout/layout.hpp"
#include "platform/packages/package_error.hpp"
#include "platform/packages/receipts.hpp"

namespace quenlith::platform::packages {

// Told, once, the path of the installer's lock when another run has held it for longer than
// kLockQuietWait; the run goes on waiting for it.
using LockWaitNotice = std::function<void(const std::filesystem::path&)>;
inline constexpr std::chrono::seconds kLockQuietWait{2};

// Installs the package at `package` on the layout's root volume, as root, one installation at a time
// (an exclusive lock in the installer's folder):
//  1. the package is copied into a new private folder (root, 0700) of the installer's folder, so what is
//     checked is what is used;
//  2. the copy must pass the installation assessment (a Developer ID Installer signature certified by a
//     trusted anchor over exactly its archive bytes);
//  3. its archive is expanded there; "PackageInfo" must name the signed identifier and install at "/";
//  4. "preinstall" and then "postinstall" of "Scripts" run when present, each in the scripts folder with
//     the arguments `package` (made absolute), "/" and "/", a reduced environment (PATH, LANG and
//     LC_ALL "C", and the layout's own variables), and the installer's output streams; a script that
//     does not exit 0 ends the installation;
//  5. only when both succeeded is the receipt recorded.
// The private folder is removed in every case the run sees: when it ends, and when SIGTERM, SIGINT,
// SIGHUP or SIGQUIT ends it (the running script is stopped first; the run fails as interrupted). A
// script ends with the installer however that ends. Private folders and temporary receipts that
// killed runs left are swept at the start of the next run, under the lock. A run that waits for the
// lock longer than kLockQuietWait says so through `stillWaiting`. Answers the receipt.
std::expected<PackageReceipt, PackageError> installPackage(const layout::Layout& layout,
                                                           const std::filesystem::path& package,
                                                           const LockWaitNotice& stillWaiting = {});

} // namespace quenlith::platform::packages
