// Numbers as the programs read them from edits and show them, and their command line.
#include "form_kit.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

using formkit::FormatSeconds;
using formkit::ReadFloat;
using formkit::ReadInteger;

// Leading white space and one sign are accepted, then digits up to the first other character. "-
// 5" gives 0 because the sign must stand directly before a digit, and "0x1F" stops at the x.
// Values beyond int are held at INT_MAX or INT_MIN instead of wrapping, while 70000 passes
// unchanged, so cutting to 16 bits is not this function's work.
TEST(EditNumbers, IntegersStopAtTheFirstCharacterThatIsNotPartOfANumber)
{
    const struct {
        const char *text;
        int value;
    } cases[] = {
        {"", 0},           {"42", 42},         {"  42", 42},     {"\t\n7", 7},         {"-17", -17},
        {"+8", 8},         {"12abc", 12},      {"9600 baud", 9600}, {"1.9", 1},        {"abc", 0},
        {"-", 0},          {"- 5", 0},         {"0x1F", 0},      {"007", 7},           {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN}, {"99999999999999999999", INT_MAX}, {"-99999999999999999999", INT_MIN},
        {"65536", 65536},  {"70000", 70000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ReadInteger(QString::fromLatin1(c.text)), c.value) << '"' << c.text << '"';
}

// An exponent counts only when it has digits: "1e", "1e+" and "1e-x" all read as 1. The comma is
// not a decimal sign, so "1,5" is 1, and the words "inf" and "nan" read as 0 although the C
// library's strtod would take them. An exponent that is far too small gives 0.
TEST(EditNumbers, TimesAreDecimalNumbersWithAPointAndAnOptionalExponent)
{
    const struct {
        const char *text;
        double value;
    } cases[] = {
        {"", 0},        {"2.5", 2.5},      {" 6", 6},        {".5", 0.5},     {"5.", 5},
        {"-3", -3},     {"+0.25", 0.25},   {"1e2", 100},     {"2.5E-1", 0.25}, {"1e", 1},
        {"1e+", 1},     {"1e-x", 1},       {"1,5", 1},       {"6.0sec", 6},   {".", 0},
        {"abc", 0},     {"inf", 0},        {"nan", 0},       {"0x10", 0},     {"1.2.3", 1.2},
        {"1e-99999", 0},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(ReadFloat(QString::fromLatin1(c.text)), c.value) << '"' << c.text << '"';
    // Overflow gives positive infinity here, unlike ReadInteger, which stops at the largest int.
    // Callers that convert the result further must expect it.
    const double huge = ReadFloat("1e99999");
    EXPECT_TRUE(std::isinf(huge) && huge > 0);
    // A long run of digits is not cut short.
    EXPECT_DOUBLE_EQ(ReadFloat("123456789012345678901234567890"), 1.2345678901234568e29);
}

TEST(EditNumbers, SecondsAreShownWithTwoDecimalsAndAPoint)
{
    EXPECT_EQ(FormatSeconds(2.5), "2.50");
    // Pollbench's timer row shows this number when its item does not exist, so large values must
    // appear without an exponent or group separators.
    EXPECT_EQ(FormatSeconds(16650), "16650.00");
    EXPECT_EQ(FormatSeconds(0.0), "0.00");
    EXPECT_EQ(FormatSeconds(1.234), "1.23");
    EXPECT_EQ(FormatSeconds(-0.5), "-0.50");
}

// Both spellings, "--device NAME" and "--device=NAME", are removed from the arguments, and the
// last one given wins. An empty name still counts as given, which is why hasDevice exists beside
// device. Only an option without its value makes ok false.
TEST(ProgramOptions, DeviceIsTakenOffTheCommandLineAndTheRestGoesToQt)
{
    const struct {
        std::vector<std::string> args;
        bool ok, hasDevice;
        std::string device;
        std::vector<std::string> qt;
    } cases[] = {
        {{"pollbench"}, true, false, "", {"pollbench"}},
        {{"pollbench", "--device", "/dev/pts/3"}, true, true, "/dev/pts/3", {"pollbench"}},
        {{"pollbench", "-platform", "offscreen", "--device=/dev/ttyUSB0"}, true, true, "/dev/ttyUSB0",
         {"pollbench", "-platform", "offscreen"}},
        {{"pollbench", "--device", ""}, true, true, "", {"pollbench"}},
        {{"pollbench", "--device", "/a", "--device", "/b"}, true, true, "/b", {"pollbench"}},
        {{"pollbench", "--device"}, false, false, "", {"pollbench"}},
        {{"--device", "/x"}, true, false, "", {"--device", "/x"}}, // argv[0] is never an option
    };
    for (const auto &c : cases) {
        // The parser takes writable char pointers, so each case is copied. The pointers stay valid
        // because storage is not changed after they are collected.
        std::vector<std::string> storage = c.args;
        std::vector<char *> argv;
        for (std::string &a : storage)
            argv.push_back(a.data());
        // Ends the array with a null pointer, as main() receives it. The count passed on comes
        // from storage and leaves this entry out.
        argv.push_back(nullptr);
        const formkit::ProgramOptions o = formkit::ParseProgramOptions(static_cast<int>(storage.size()), argv.data());
        SCOPED_TRACE(c.args.size());
        EXPECT_EQ(o.ok, c.ok);
        // After a refusal the other results are not compared, so the device and qt columns of that
        // case have no effect.
        if (!c.ok)
            continue;
        EXPECT_EQ(o.hasDevice, c.hasDevice);
        EXPECT_EQ(o.device, c.device);
        // Copied into strings so that the comparison is by content.
        std::vector<std::string> qt(o.qtArgs.begin(), o.qtArgs.end());
        EXPECT_EQ(qt, c.qt);
    }
}
