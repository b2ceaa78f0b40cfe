#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace quenlith::platform::codesign {

// The largest Info.plist read, in bytes. Every shape of that size is read or refused within a few tens
// of milliseconds on a machine whose cores are all busy; real ones are a few kilobytes.
inline constexpr std::size_t maximumInfoPlistBytes = std::size_t{256} << 10;

// Reads an Info.plist (XML or binary property list) whose top level is a dictionary, as a JSON
// object: strings, booleans and arrays as themselves, integers as signed 64-bit integers, reals as
// floating numbers, data as binary values, dates as floating seconds since 1970.
std::expected<json::Value, std::string> parseInfoPlist(std::string_view bytes);

} // namespace quenlith::platform::codesign
