#pragma once
// One line per event on stderr, as a journal reads it: "<level> <text>".
#include <string>

namespace gateway {

enum class Level { Error, Warning, Info, Debug };

void logLine(Level, const std::string &text);
void setLogLevel(Level max);

} // namespace gateway
