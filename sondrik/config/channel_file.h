#pragma once
// Saving a channel's settings and item table to a configuration file and loading them.
#include "channel/channel.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace sondrik {

constexpr const char *kDefaultConfigFile = "v5ev512.cfg";

// Writes the channel's settings and items to the file (null or "" = kDefaultConfigFile).
// True for every channel: whether the file could be written is not reported.
bool SaveChannel(TV5EV512 &ch, const char *fileName);
// Replaces the channel's settings and items with the file's contents. False, with the
// items untouched, while the port is open or polling runs; false, with the items already
// cleared, when the file does not exist, is a directory or cannot be read.
bool LoadChannel(TV5EV512 &ch, const char *fileName);

// The number a configuration value stands for: leading white space skipped, one optional
// sign, decimal digits up to the first other character, wrapped modulo 2^32; no digits
// give 0.
int32_t ConfigNumber(std::string_view text);

// The item index an item section name stands for, as written with "ValIndex%05d"
// (letter case aside): "ValIndex00007" is 7, while "ValIndex000007", "ValIndex7" and
// "ValIndex-0007" name no index.
std::optional<int32_t> ItemSectionIndex(std::string_view sectionName);

} // namespace sondrik
