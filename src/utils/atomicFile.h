#pragma once
// Files written whole through a temporary file beside them. Output folders may be writable by
// other users, who can plant a symbolic link under any name a run is about to write: every
// temporary is therefore made anew by this run (a stale file of its name is removed first,
// and the open neither follows a link nor takes over an existing file). A target that is a
// symbolic link is replaced by the file; what it leads to is never opened.
#include <fcntl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

// How the temporary file beside a target is named. `fixed` ("<path>.tmp") lets a later run
// of the same program replace what an interrupted one left; `perProcess`
// ("<path>.<process id>.tmp") keeps the writes of runs that share a folder apart.
enum class TemporaryName { fixed, perProcess };

// The temporary file that writing `path` goes through.
std::string temporaryPathFor(const std::string& path, TemporaryName name);

// A folder that files are written into. Held through an open descriptor, names are resolved
// against the folder itself, wherever it has been moved or whatever now has its name; given
// as a path, they are resolved as that path followed by the name.
class WriteFolder {
public:
    // The working directory: names are paths.
    WriteFolder() = default;
    // `path` is empty or ends with "/".
    explicit WriteFolder(std::string path) : path_(std::move(path)) {}
    // `fd` (not owned) is an open descriptor of the folder; `shown` is the folder as messages
    // name it, with its trailing "/".
    WriteFolder(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)) {}

    int fd() const { return fd_; }
    // `name` as the system calls take it, relative to fd().
    std::string at(const std::string& name) const { return path_ + name; }
    // `name` as messages name it.
    std::string shown(const std::string& name) const { return shown_ + path_ + name; }

private:
    int fd_ = AT_FDCWD;
    std::string shown_;
    std::string path_;
    std::shared_ptr<const int> owned_;  // a descriptor that this folder closes when its last copy goes

    friend WriteFolder subfolder(const WriteFolder& folder, const std::string& name);
};

// The folder `name` in `folder`, made unless it is there and held open, so that what is written
// into it stays in it. A symbolic link in its place is followed when it belongs to the user
// who runs the program or to root, and refused otherwise (folderLink.h). Raises naming the
// folder, and what has its name, when it cannot be made or opened.
WriteFolder subfolder(const WriteFolder& folder, const std::string& name);

// Opens the file `name` of `folder` for writing as a file of this process alone: whatever
// has the name is removed first (a file of an interrupted run, or a planted link), and the
// file is then created, failing rather than following a link or opening a file that appeared
// meanwhile. Returns the stream, or nullptr with the reason in errno.
std::FILE* openFreshFile(const WriteFolder& folder, const std::string& name);

// Renames the file `from` of `folder` onto `to` of the same folder. A `to` that is a symbolic
// link is replaced by the file, and what it leads to is left as it is. Returns "" when
// renamed, otherwise the reason.
std::string replaceFile(const WriteFolder& folder, const std::string& from, const std::string& to);

// Writes `bytes` to the temporary file beside `path` and renames that file onto `path`, so
// the file holds all of the bytes or keeps its earlier state (or stays absent). Every write
// and the close are checked, since a full disk often shows only there. A failure removes
// the temporary file and raises an error naming the file and the system's reason.
void writeFileAtomically(const std::string& path, const std::string& bytes,
                         TemporaryName name = TemporaryName::fixed);
// The same for the file `name` of `folder`.
void writeFileAtomically(const WriteFolder& folder, const std::string& name, const std::string& bytes,
                         TemporaryName tmpName = TemporaryName::fixed);

// Writes a small file of this process's, `name` in `folder`, and removes it: whether the
// folder takes files. Returns "" when it does, otherwise the reason.
std::string probeFolder(const std::string& folder, const std::string& name);
