#pragma once
// Files and folders a test lays out under its temporary root the way an installation would: every
// missing folder made with one mode, files written or copied whole with the mode they are installed with.
#include <filesystem>
#include <string>

namespace quenlith::testing::guardian {

// The whole file; empty when it cannot be read.
std::string readText(const std::filesystem::path& path);
// Creates every missing folder of `folder` with `mode`.
void makeFolders(const std::filesystem::path& folder, std::filesystem::perms mode = std::filesystem::perms(0755));
// Writes `text` as the whole file, its missing folders made first.
void writeFile(const std::filesystem::path& path, const std::string& text,
               std::filesystem::perms mode = std::filesystem::perms(0644));
// Copies a program into place, executable.
void copyProgram(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace quenlith::testing::guardian
