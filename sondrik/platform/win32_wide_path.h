#pragma once
// Names handed to the library are 8-bit strings; the Windows side opens them through the
// wide (UTF-16) API so that any file or device name can be reached.
#include <string>

namespace sondrik {

// UTF-8 text as UTF-16. Text that is not valid UTF-8 is read in the ANSI code page, as the
// "A" functions of Windows would. Empty for empty text or text that cannot be converted.
std::wstring WidePath(const std::string &text);

} // namespace sondrik
