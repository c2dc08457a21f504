// The profile-file layer: lookups, changes, the text it writes back and the way it
// replaces a file on disk.
#include "config/profile_file.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

using configtest::ReadFile;
using configtest::TempDir;
using configtest::WriteFile;
using sondrik::TProfileFile;
using namespace std::string_literals;

namespace {

// Tests TProfileFile, which turns text made of bracketed sections and key=value lines into a model
// that can be searched, changed and written back. The lookup and change tests build that model in
// memory through Parsed and compare Find, Get, Set and Text with fixed strings. The disk tests go
// through Read and Write in a temporary directory and check modes, links, refusals and leftover
// files. The last test generates texts and compares the model with a separate, simple line scan
// written here, both before and after changes.
const char *kSample = "; comment\n"
                      "Orphan=1\n"
                      "[Alpha]\n"
                      "Key=one\n"
                      "key=two\n"
                      "  Spaced   =   padded value   \n"
                      "Empty=\n"
                      "NoEquals line\n"
                      "Eq=a=b\n"
                      "\n"
                      "[ alpha ]\n"
                      "Key=second-section\n"
                      "Other=x\n"
                      "[Beta]  trailing\n"
                      "Tab\t=\tv\t\n"
                      "[gamma\n"
                      "Fake=y\n";

// Builds the model from a string without touching the disk, so a failing test points at parsing
// and not at file access.
TProfileFile Parsed(const std::string &text)
{
    TProfileFile f;
    f.Parse(text);
    return f;
}

} // namespace

TEST(ProfileLookup, MatchesWithoutCaseAndTheFirstMatchWins)
{
    const TProfileFile f = Parsed(kSample);
    // An empty optional means the key was not found, which differs from an empty string, a key
    // that is present without a value.
    struct Case {
        const char *section, *key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"Alpha", "Key", "one"},
        {"ALPHA", "kEy", "one"},           // first of two spellings of the key
        {"Alpha", "Other", std::nullopt},  // only the first section of a name is searched
        {"Alpha", "Spaced", "padded value"},
        {" Alpha ", " Spaced ", "padded value"},
        {"Alpha", "Empty", ""},
        {"Alpha", "NoEquals line", std::nullopt},
        {"Alpha", "Eq", "a=b"},            // split at the first '='
        {"Beta", "Tab", "v"},
        {"Beta", "Fake", "y"},             // "[gamma" is no header: its lines stay in Beta
        {"gamma", "Fake", std::nullopt},
        {"Missing", "Key", std::nullopt},
        {"", "Orphan", std::nullopt},      // keys before the first header belong to no section
    };
    for (const Case &c : cases)
        EXPECT_EQ(f.Find(c.section, c.key), c.value) << c.section << "/" << c.key;

    EXPECT_EQ(f.Get("Alpha", "Empty", "dflt"), "");  // present but empty: not the default
    EXPECT_EQ(f.Get("Alpha", "Nope", "dflt"), "dflt");
    // The second alpha header has the same name apart from case and blanks, so it is not listed
    // again; the unclosed gamma line is no header at all.
    EXPECT_EQ(f.SectionNames(), (std::vector<std::string>{"Alpha", "Beta"}));

    // A value in double quotes is read without them; a lone quote stays.
    const TProfileFile quoted = Parsed("[Q]\nBoth=\"a b \"\nOpen=\"abc\nOne=\"\nInner=a\"b\"\n");
    // The blank before the closing quote survives, so trimming happens outside the quotes and not
    // after they are removed.
    EXPECT_EQ(quoted.Find("Q", "Both"), "a b ");
    EXPECT_EQ(quoted.Find("Q", "Open"), "\"abc");
    // A single quote character is both first and last in its value, but a pair needs two
    // characters.
    EXPECT_EQ(quoted.Find("Q", "One"), "\"");
    EXPECT_EQ(quoted.Find("Q", "Inner"), "a\"b\"");

    // Letters at both ends of the alphabet fold like any other.
    const TProfileFile ends = Parsed("[Zulu]\nAZ=1\nzebra=2\n[aZ]\nzZ=3\n");
    // A case-folding range that is off by one at either end would fail just for A or Z, so these
    // names use both letters.
    EXPECT_EQ(ends.Find("zULU", "az"), "1");
    EXPECT_EQ(ends.Find("ZULU", "ZEBRA"), "2");
    EXPECT_EQ(ends.Find("Az", "ZZ"), "3");
}

TEST(ProfileLookup, ValuesAndDefaultsAreCutAt254Characters)
{
    const std::string longValue(300, '7');
    // The two blanks on either side show that the cut comes after trimming. Cutting first would
    // leave 252 digits, not 254.
    const TProfileFile f = Parsed("[S]\nK=  " + longValue + "  \n");
    EXPECT_EQ(f.Find("S", "K"), std::string(254, '7'));
    EXPECT_EQ(f.Get("S", "Missing", std::string(400, 'd')), std::string(254, 'd'));
}

TEST(ProfileText, KeepsEveryLineAndTheLineEndStyle)
{
    // LF text with junk, NUL bytes and odd lines comes back byte for byte.
    std::string lf = std::string(kSample) + "bin\0ary=\x01\xff\n"s + "  \n";
    // The s suffix on the literal above keeps its NUL byte; as a plain C string it would stop at
    // "bin".
    EXPECT_EQ(Parsed(lf).Text(), lf);
    EXPECT_FALSE(Parsed(lf).UsesCrLf());

    std::string crlf = "[A]\r\nK=1\r\n\r\n; note\r\n[B]\r\nX = 2 \r\n";
    const TProfileFile c = Parsed(crlf);
    EXPECT_TRUE(c.UsesCrLf());
    // The spaces around X = 2 stay in the text although Find returns the value without them: an
    // unchanged line is written as it was read.
    EXPECT_EQ(c.Text(), crlf);
    EXPECT_EQ(c.Find("a", "k"), "1");
    EXPECT_EQ(c.Find("B", "X"), "2");

    // A last line without a line end is read, and written with one.
    const TProfileFile open = Parsed("[A]\nK=last");
    EXPECT_EQ(open.Find("A", "K"), "last");
    EXPECT_EQ(open.Text(), "[A]\nK=last\n");
}

TEST(ProfileSet, ReplacesInPlaceAppendsToTheSectionOrAddsTheSection)
{
    TProfileFile f = Parsed("; head\n"
                            "[One]\n"
                            "  First = 1\n"
                            "first=dup\n"
                            "junk line\n"
                            "\n"
                            "\n"
                            "[Two]\n"
                            "A=a\n"
                            "[one]\n"
                            "Later=z\n");
    EXPECT_TRUE(f.Set("ONE", "FIRST", "10"));   // replaced in place, the file's spelling kept
    EXPECT_TRUE(f.Set("one", "Added", "new"));  // appended behind the last non-blank line
    // An empty value keeps the key as "A="; it does not delete the line.
    EXPECT_TRUE(f.Set("Two", "A", ""));
    EXPECT_TRUE(f.Set("Three", "K", "3"));      // a new section goes to the end
    // The lower-case name must find the section added just before and not create a second one.
    EXPECT_TRUE(f.Set("three", "L", "4"));
    // The replaced line loses its indent and the spaces around '=', while the duplicate key, the
    // junk line and both blank lines stay where they were.
    EXPECT_EQ(f.Text(), "; head\n"
                        "[One]\n"
                        "First=10\n"
                        "first=dup\n"
                        "junk line\n"
                        "Added=new\n"
                        "\n"
                        "\n"
                        "[Two]\n"
                        "A=\n"
                        "[one]\n"
                        "Later=z\n"
                        "[Three]\n"
                        "K=3\n"
                        "L=4\n");
    EXPECT_EQ(f.Find("One", "Added"), "new");
    // The later section with the same name is still not searched after the change.
    EXPECT_EQ(f.Find("One", "Later"), std::nullopt);
    EXPECT_EQ(f.Find("THREE", "l"), "4");
}

TEST(ProfileSet, RefusesTextThatWouldNotReadBack)
{
    TProfileFile f = Parsed("[S]\nK=1\n");
    const std::string before = f.Text();
    // Written out, this value would break into two lines, and the second would read as a new
    // section header.
    EXPECT_FALSE(f.Set("S", "K", "1\n[Evil]"));
    EXPECT_FALSE(f.Set("S", "K", "a\rb"));
    // The line would become A=B=1, which reads back as key A with value B=1, because the split is
    // at the first '='.
    EXPECT_FALSE(f.Set("S", "A=B", "1"));
    EXPECT_FALSE(f.Set("S", "  ", "1"));
    // The header would end at the first ']' and read back as section S, so the key would land
    // under another name.
    EXPECT_FALSE(f.Set("S]x", "K", "1"));
    EXPECT_FALSE(f.Set("S\n", "K", "1"));
    EXPECT_EQ(f.Text(), before);
}

// ---------------------------------------------------------------------------------------
// Files on disk.

class ProfileDisk : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(ProfileDisk, ReadTellsMissingFromUnreadable)
{
    TProfileFile f;
    EXPECT_EQ(f.Read(dir.file("none.cfg")), TProfileFile::ReadResult::Missing);
    // A missing parent directory counts as a missing file too, not as a failure.
    EXPECT_EQ(f.Read(dir.file("no-dir/none.cfg")), TProfileFile::ReadResult::Missing);
    EXPECT_EQ(f.Read(dir.path()), TProfileFile::ReadResult::Failed);
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(f.Read(dir.file("fifo")), TProfileFile::ReadResult::Failed); // and does not block
    WriteFile(dir.file("a.cfg"), "[S]\r\nK=v\r\n");
    EXPECT_EQ(f.Read(dir.file("a.cfg")), TProfileFile::ReadResult::Read);
    EXPECT_EQ(f.Find("s", "k"), "v");
}

TEST_F(ProfileDisk, WriteReplacesTheFileAndLeavesNoTemporaryBehind)
{
    const std::string path = dir.file("a.cfg");
    WriteFile(path, "[S]\nK=1\n");
    // 0640 is an uncommon mode for a newly created file, so finding it afterwards shows that the
    // old mode was carried over.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    TProfileFile f;
    ASSERT_EQ(f.Read(path), TProfileFile::ReadResult::Read);
    f.Set("S", "K", "2");
    ASSERT_TRUE(f.Write(path));
    EXPECT_EQ(ReadFile(path), "[S]\nK=2\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.cfg"});
}

TEST_F(ProfileDisk, WriteFollowsASymbolicLink)
{
    const std::string real = dir.file("real.cfg");
    const std::string link = dir.file("link.cfg");
    WriteFile(real, "[S]\nK=1\n");
    // The target is relative to the directory of the link, not to the working directory, so
    // resolving it wrongly would write elsewhere or fail.
    ASSERT_EQ(::symlink("real.cfg", link.c_str()), 0);
    TProfileFile f = Parsed("[S]\nK=2\n");
    ASSERT_TRUE(f.Write(link));
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. A rename over the link name
    // would have left a regular file here.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(real), "[S]\nK=2\n");
}

TEST_F(ProfileDisk, WriteRefusalsLeaveTheOldFile)
{
    const TProfileFile f = Parsed("[S]\nK=new\n");

    const std::string ro = dir.file("readonly.cfg");
    WriteFile(ro, "[S]\nK=old\n");
    // The directory stays writable, so a rename over the file would be permitted; the refusal has
    // to come from the file's own mode.
    ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
    EXPECT_FALSE(f.Write(ro));
    EXPECT_EQ(ReadFile(ro), "[S]\nK=old\n");

    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
    EXPECT_FALSE(f.Write(dir.file("sub")));
    EXPECT_FALSE(f.Write(dir.file("missing-dir/a.cfg")));
    EXPECT_FALSE(f.Write(""));

    auto entries = dir.entries();
    // Directory entries have no guaranteed order, so they are sorted before the comparison. No
    // temporary file may remain from any of the refused writes.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"readonly.cfg", "sub"}));
}

TEST_F(ProfileDisk, AWritableFileInAClosedDirectoryIsRewrittenInPlace)
{
    // No temporary file can be made beside it, but the file itself may be written: it is
    // rewritten where it is, with its owner and mode. Run in a child that is not root, so
    // the directory's permissions apply.
    const std::string sub = dir.file("closed");
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    const std::string path = sub + "/a.cfg";
    // The old text is 21 bytes and the new one 10, so a rewrite that did not shorten the file
    // would leave the old tail behind.
    WriteFile(path, "[S]\nK=old and longer\n");
    // Write permission for others lets the child change the file even when it runs under a
    // different user.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const uid_t nobody = 65534;
    // Root ignores directory permissions, so in that case the child changes user. The outer
    // directory is opened to 0755 so that this user can pass through it, while "closed" stays
    // root's and lets it create nothing.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    } else {
        // An ordinary user owns the directory, so taking its write bit away is enough. The bit is
        // put back at the end so that the contents can be removed.
        ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);
    }
    // Dropping all three user IDs cannot be undone, so it happens in a child and the test process
    // keeps its rights.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 2 means the user change failed, 1 that the write was refused and 0 that it
        // worked. _exit skips the exit handlers and buffered output copied from the parent.
        if (::geteuid() == 0 && ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(2);
        const TProfileFile f = Parsed("[S]\nK=new\n");
        ::_exit(f.Write(path) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(path), "[S]\nK=new\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ::chmod(sub.c_str(), 0755);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"closed"});
}

TEST_F(ProfileDisk, AFailedWriteLeavesTheOldFileWhole)
{
    // A file size limit makes the writes fail part-way, as a full disk would.
    const std::string path = dir.file("a.cfg");
    const std::string old = "[S]\nK=old\n";
    WriteFile(path, old);
    TProfileFile f = Parsed(old);
    // Each section takes at least 116 bytes, so 500 of them come to 58000 or more, far above the
    // 4096-byte limit set below.
    for (int i = 0; i < 500; ++i)
        f.Set("Section" + std::to_string(i), "Key", std::string(100, 'x'));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ ends the process by default. When it is ignored, a write past the limit returns an
    // error that the code under test can handle.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit small = saved;
    // Lowering the soft limit alone allows an unprivileged process to raise it again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit and the signal handling are restored, so an
    // early return cannot leave either in force for later tests.
    const bool written = f.Write(path);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_FALSE(written);
    EXPECT_EQ(ReadFile(path), old);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.cfg"});
}

// ---------------------------------------------------------------------------------------
// Random and mutated files, checked against a plain line-by-line reading.

namespace {

// The newline is left out because lines are already split when this is used.
bool Blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string TrimRef(const std::string &s)
{
    // Text that is entirely blank moves b up to e, and the result is an empty string.
    size_t b = 0, e = s.size();
    while (b < e && Blank(s[b]))
        ++b;
    while (e > b && Blank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

bool SameText(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    // The casts matter because the generated texts hold bytes above 127, and passing a negative
    // char to tolower is undefined.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // A run of carriage returns is removed as a whole, so "a\r\r\n" gives "a".
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
        // Text after the last line end counts as a line, but an end of text right behind it does
        // not: "a\n" gives one line and "a\n\n" gives two.
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

std::optional<std::string> HeaderRef(const std::string &line)
{
    const std::string t = TrimRef(line);
    if (t.empty() || t[0] != '[')
        return std::nullopt;
    // For "[Beta]  trailing" the bracket is found at index 5, so the four characters from index 1
    // form the name and the rest is ignored.
    const size_t close = t.find(']', 1);
    if (close == std::string::npos)
        return std::nullopt;
    return TrimRef(t.substr(1, close - 1));
}

// Walks the lines from the top: the first header of the name opens the section, the
// next header closes it; the first key line of the name in it gives the value.
std::optional<std::string> FindRef(const std::vector<std::string> &lines, const std::string &section,
                                   const std::string &key)
{
    bool inside = false;
    for (const std::string &line : lines) {
        if (auto name = HeaderRef(line)) {
            // Another header ends the search even if it repeats the name, so a second section of
            // the same name is not reached.
            if (inside)
                return std::nullopt;
            inside = SameText(*name, TrimRef(section));
            continue;
        }
        if (!inside)
            continue;
        const size_t eq = line.find('=');
        // The value is trimmed before it is cut to 254 characters, the order the fixed test above
        // requires.
        if (eq != std::string::npos && SameText(TrimRef(line.substr(0, eq)), TrimRef(key)))
            return TrimRef(line.substr(eq + 1)).substr(0, 254);
    }
    return std::nullopt;
}

using Answers = std::vector<std::optional<std::string>>;

// The plain reading's answer for every pair of names.
Answers AnswersRef(const std::string &text, const std::vector<std::string> &names)
{
    const std::vector<std::string> lines = SplitLines(text);
    Answers out;
    // With n names, the answer for section i and key j lands at i * n + j. The generated-text test
    // uses this position to update its expectations.
    for (const auto &s : names)
        for (const auto &k : names)
            out.push_back(FindRef(lines, s, k));
    return out;
}

// Keeps the same order as AnswersRef, so the two vectors can be compared directly.
Answers AnswersOf(const TProfileFile &f, const std::vector<std::string> &names)
{
    Answers out;
    for (const auto &s : names)
        for (const auto &k : names)
            out.push_back(f.Find(s, k));
    return out;
}

std::string ExpectedText(const std::string &input)
{
    const size_t lf = input.find('\n');
    // The first line end sets the style for the whole text, and lf > 0 protects the look at the
    // byte before it. "a\r\nb" becomes "a\r\nb\r\n": the open last line gets an end in that style
    // too.
    const bool crlf = lf != std::string::npos && lf > 0 && input[lf - 1] == '\r';
    std::string out;
    for (const std::string &l : SplitLines(input))
        out += l + (crlf ? "\r\n" : "\n");
    return out;
}

// Whole pieces such as "[Sec]" and "Key=" make valid lines frequent, where single random bytes
// would seldom form any. Entry 8 is an empty placeholder, as a C string cannot carry a NUL.
const char *kAlphabet[] = {"[", "]", "=", " ", "\t", "\r", "\n", "\r\n", "" /* NUL */, "a", "A",
                           "Key", "KEY", "sec", "SEC", "[Sec]", "[sec]", "Key=", "0", "9", "-", "+", "\xff", ";"};

std::string RandomText(std::mt19937 &rng)
{
    std::string s;
    const int pieces = std::uniform_int_distribution<int>(0, 120)(rng);
    for (int i = 0; i < pieces; ++i) {
        // Of the 31 picks, 0 to 23 select from the 24 pieces and the other 7 add an arbitrary
        // byte. The bound 24 must follow the length of kAlphabet.
        const int pick = std::uniform_int_distribution<int>(0, 30)(rng);
        if (pick < 24) {
            if (pick == 8)
                s.push_back('\0');
            else
                s += kAlphabet[pick];
        } else {
            s.push_back(static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng)));
        }
    }
    return s;
}

std::string Mutate(std::string s, std::mt19937 &rng)
{
    const int edits = std::uniform_int_distribution<int>(1, 8)(rng);
    for (int e = 0; e < edits; ++e) {
        // Without the check for empty text, size() - 1 would wrap round to a huge upper bound.
        // Position 0 still works for inserting into an empty string.
        const size_t at = s.empty() ? 0 : std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng);
        switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
        case 0:
            // erase stops at the end of the string, so a length reaching past it is harmless.
            if (!s.empty())
                s.erase(at, std::uniform_int_distribution<size_t>(1, 6)(rng));
            break;
        case 1:
            s.insert(at, RandomText(rng).substr(0, 8));
            break;
        case 2:
            if (!s.empty())
                s[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
            break;
        case 3: // duplicate a stretch, as repeated sections or keys
            // substr makes a copy before the insertion, so the string is not read while it is
            // being moved.
            s.insert(at, s.substr(at, std::uniform_int_distribution<size_t>(1, 40)(rng)));
            break;
        default:
            // Flipping bit 0x20 changes the case of an ASCII letter: 'K' is 0x4B and becomes 'k',
            // 0x6B.
            if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[at])))
                s[at] = static_cast<char>(s[at] ^ 0x20);
        }
    }
    return s;
}

// The first line ends in LF and two later ones in CR LF, so writing this text back gives LF
// throughout. It also mixes name case, spaced values and a repeated key.
const char *kValidFile = "[CommParam]\nTimeOut=1000\nValueCount=2\n\n[ValIndex00000]\nPage=0\nType=1\n"
                         "[valindex00001]\r\nPage = 3 \r\nKey=x\n; c\n[Sec]\nKey=1\nkey=2\n";

} // namespace

TEST(ProfileFuzz, RandomAndMutatedFilesReadLikeAPlainLineScan)
{
    // The fixed seed repeats the same texts in each run with the same library, so a reported
    // iteration can be reproduced.
    std::mt19937 rng(20260115);
    const std::vector<std::string> names = {"Sec", "sec", "CommParam", "ValIndex00000", "valindex00001", "Key",
                                            "KEY", "Page", "a", "A", "", "Nope"};
    for (int iter = 0; iter < 1000; ++iter) {
        // Odd iterations use random text, even ones a damaged copy of the valid file.
        const std::string text = iter % 2 ? RandomText(rng) : Mutate(kValidFile, rng);
        TProfileFile f;
        f.Parse(text);
        ASSERT_EQ(f.Text(), ExpectedText(text)) << "iteration " << iter;

        // Names from the text itself as well as fixed ones.
        std::vector<std::string> probe = names;
        for (const std::string &line : SplitLines(text)) {
            if (auto h = HeaderRef(line))
                probe.push_back(*h);
            else if (line.find('=') != std::string::npos)
                probe.push_back(TrimRef(line.substr(0, line.find('='))));
        }
        std::shuffle(probe.begin(), probe.end(), rng);
        // The 12 fixed names guarantee at least that many, so after the cut there are exactly 12
        // names and 144 pairs, and the index range used below is not empty.
        if (probe.size() > 12)
            probe.resize(12);

        Answers expected = AnswersRef(text, probe);
        ASSERT_EQ(AnswersOf(f, probe), expected) << "iteration " << iter;

        // Changes land where a plain reading of the written text finds them, and leave
        // every other answer as it was; the model answers like the written text.
        for (int w = 0; w < 4; ++w) {
            const size_t si = std::uniform_int_distribution<size_t>(0, probe.size() - 1)(rng);
            const size_t ki = std::uniform_int_distribution<size_t>(0, probe.size() - 1)(rng);
            const std::string &s = probe[si];
            const std::string &k = probe[ki];
            const std::string before = f.Text();
            // The value is plain digits, at most 10 of them, so trimming, quote removal and the
            // length cut cannot alter it.
            const std::string v = std::to_string(rng());
            // A name that Set refuses must leave the text untouched, and the expected answers stay
            // as they are.
            if (!f.Set(s, k, v)) {
                ASSERT_EQ(f.Text(), before);
                continue;
            }
            const std::string after = f.Text();
            // One change can affect several pairs, since "Sec" and "sec" name the same section and
            // may both be among the probes. Matching pairs all take the new value; the others must
            // keep theirs.
            for (size_t s2 = 0; s2 < probe.size(); ++s2)
                for (size_t k2 = 0; k2 < probe.size(); ++k2)
                    if (SameText(TrimRef(probe[s2]), TrimRef(s)) && SameText(TrimRef(probe[k2]), TrimRef(k)))
                        expected[s2 * probe.size() + k2] = v;
            // The reference scan reads the written text and the next check asks the model, so a
            // change that reaches just one of them is caught.
            ASSERT_EQ(AnswersRef(after, probe), expected) << "iteration " << iter << " set " << s << "/" << k;
            ASSERT_EQ(AnswersOf(f, probe), expected) << "iteration " << iter;
            // Reading the written text and writing it again must change nothing, or a file would
            // drift with repeated saves.
            TProfileFile again;
            again.Parse(after);
            ASSERT_EQ(again.Text(), after);
        }
    }
}
