// Only the RK512_* functions of the public header leave the shared library.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

extern "C" int sondrik_header_check_c(void);

namespace {

// Exports beyond the original 67.
constexpr const char *kExtensions[] = {"RK512_SetCommDevice",         "RK512_ErrorText",
                                       "RK512_ParseOperand",          "RK512_FormatOperand",
                                       "RK512_SetTraceProc",          "RK512_SetTelegramDataLimit",
                                       "RK512_GetTelegramDataLimit",  "RK512_GetPortErrorText",
                                       "RK512_GetVersion",            "RK512_DefineServedBlock",
                                       "RK512_ReadServedBlock",       "RK512_WriteServedBlock",
                                       "RK512_SetServeProc",          "RK512_WaitServedJob",
                                       "RK512_GetCoordFlag",          "RK512_ClearCoordFlag",
                                       "RK512_SetHighPriority",       "RK512_ParseFormat",
                                       "RK512_FormatWords",           "RK512_FormatKind",
                                       "RK512_FormatText",            "RK512_ParseValueOperand",
                                       "RK512_WordsToText",           "RK512_TextToWords",
                                       "RK512_WordsToNumber",         "RK512_NumberToWords",
                                       "RK512_KGToDouble",            "RK512_DoubleToKG",
                                       "RK512_WordsToLong",           "RK512_SetValues",
                                       "RK512_DirectWriteWords",      "RK512_SymbolOperand",
                                       "RK512_PollCycles",            "RK512_GetLinkCounters", "RK512_GetJobDurations",
                                       "RK512_SetStates",             "RK512_GetValues"};

} // namespace

TEST(Exports, HeaderCompilesAsC)
{
    EXPECT_EQ(sondrik_header_check_c(), 10 + 20 + 16 + 10 + 3 + 3);
}

TEST(Exports, ExactlyTheHeadersFunctionsAreExported)
{
    std::ifstream header(SONDRIK_HEADER);
    ASSERT_TRUE(header.good());
    std::stringstream text;
    text << header.rdbuf();
    const std::string h = text.str();
    std::set<std::string> declared;
    const std::regex decl(R"(RK512_API\([^)]*\)\s*(RK512_\w+)\s*\()");
    for (auto it = std::sregex_iterator(h.begin(), h.end(), decl); it != std::sregex_iterator(); ++it)
        declared.insert((*it)[1]);
    // The 67 of the original set plus the extensions, each by name.
    EXPECT_EQ(declared.size(), 67u + std::size(kExtensions));
    for (const char *name : kExtensions)
        EXPECT_EQ(declared.count(name), 1u) << name;

    const std::string cmd = std::string("nm -D --defined-only ") + SONDRIK_LIBRARY;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::istringstream ls(line);
        std::string addr, kind, name;
        ls >> addr >> kind >> name;
        if (name.empty())
            continue;
        if (kind == "T" || kind == "W" || kind == "D" || kind == "B" || kind == "i")
            exported.insert(name);
    }
    pclose(p);
    EXPECT_EQ(exported, declared);
}
