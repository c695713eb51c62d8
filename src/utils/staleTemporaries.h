#pragma once
// Temporary files named after the process that writes them ("<name>.<process id>.tmp" and
// the like) stay behind when that process is killed; later runs remove them.
#include <functional>
#include <string>

// The process id that `name` spells between `before` and `after`, written as
// std::to_string writes an id (decimal digits, no sign, no leading zero, within a process
// id's range); -1 when `name` is not of that form.
long processIdBetween(const std::string& name, const std::string& before, const std::string& after);

// Removes each regular file directly in `folder` whose name `writerOf` gives a process id
// for (-1: not a temporary), unless a process of that id exists, which may be writing it.
// Symbolic links, folders, and files that cannot be removed are left as they are.
void removeTemporariesOfEndedProcesses(const std::string& folder,
                                       const std::function<long(const std::string& name)>& writerOf);
