/*
 * Turns ANSI code page text into UTF-16 in two passes: the first measures, the second fills a
 * string of exactly that size.
 */
#include "platform/win32_wide_path.h"

#include <windows.h>

#include <climits>

namespace sondrik {

namespace {

std::wstring Convert(UINT codePage, DWORD flags, const std::string &text)
{
    const int n = MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), out.data(), n) != n)
        return {};
    return out;
}

} // namespace

std::wstring WidePath(const std::string &text)
{
    // The conversion takes its length as an int and fails on zero, so both cases end here.
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX))
        return {};
    return Convert(CP_ACP, 0, text);
}

} // namespace sondrik
