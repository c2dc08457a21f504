#pragma once
// A small profile (INI) file: [Section] lines and Key=Value lines.
//
// The whole file is held in memory: read it once, do every lookup and change on the
// model, then write it back in one go. Lookups match section and key names without
// regard to ASCII letter case, and the first match wins: the first section of a name,
// and in it the first line of a key. Values are trimmed of surrounding blanks and read
// as at most 254 characters. Every line the model does not change (comments, junk,
// duplicate sections, blank lines) is written back as it was read. LF and CRLF line
// ends are both read; a file that used CRLF is written with CRLF, any other with LF.
//
// Writing goes through a temporary file in the same directory, flushed to the disk and
// renamed over the target, so the target always holds either the old or the new text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sondrik {

class TProfileFile {
public:
    // Longest value text a lookup yields; longer values are cut.
    static constexpr size_t kMaxValueLength = 254;

    enum class ReadResult {
        Read,    // the file was read into the model
        Missing, // no file of that name; the model is empty
        Failed,  // the name exists but cannot be read as a regular file; the model is empty
    };

    // Replaces the model with the file's contents.
    ReadResult Read(const std::string &path);
    // Replaces the model with the given text.
    void Parse(std::string_view text);
    // The model as file text.
    std::string Text() const;
    // Writes the model to path through a temporary file and a rename. False when the
    // file could not be written; the old file (if any) is then left unchanged. An
    // existing file without write permission (or a non-regular file) is not replaced.
    // A writable file in a directory where no temporary file can be made is rewritten
    // in place instead (owner and mode kept).
    bool Write(const std::string &path) const;

    // The value of key in section (without the double quotes around a quoted value);
    // nullopt when the section or the key is missing.
    std::optional<std::string> Find(std::string_view section, std::string_view key) const;
    // The value of key in section, or def when the section or the key is missing.
    std::string Get(std::string_view section, std::string_view key, std::string_view def) const;
    // Sets key in section: replaces the key's first line in place, or appends the key to
    // the section, or appends the section to the file. Names are trimmed. Refused (false,
    // nothing changed) for text that would not read back as written: a line break
    // anywhere, an empty key, a key holding '=' or a section name holding ']'.
    bool Set(std::string_view section, std::string_view key, std::string_view value);

    // The distinct section names, each as spelled by its first occurrence, in file order.
    std::vector<std::string> SectionNames() const;

    bool UsesCrLf() const { return crlf_; }

private:
    struct Section {
        bool hasHeader = false;
        std::string header; // the header line as read (or as made)
        std::string name;   // the name between the brackets, trimmed
        std::vector<std::string> lines;
        std::unordered_map<std::string, size_t> keys; // lower-cased key -> first line
    };

    void Clear();
    const Section *FindSection(std::string_view name) const;

    std::vector<Section> sections_; // sections_[0] holds the lines before the first header
    std::unordered_map<std::string, size_t> index_; // lower-cased name -> first section
    bool crlf_ = false;
};

} // namespace sondrik
