#pragma once
// Names handed to the library are 8-bit strings in the ANSI code page, as the "A" functions
// of Windows take them (the profile functions callers have always relied on); the Windows
// side converts them and opens them through the wide (UTF-16) API.
#include <string>

namespace sondrik {

// Text in the ANSI code page as UTF-16, as the "A" functions of Windows convert it (also
// where the bytes happen to be valid UTF-8: "\xC3\xA4" is two characters under code page
// 1252). Empty for empty text or text that cannot be converted.
std::wstring WidePath(const std::string &text);

} // namespace sondrik
