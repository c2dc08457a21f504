/*
 * Turns a symbol file into a list of symbols whose operands have been checked, and finds one
 * operand by name. ReadSymbolTable takes the file line by line: Fields cuts a line into operand,
 * symbol, comment and format, Notation rewrites the operand, and ParseValueOperand must accept the
 * result before the row is stored. Blank lines, comment lines, headers and blocks are passed over,
 * while the first bad line ends the read with an error. LookupSymbol reads the whole table anew on
 * each call and keeps nothing between calls.
 */
#include "convert/symbol_table.h"

#include "convert/s5_formats.h"
#include "convert/value_operand.h"

#include <cctype>
#include <fstream>

namespace sondrik {

namespace {

constexpr size_t kLongestLine = 4096;

// Blanks go first and then one pair of enclosing quotes, so blanks inside the quotes survive: ` "
// a " ` gives ` a ` with its blanks. The size test keeps a lone quote from counting as both ends.
std::string Trim(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    std::string t = s.substr(a, b - a);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
        t = t.substr(1, t.size() - 2);
    return t;
}

std::string Upper(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Starts with one empty field, so n separators outside quotes give n+1 fields and empty ones keep
// their place. Quotes stay in the field; Trim takes them off later.
std::vector<std::string> Split(const std::string &line, char sep)
{
    std::vector<std::string> out(1);
    bool quoted = false;
    for (char c : line) {
        if (c == '"')
            quoted = !quoted;
        if (c == sep && !quoted)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// The S5 notation of an operand as the tables write it: "M 7.0", "I 0.1", "QW 4", "C 3",
// "DB10.DW4"; blanks dropped, English mnemonics in German.
std::string Notation(const std::string &text)
{
    std::string s;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The leading letters are compared as a whole, so "I 0.1" becomes "E0.1" and "IW 4" becomes
    // "EW4", without "I" matching the start of "IW".
    size_t letters = 0;
    while (letters < s.size() && std::isalpha(static_cast<unsigned char>(s[letters])))
        ++letters;
    std::string area = s.substr(0, letters);
    static const struct {
        const char *english, *german;
    } names[] = {{"I", "E"}, {"IB", "EB"}, {"IW", "EW"}, {"ID", "ED"}, {"Q", "A"},   {"QB", "AB"},
                 {"QW", "AW"}, {"QD", "AD"}, {"C", "Z"},  {"PIW", "PE"}, {"PQW", "PA"}, {"PW", "PE"}};
    for (const auto &n : names)
        if (area == n.english && s.rfind("DB", 0) != 0)
            return n.german + s.substr(letters);
    return s;
}

bool IsBlock(const std::string &operand)
{
    std::string s = Notation(operand);
    // Digits must fill the rest and a dot rules the block out: "FB 12" is a block, but "DB10.DW4"
    // is a data word and stays in the table.
    for (const char *b : {"OB", "PB", "FB", "SB", "DB", "FX", "DX"})
        if (s.rfind(b, 0) == 0 && s.size() > 2 && s.find('.') == std::string::npos &&
            s.find_first_not_of("0123456789", 2) == std::string::npos)
            return true;
    return false;
}

// operand, symbol, comment, format of one line; false for a line without an assignment.
bool Fields(const std::string &line, std::vector<std::string> &f)
{
    // The order decides lines that hold several separators: a tab wins, so commas and semicolons
    // in a comment remain text, and a semicolon separates only where the line has no comma.
    if (line.find('\t') != std::string::npos)
        f = Split(line, '\t');
    else if (line.find(';') != std::string::npos && line.find(',') == std::string::npos)
        f = Split(line, ';');
    else if (line.find(',') != std::string::npos)
        f = Split(line, ',');
    else {
        // fixed columns: operand (mnemonic and address, maybe apart), symbol, comment
        std::vector<std::string> words;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
                ++i;
            const size_t start = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
                ++i;
            if (i > start)
                words.push_back(line.substr(start, i - start));
        }
        if (words.empty())
            return false;
        // k is the index of the symbol's word. For "M 7.0 MOTOR main drive" the operand joins to
        // "M7.0" and k becomes 2; for "M7.0 MOTOR" the first word already ends in a digit, so k
        // stays 1.
        size_t k = 1;
        std::string operand = words[0];
        if (words.size() > 1 && !std::isdigit(static_cast<unsigned char>(operand.back())) &&
            std::isdigit(static_cast<unsigned char>(words[1][0])))
            operand += words[k++];
        f = {operand, k < words.size() ? words[k] : ""};
        std::string comment;
        // The comment is cut from the line itself, not joined from the words, which keeps its
        // inner spacing.
        const auto at = k + 1 < words.size() ? line.find(words[k + 1], line.find(words[k]) + words[k].size())
                                             : std::string::npos;
        if (at != std::string::npos)
            comment = line.substr(at);
        f.push_back(comment);
    }
    // SEQ lines start with a tab: an empty first field
    if (!f.empty() && Trim(f[0]).empty())
        f.erase(f.begin());
    for (auto &x : f)
        x = Trim(x);
    // The caller indexes f[0] to f[3] without a size check, so short lines are padded with empty
    // fields.
    while (f.size() < 4)
        f.emplace_back();
    return !(f[0].empty() && f[1].empty());
}

} // namespace

bool ReadSymbolTable(const std::string &file, std::vector<Symbol> &out, std::string &error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = file + ": cannot be read";
        return false;
    }
    // Cleared once the file is open; after a bad line it still holds the rows read before it.
    out.clear();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.size() > kLongestLine) {
            error = file + ":" + std::to_string(number) + ": line longer than 4096 characters";
            return false;
        }
        // The binary stream leaves the carriage return of a CR LF line end in place.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A UTF-8 byte order mark would otherwise become part of the first operand.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        const std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#')
            continue;
        std::vector<std::string> f;
        if (!Fields(line, f))
            continue;
        const auto where = [&] { return file + ":" + std::to_string(number) + ": "; };
        if (Upper(f[0]) == "OPERAND" || Upper(f[0]) == "ADDRESS") // a header line
            continue;
        // Tested before the symbol is required, so a block without a symbol is no error.
        if (IsBlock(f[0]))
            continue;
        if (f[1].empty()) {
            error = where() + "no symbol for " + f[0];
            return false;
        }
        std::string operand = Notation(f[0]);
        if (!f[3].empty()) {
            int32_t format = 0, length = 0;
            if (ParseFormatName(f[3], format, length) != kValueOk) {
                error = where() + "unknown format '" + f[3] + "' (KF KH KY KM KC<n> KT KZ KG DD DW32)";
                return false;
            }
            // The name is rebuilt from the parsed format, so "kc16" is stored as ":KC16" whatever
            // case the table used.
            operand += ":" + FormatName(format, length);
        }
        ValueOperand v;
        // Parsed as a check; v is dropped and the operand is stored as text.
        const int32_t r = ParseValueOperand(operand, v);
        if (r != kOperandOk) {
            error = where() + "'" + f[0] + (f[3].empty() ? "" : "' with format '" + f[3]) + "' is no operand" +
                    (r == kOperandFormat ? " that holds this format" : " (M 7.0, MW 10, E 0.1, DB10.DW4, T 2 ...)");
            return false;
        }
        // Names are compared exactly, so "Motor" and "MOTOR" may both stand in one table.
        for (const auto &s : out)
            if (s.name == f[1]) {
                error = where() + "symbol '" + f[1] + "' given twice";
                return false;
            }
        out.push_back({f[1], operand, f[2]});
    }
    return true;
}

bool LookupSymbol(const std::string &file, const std::string &name, std::string &operand, std::string &error)
{
    std::vector<Symbol> table;
    // A bad line anywhere in the table fails the lookup, even when the wanted symbol stands before
    // it.
    if (!ReadSymbolTable(file, table, error))
        return false;
    const Symbol *found = nullptr;
    int loose = 0;
    for (const auto &s : table) {
        if (s.name == name) {
            operand = s.operand;
            return true;
        }
        // Remembered but not returned yet, since an exact match may follow. With "Motor" and
        // "MOTOR" in the table, "MOTOR" finds its own row, while "motor" matches two and ends as
        // unknown.
        if (Upper(s.name) == Upper(name)) {
            found = &s;
            ++loose;
        }
    }
    if (loose == 1) {
        operand = found->operand;
        return true;
    }
    error = file + ": no symbol '" + name + "'";
    return false;
}

} // namespace sondrik
