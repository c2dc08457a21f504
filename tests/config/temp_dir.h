/*
 * Ties scratch files and the working directory to object lifetimes. A TempDir makes a uniquely
 * named directory, hands out paths below it, and runs RemoveTree on it when it ends. WriteFile and
 * ReadFile work in binary mode, so line ends and NUL bytes reach a test unchanged, while Lines
 * splits such text and hides the difference between LF and CRLF. A ChangeDir that enters a TempDir
 * should be declared after it, so that the old directory is restored before the tree is removed.
 */
#pragma once
// A private temporary directory for a test, removed with everything in it afterwards,
// and small whole-file helpers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace configtest {

inline void RemoveTree(const std::string &path)
{
    // lstat does not follow links, so a symbolic link is itself unlinked and its target stays
    // untouched. A path that is already gone ends the call quietly.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
        if (DIR *d = ::opendir(path.c_str())) {
            // The names are collected and the stream closed before recursing, so no entry is
            // removed under a running readdir and nested levels do not pile up open descriptors.
            std::vector<std::string> names;
            while (dirent *e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..")
                    names.push_back(n);
            }
            ::closedir(d);
            for (const auto &n : names)
                RemoveTree(path + "/" + n);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

class TempDir {
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/sondrik-config-XXXXXX";
        // mkdtemp overwrites the X characters in place, so templ must be writable and holds the
        // real name afterwards.
        if (!::mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() { RemoveTree(path_); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    // Names in the directory, "." and ".." left out.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        if (DIR *d = ::opendir(path_.c_str())) {
            while (dirent *e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..")
                    names.push_back(n);
            }
            ::closedir(d);
        }
        return names;
    }

private:
    std::string path_;
};

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

// Runs the current directory in dir for the lifetime of the object.
class ChangeDir {
public:
    explicit ChangeDir(const std::string &dir)
    {
        char buf[4096];
        if (!::getcwd(buf, sizeof buf) || ::chdir(dir.c_str()) != 0)
            throw std::runtime_error("chdir failed");
        old_ = buf;
    }
    ~ChangeDir() { (void)!::chdir(old_.c_str()); }
    ChangeDir(const ChangeDir &) = delete;
    ChangeDir &operator=(const ChangeDir &) = delete;

private:
    std::string old_;
};

} // namespace configtest
