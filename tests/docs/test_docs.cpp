// The reference documentation keeps up with the library: an entry for every export, and the
// code table as the library has it.
#include "code_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> Matches(const std::string &text, const std::regex &re)
{
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1]);
    return out;
}

} // namespace

TEST(Docs, EveryExportHasAnEntryWithItsSignature)
{
    const std::string header = ReadFile(SONDRIK_HEADER);
    const std::string docs = ReadFile(std::string(SONDRIK_DOCS) + "/exports.md");
    ASSERT_FALSE(docs.empty());
    const auto exported = Matches(header, std::regex(R"(RK512_API\([^)]*\)\s*(RK512_\w+)\s*\()"));
    const auto entries = Matches(docs, std::regex(R"(\n### `(RK512_\w+)`\n)"));
    ASSERT_GE(exported.size(), 67u);
    for (const auto &name : exported) {
        EXPECT_EQ(entries.count(name), 1u) << "docs/exports.md has no entry for " << name;
        // The entry opens with a C block that declares the function.
        const std::regex signature("\n### `" + name + "`\n```c\n[^`]*\\b" + name + "\\(");
        EXPECT_TRUE(std::regex_search(docs, signature)) << "no signature under the entry of " << name;
    }
    for (const auto &name : entries)
        EXPECT_EQ(exported.count(name), 1u) << "docs/exports.md describes " << name << ", which is not exported";
}

TEST(Docs, CodeTableIsTheLibrarysOwn)
{
    const std::string expected = docs::CodeTableMarkdown();
    const std::string actual = ReadFile(std::string(SONDRIK_DOCS) + "/error-codes.md");
    if (actual != expected) {
        const std::string fresh = ::testing::TempDir() + "error-codes.md";
        std::ofstream(fresh) << expected;
        FAIL() << "docs/error-codes.md differs from the library's table; the table as it is now: " << fresh;
    }
}
