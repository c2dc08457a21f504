/*
 * Parses INI text into a list of sections, answers lookups from that list and turns it back into
 * text. Parse files each line under the section opened last. Two levels of hash maps, index_ for
 * sections and keys inside a section, hold positions under lower-cased names, so the stored lines
 * stay the one source of the values. Those positions hold because sections are only appended and
 * Set moves nothing but blank lines. Read and Parse begin with Clear, whose headerless first
 * section the parsing loop and SectionNames count on.
 */
#include "config/profile_file.h"

#include "platform/files.h"

#include <climits>

namespace sondrik {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A section header: first non-blank character '[', name up to the next ']'.
std::optional<std::string_view> HeaderName(std::string_view line)
{
    std::string_view t = Trim(line);
    if (t.empty() || t.front() != '[')
        return std::nullopt;
    // Text behind the bracket is not part of the name: "[A] note" names A, while Parse keeps the
    // whole line as the header for writing back.
    const size_t close = t.find(']', 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    return Trim(t.substr(1, close - 1));
}

// Both views point into the line given to ParseKey and die with it or when it is changed.
struct KeyLine {
    std::string_view key;
    std::string_view value;
};

// A key line: the text before the first '=' is the key, the text after it the value,
// both trimmed.
std::optional<KeyLine> ParseKey(std::string_view line)
{
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return KeyLine{Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))};
}

std::string Cut(std::string_view v)
{
    return std::string(v.substr(0, TProfileFile::kMaxValueLength));
}

// A value in double quotes is read without them.
std::string_view Unquoted(std::string_view v)
{
    // The size test keeps a lone double quote from counting as both the opening and the closing
    // one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        return v.substr(1, v.size() - 2);
    return v;
}

} // namespace

void TProfileFile::Clear()
{
    sections_.clear();
    sections_.emplace_back();
    index_.clear();
    crlf_ = false;
}

void TProfileFile::Parse(std::string_view text)
{
    Clear();
    const size_t firstLf = text.find('\n');
    // Only the first line end decides, so a file with mixed line ends is written with one kind
    // throughout. The test for firstLf > 0 guards the look at the character before it.
    crlf_ = firstLf != std::string_view::npos && firstLf > 0 && text[firstLf - 1] == '\r';

    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        const size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Carriage returns before the line feed belong to the line end.
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos = next;

        if (auto name = HeaderName(line)) {
            Section s;
            s.hasHeader = true;
            s.header = std::string(line);
            s.name = std::string(*name);
            // Must run before the push_back, while sections_.size() is still the position the new
            // section will get. For a repeated name try_emplace keeps the first position; the
            // later section is stored all the same, so that Text can write it.
            index_.try_emplace(Lower(*name), sections_.size());
            sections_.push_back(std::move(s));
            continue;
        }
        // Before any header this is sections_[0], which index_ does not list, so lookups by name
        // do not reach its keys.
        Section &s = sections_.back();
        // s.lines.size() is the position of the line appended just below, so the two steps cannot
        // be swapped.
        if (auto kl = ParseKey(line))
            s.keys.try_emplace(Lower(kl->key), s.lines.size());
        s.lines.emplace_back(line);
    }
}

TProfileFile::ReadResult TProfileFile::Read(const std::string &path)
{
    Clear();
    std::string text;
    switch (ReadWholeFile(path, text)) {
    case FileReadResult::Missing:
        return ReadResult::Missing;
    case FileReadResult::Failed:
        return ReadResult::Failed;
    case FileReadResult::Read:
        break;
    }
    Parse(text);
    return ReadResult::Read;
}

std::string TProfileFile::Text() const
{
    const char *eol = crlf_ ? "\r\n" : "\n";
    std::string out;
    for (const Section &s : sections_) {
        if (s.hasHeader) {
            out += s.header;
            out += eol;
        }
        for (const std::string &l : s.lines) {
            out += l;
            out += eol;
        }
    }
    return out;
}

const TProfileFile::Section *TProfileFile::FindSection(std::string_view name) const
{
    // The returned pointer goes into sections_ and is invalid once Set appends a section.
    auto it = index_.find(Lower(Trim(name)));
    return it == index_.end() ? nullptr : &sections_[it->second];
}

std::optional<std::string> TProfileFile::Find(std::string_view section, std::string_view key) const
{
    const Section *s = FindSection(section);
    if (!s)
        return std::nullopt;
    auto it = s->keys.find(Lower(Trim(key)));
    if (it == s->keys.end())
        return std::nullopt;
    // ParseKey cannot come back empty here, since keys lists only lines that hold '='. The quotes
    // go before the cut, so they do not count towards the length limit.
    return Cut(Unquoted(ParseKey(s->lines[it->second])->value));
}

std::string TProfileFile::Get(std::string_view section, std::string_view key, std::string_view def) const
{
    if (auto v = Find(section, key))
        return *v;
    return Cut(def);
}

bool TProfileFile::Set(std::string_view section, std::string_view key, std::string_view value)
{
    section = Trim(section);
    key = Trim(key);
    auto breaks = [](std::string_view t) { return t.find_first_of("\r\n") != std::string_view::npos; };
    if (breaks(section) || breaks(key) || breaks(value) || key.empty() ||
        key.find('=') != std::string_view::npos || section.find(']') != std::string_view::npos)
        return false;
    const std::string lowerName = Lower(section);
    auto found = index_.find(lowerName);
    size_t si;
    if (found == index_.end()) {
        Section s;
        s.hasHeader = true;
        s.header.append("[").append(section).append("]");
        s.name = std::string(section);
        si = sections_.size();
        sections_.push_back(std::move(s));
        index_.emplace(lowerName, si);
    } else {
        si = found->second;
    }
    Section &s = sections_[si];

    const std::string lowerKey = Lower(key);
    auto k = s.keys.find(lowerKey);
    if (k != s.keys.end()) {
        // Keep the key as the file spells it; only the value changes.
        std::string &line = s.lines[k->second];
        // Copied because the key is a view into the very line that is overwritten next. "Port = 1"
        // set to 2 becomes "Port=2".
        const std::string kept(ParseKey(line)->key);
        line = kept + "=" + std::string(value);
        return true;
    }
    // Append after the section's last non-blank line, so the blank lines that separate
    // it from the next section stay behind it. Only blank lines move, and no key line
    // index changes.
    size_t at = s.lines.size();
    while (at > 0 && Trim(s.lines[at - 1]).empty())
        --at;
    s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(at), std::string(key) + "=" + std::string(value));
    s.keys.emplace(lowerKey, at);
    return true;
}

std::vector<std::string> TProfileFile::SectionNames() const
{
    std::vector<std::string> names;
    names.reserve(index_.size());
    for (size_t i = 1; i < sections_.size(); ++i) {
        // A repeated section finds the position of the first one instead of its own and is left
        // out.
        auto it = index_.find(Lower(sections_[i].name));
        if (it != index_.end() && it->second == i)
            names.push_back(sections_[i].name);
    }
    return names;
}

bool TProfileFile::Write(const std::string &path) const
{
    if (path.empty())
        return false;
    return ReplaceFileContents(path, Text());
}

} // namespace sondrik
