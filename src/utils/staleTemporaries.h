#pragma once
// Temporary files named after the process that writes them ("<name>.<process id>.tmp" and
// the like) stay behind when that process is killed; later runs remove them.
#include <functional>
#include <string>

// The process id that `name` spells between `before` and `after`, written as
// std::to_string writes an id (decimal digits, no sign, no leading zero, within a process
// id's range); -1 when `name` is not of that form.
long processIdBetween(const std::string& name, const std::string& before, const std::string& after);

// Who may be writing the temporaries of a folder: only the holder of the folder's lock (each
// process writes them only while it holds the lock, and the caller holds it now), or any
// process.
enum class TemporaryWriters { lockHolder, anyProcess };

// Removes each regular file directly in `folder` whose name `writerOf` gives a process id
// for (-1: not a temporary), unless a process of that id exists, which may be writing it.
// With any process as a writer, nothing is removed where this process cannot see every
// process (in a child PID namespace), since a live writer's id may name no process here.
// Symbolic links, folders, and files that cannot be removed are left as they are.
void removeTemporariesOfEndedProcesses(const std::string& folder,
                                       const std::function<long(const std::string& name)>& writerOf,
                                       TemporaryWriters writers);
// The same for the folder open as the descriptor `folder`, wherever it is now; nothing is
// removed from a folder that cannot be listed.
void removeTemporariesOfEndedProcesses(int folder, const std::function<long(const std::string& name)>& writerOf,
                                       TemporaryWriters writers);
