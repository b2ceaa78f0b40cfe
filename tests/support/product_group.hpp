#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/layout/layout.hpp"

namespace quenlith::testing {

// Registers the product's group of a test's root as this test process's, before it or an installer
// the test runs may make it: a root's fixture calls it when the root is made, and removeProductGroup
// when the root goes. A group whose test process died before removing it is removed by the next test
// process that registers one (the way test accounts are). Needs root; nothing otherwise.
void holdProductGroup(const platform::layout::Layout& layout);

// The product's groups of test roots whose test process (or demo) died before removing them: what the
// next holdProductGroup removes first, removed now. Needs root; nothing otherwise.
void removeAbandonedProductGroups();

// The product's group of a test's root (policyd::PolicyProductGroup: a system group named for that
// root, so tests under two roots never share one), made as the installer makes it when missing.
// TempRoot removes the group of its root at its end, whoever made it.
gid_t productGroup(const platform::layout::Layout& layout);

// The group of that root removed, when there is one, and no longer held.
void removeProductGroup(const platform::layout::Layout& layout);

// The group of that root removed, when there is one, and still held: the root is then a machine the
// product was never installed on, whose installer makes the group (and records it as its own) again.
void forgetProductGroup(const platform::layout::Layout& layout);

// `program` as the build ships a program a user runs (scripts/build-application-bundle): set-group-ID
// and execute-only (02711), in the group "nogroup", never root's; the installer gives it the product's.
void shipAsProductProgram(const std::filesystem::path& program);

// `program` as the installer leaves a program a user runs: root's, in the root's product group
// (made when missing), set-group-ID and execute-only (02711).
void installAsProductProgram(const std::filesystem::path& program, const platform::layout::Layout& layout);

} // namespace quenlith::testing
