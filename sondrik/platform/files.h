#pragma once
// Whole-file reads and atomic replacement, for the configuration file layer.
#include <string>

namespace sondrik {

enum class FileReadResult {
    Read,    // the whole file is in `text`
    Missing, // no file of that name
    Failed,  // the name exists but cannot be read as a regular file
};

// Reads the regular file `path` whole into `text`.
FileReadResult ReadWholeFile(const std::string &path, std::string &text);

// Replaces the contents of `path` with `text` through a temporary file in the same
// directory, flushed to the disk and moved over the target, so the target always holds
// either the old or the new text. A link is followed: the file it points to is replaced.
// False when the file could not be written; the old file (if any) is then left unchanged.
// An existing file without write permission (or a non-regular file) is not replaced. A
// writable file that cannot be replaced (in a directory where no temporary file can be
// made, or on Windows held open by another program without delete sharing) is rewritten
// in place; false only when even that fails.
bool ReplaceFileContents(const std::string &path, const std::string &text);

// True when `path` names an existing file that is not a directory (relative names are
// resolved against the current directory).
bool IsExistingFile(const std::string &path);

} // namespace sondrik
