#include "platform/files.h"
#include "platform/win32_wide_path.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

namespace sondrik {

namespace {

bool WriteAll(HANDLE h, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(h, text.data() + done, chunk, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

// The leading part of a path up to its file name: through the last '\' or '/', or a bare
// drive ("C:"), or nothing for a name in the current directory.
std::wstring DirectoryPrefix(const std::wstring &path)
{
    const size_t slash = path.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        return path.substr(0, slash + 1);
    if (path.size() >= 2 && path[1] == L':')
        return path.substr(0, 2);
    return L"";
}

// The file a link (or any reparse point) resolves to.
bool FinalPath(const std::wstring &path, std::wstring &final)
{
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    std::vector<wchar_t> buf(MAX_PATH);
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    }
    CloseHandle(h);
    if (n == 0 || n >= buf.size())
        return false;
    final.assign(buf.data(), n);
    return true;
}

// Creates a new, uniquely named file beside the target; returns its handle and sets name.
HANDLE CreateTemporary(const std::wstring &prefix, DWORD attributes, std::wstring &name)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned n = counter.fetch_add(1);
        name = prefix + L".cfg-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n) + L".tmp";
        HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            return h;
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS)
            return INVALID_HANDLE_VALUE;
    }
    return INVALID_HANDLE_VALUE;
}

// Rewrites the file itself, keeping its attributes, security and identity: for a file that
// cannot be replaced because another program holds it open without delete sharing (an
// editor, a viewer), or in a directory where no temporary file can be made. Not atomic,
// but the file holds what was saved. The share mode lets those programs keep their handles.
bool WriteInPlace(const std::wstring &target, const std::string &text)
{
    HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = WriteAll(h, text) && SetEndOfFile(h);
    ok = FlushFileBuffers(h) && ok;
    ok = CloseHandle(h) && ok;
    return ok;
}

} // namespace

FileReadResult ReadWholeFile(const std::string &path, std::string &text)
{
    text.clear();
    const std::wstring wide = WidePath(path);
    if (wide.empty())
        return FileReadResult::Missing;
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? FileReadResult::Missing
                                                                       : FileReadResult::Failed;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return FileReadResult::Failed;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h, &size) && size.QuadPart > 0 && static_cast<unsigned long long>(size.QuadPart) < SIZE_MAX)
        text.reserve(static_cast<size_t>(size.QuadPart));
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            CloseHandle(h);
            text.clear();
            return FileReadResult::Failed;
        }
        if (got == 0)
            break;
        text.append(buf, got);
    }
    CloseHandle(h);
    return FileReadResult::Read;
}

bool ReplaceFileContents(const std::string &path, const std::string &text)
{
    std::wstring target = WidePath(path);
    if (target.empty())
        return false;
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // Replace the file the link points to, not the link.
        if (!FinalPath(target, target))
            return false;
        attributes = GetFileAttributesW(target.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return false;
    }
    DWORD keep = FILE_ATTRIBUTE_NORMAL;
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists) {
        if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
            return false;
        // A write-protected file stays as it is.
        if (attributes & FILE_ATTRIBUTE_READONLY)
            return false;
        keep = attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        if (keep == 0)
            keep = FILE_ATTRIBUTE_NORMAL;
    } else {
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND)
            return false;
    }

    std::wstring tmp;
    HANDLE h = CreateTemporary(DirectoryPrefix(target), keep, tmp);
    if (h == INVALID_HANDLE_VALUE)
        return exists && WriteInPlace(target, text); // a directory we may not write to
    bool ok = WriteAll(h, text);
    ok = FlushFileBuffers(h) && ok;
    ok = CloseHandle(h) && ok;
    if (!ok) {
        DeleteFileW(tmp.c_str());
        return false;
    }
    // rename() does not replace an existing file on Windows; MoveFileExW does, and with
    // MOVEFILE_WRITE_THROUGH returns only once the move is on the disk. It fails while
    // another program holds the file open without delete sharing: the file is then
    // rewritten where it is.
    if (MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    DeleteFileW(tmp.c_str());
    return exists && WriteInPlace(target, text);
}

bool IsExistingFile(const std::string &path)
{
    const std::wstring wide = WidePath(path);
    if (wide.empty())
        return false;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace sondrik
