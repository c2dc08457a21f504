// The C interface of sondrik.dll on Windows: COM port names and the configuration file
// (names in the ANSI code page, both separators, atomic replacement or, where another
// program holds the file, a rewrite in place).
#include "sondrik.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool Exists(const std::wstring &path)
{
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

int CountTemporaryFiles(const std::wstring &dir)
{
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*.tmp").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    int n = 0;
    do
        ++n;
    while (FindNextFileW(h, &fd));
    FindClose(h);
    return n;
}

// A channel with settings and two items that a load must bring back.
void Fill(short ch)
{
    ASSERT_TRUE(RK512_ClearItems(ch));
    ASSERT_TRUE(RK512_SetParam(ch, 1234, 20, 3000, 3, true, true));
    ASSERT_EQ(RK512_AddItem(ch, 0, RK512_AREA_DW, 10, 4, 2), 0);
    ASSERT_EQ(RK512_AddItem(ch, 1, RK512_AREA_MB, 0, 7, 1), 1);
}

void ExpectFilled(short ch)
{
    EXPECT_EQ(RK512_ItemsCount(ch), 2);
    RK512CommParam p{};
    ASSERT_TRUE(RK512_GetCommParam(ch, &p));
    EXPECT_EQ(p.TimeOut, 1234);
    EXPECT_EQ(p.TimeReset, 3000);
    EXPECT_EQ(RK512_GetNumDW(ch, 1), 7);
}

void Reset(short ch)
{
    ASSERT_TRUE(RK512_ClearItems(ch));
    ASSERT_TRUE(RK512_SetParam(ch, 1000, 10, 5000, 2, true, false));
}

} // namespace

// The wide form of 8-bit text as the "A" functions read it: in the ANSI code page.
std::wstring FromAnsi(const std::string &text)
{
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

TEST(ConfigFileWin32, NamesInTheAnsiCodePageWithEitherSeparator)
{
    wintest::TempDir dir;
    const std::wstring sub = L"\u00e9t\u00e9"; // "ete" with accents: in every Western code page
    const std::string subAnsi = wintest::TempDir::Ansi(sub);
    if (subAnsi.empty())
        GTEST_SKIP() << "the ANSI code page " << GetACP() << " has no e with an accent";
    ASSERT_TRUE(CreateDirectoryW((dir.path() + L"\\sub " + sub).c_str(), nullptr));
    const std::string base = wintest::TempDir::Ansi(dir.path());
    ASSERT_FALSE(base.empty());
    // Bytes that are valid UTF-8 as well: the file is the one the ANSI code page names
    // (under 1252 "\xC3\xA4x.cfg" is four characters), as for the profile functions.
    const std::string utf8Lookalike = "\xc3\xa4x.cfg";
    const struct {
        std::string name;    // as handed to the library
        std::wstring onDisk; // where the file must be
    } cases[] = {
        {base + "\\plain.cfg", dir.path() + L"\\plain.cfg"},
        {base + "\\" + utf8Lookalike, dir.path() + L"\\" + FromAnsi(utf8Lookalike)},
        {base + "/sub " + subAnsi + "/slash.cfg", dir.path() + L"\\sub " + sub + L"\\slash.cfg"},
        {base + "\\sub " + subAnsi + "\\back.cfg", dir.path() + L"\\sub " + sub + L"\\back.cfg"},
    };
    const short ch = 40;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fill(ch);
        ASSERT_TRUE(RK512_Save(ch, c.name.c_str()));
        EXPECT_TRUE(Exists(c.onDisk));
        Reset(ch);
        ASSERT_TRUE(RK512_Load(ch, c.name.c_str()));
        ExpectFilled(ch);
        // Saved again over itself: the file is replaced, not refused.
        ASSERT_TRUE(RK512_Save(ch, c.name.c_str()));
        Reset(ch);
        ASSERT_TRUE(RK512_Load(ch, c.name.c_str()));
        ExpectFilled(ch);
    }
    // The UTF-8 reading of those bytes names another file, which must not have been made
    // (unless the ANSI code page is UTF-8 itself).
    if (GetACP() != CP_UTF8) {
        EXPECT_FALSE(Exists(dir.path() + L"\\\u00e4x.cfg"));
    }
    EXPECT_EQ(CountTemporaryFiles(dir.path()), 0);
    EXPECT_EQ(CountTemporaryFiles(dir.path() + L"\\sub " + sub), 0);
}

// Another program holds the file open to read and write, sharing both but not deletion (as
// an editor or a viewer does): the file cannot be replaced, so it is rewritten in place and
// holds what was saved, with the other program's handle still working.
TEST(ConfigFileWin32, SaveWhileAnotherProgramHoldsTheFile)
{
    wintest::TempDir dir;
    const std::wstring file = dir.path() + L"\\held.cfg";
    // A long old value, so that the new text is shorter than the old one.
    const std::string oldValue(4000, '9');
    ASSERT_TRUE(wintest::WriteFileText(file, "; kept remark\r\n[CommParam]\r\nTimeOut=" + oldValue + "\r\n"));
    HANDLE held = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const short ch = 46;
    Fill(ch);
    EXPECT_TRUE(RK512_Save(ch, wintest::TempDir::Ansi(file).c_str()));
    // Read through the other program's handle: the same file, with the new text only.
    std::string seen(16384, '\0');
    DWORD got = 0;
    ASSERT_NE(SetFilePointer(held, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    ASSERT_TRUE(ReadFile(held, seen.data(), static_cast<DWORD>(seen.size()), &got, nullptr));
    seen.resize(got);
    CloseHandle(held);
    EXPECT_EQ(seen.rfind("; kept remark\r\n[CommParam]\r\nTimeOut=1234\r\n", 0), 0u) << seen.substr(0, 200);
    EXPECT_EQ(seen.find(oldValue.substr(0, 100)), std::string::npos) << "the old text is still there";
    EXPECT_EQ(wintest::ReadFileText(file), seen);
    EXPECT_EQ(CountTemporaryFiles(dir.path()), 0);
    Reset(ch);
    ASSERT_TRUE(RK512_Load(ch, wintest::TempDir::Ansi(file).c_str()));
    ExpectFilled(ch);
}

TEST(ConfigFileWin32, SaveKeepsForeignContentAndLineEnds)
{
    wintest::TempDir dir;
    const std::wstring file = dir.path() + L"\\kept.cfg";
    ASSERT_TRUE(wintest::WriteFileText(file, "; remark\r\n[Other]\r\nKeep=1\r\n[CommParam]\r\nTimeOut=77\r\n"));
    const short ch = 41;
    Fill(ch);
    ASSERT_TRUE(RK512_Save(ch, wintest::TempDir::Ansi(file).c_str()));
    const std::string text = wintest::ReadFileText(file);
    EXPECT_EQ(text.rfind("; remark\r\n[Other]\r\nKeep=1\r\n[CommParam]\r\nTimeOut=1234\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("[ValIndex00001]\r\n"), std::string::npos);
    EXPECT_EQ(CountTemporaryFiles(dir.path()), 0);
}

TEST(ConfigFileWin32, ReadOnlyFileStaysAsItWas)
{
    wintest::TempDir dir;
    const std::wstring file = dir.path() + L"\\locked.cfg";
    const std::string before = "[CommParam]\r\nTimeOut=4321\r\n";
    ASSERT_TRUE(wintest::WriteFileText(file, before));
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    const short ch = 42;
    Fill(ch);
    EXPECT_TRUE(RK512_Save(ch, wintest::TempDir::Ansi(file).c_str())); // a failed write is not reported
    EXPECT_EQ(wintest::ReadFileText(file), before);
    EXPECT_EQ(CountTemporaryFiles(dir.path()), 0);
    ASSERT_TRUE(RK512_Load(ch, wintest::TempDir::Ansi(file).c_str()));
    RK512CommParam p{};
    ASSERT_TRUE(RK512_GetCommParam(ch, &p));
    EXPECT_EQ(p.TimeOut, 4321);
}

TEST(ConfigFileWin32, MissingFilesAndDirectoriesDoNotLoad)
{
    wintest::TempDir dir;
    const short ch = 43;
    Fill(ch);
    EXPECT_FALSE(RK512_Load(ch, (wintest::TempDir::Ansi(dir.path()) + "\\missing.cfg").c_str()));
    EXPECT_EQ(RK512_ItemsCount(ch), 0);
    Fill(ch);
    EXPECT_FALSE(RK512_Load(ch, wintest::TempDir::Ansi(dir.path()).c_str()));
    EXPECT_FALSE(RK512_Load(ch, (wintest::TempDir::Ansi(dir.path()) + "\\nodir\\x.cfg").c_str()));
    // Saving into a directory that does not exist writes nothing and leaves no trace.
    EXPECT_TRUE(RK512_Save(ch, (wintest::TempDir::Ansi(dir.path()) + "\\nodir\\x.cfg").c_str()));
    EXPECT_FALSE(Exists(dir.path() + L"\\nodir\\x.cfg"));
}

TEST(ConfigFileWin32, DefaultNameIsInTheCurrentDirectory)
{
    wintest::TempDir dir;
    wchar_t old[MAX_PATH + 1];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH + 1, old), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(dir.path().c_str()));
    const short ch = 44;
    Fill(ch);
    EXPECT_TRUE(RK512_Save(ch, nullptr));
    EXPECT_TRUE(Exists(dir.path() + L"\\v5ev512.cfg"));
    Reset(ch);
    EXPECT_TRUE(RK512_Load(ch, ""));
    ExpectFilled(ch);
    SetCurrentDirectoryW(old);
}

// Why a port did not open: the step, the device and the system's own message.
TEST(CommPortApiWin32, AFailedOpenSaysWhy)
{
    const short ch = 46;
    ASSERT_TRUE(RK512_SetCommDevice(ch, "\\\\.\\COM255"));
    EXPECT_FALSE(RK512_OpenComm(ch));
    EXPECT_EQ(RK512_ErrorCode(ch), RK512_ERROR_OPEN_FAILED);
    char text[256];
    const int n = RK512_GetPortErrorText(ch, text, sizeof text);
    EXPECT_GT(n, 0);
    const std::string s = text;
    EXPECT_EQ(s.rfind("open \\\\.\\COM255: ", 0), 0u) << s;
    EXPECT_GT(s.size(), std::string("open \\\\.\\COM255: ").size()) << s; // the system's message follows
    EXPECT_EQ(s.find('\n'), std::string::npos) << s;
    ASSERT_TRUE(RK512_SetCommDevice(ch, nullptr));
}

TEST(CommPortApiWin32, PortNumberOrDeviceNameSelectTheDevice)
{
    const int com = wintest::SimulatorPort();
    if (com == 0)
        GTEST_SKIP() << "no simulator port (SONDRIK_TEST_COM)";
    const short ch = 45;
    ASSERT_TRUE(RK512_SetComm(ch, static_cast<short>(com), 9600, 2, 8, 0, 0));
    ASSERT_TRUE(RK512_OpenComm(ch)); // "\\.\COMn" from the port number
    EXPECT_TRUE(RK512_IsOpen(ch));
    EXPECT_FALSE(RK512_SetCommDevice(ch, "\\\\.\\COM256")); // refused while open
    EXPECT_TRUE(RK512_CloseComm(ch));

    ASSERT_TRUE(RK512_SetCommDevice(ch, "\\\\.\\COM256"));
    EXPECT_FALSE(RK512_OpenComm(ch));
    ASSERT_TRUE(RK512_SetCommDevice(ch, wintest::ComDevice(com).c_str()));
    EXPECT_TRUE(RK512_OpenComm(ch));
    EXPECT_TRUE(RK512_CloseComm(ch));
    ASSERT_TRUE(RK512_SetCommDevice(ch, nullptr)); // back to the port number
    EXPECT_TRUE(RK512_OpenComm(ch));
    EXPECT_TRUE(RK512_CloseComm(ch));
    EXPECT_FALSE(RK512_CloseComm(ch));
}
