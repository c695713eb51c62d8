#pragma once
// Output folders that are symbolic links. A user may keep an output folder on another disk
// through a link of their own; a link that another user made in a shared folder would lead
// the run's files wherever that user chooses. A link is therefore followed as a folder when
// it belongs to the user who runs the program or to root, much as the kernel rules for links
// in shared folders, and refused otherwise.
#include <sys/stat.h>

#include <string>

// Why the link whose status is `link` may not be followed as a folder, naming it as `shown`
// and its owner; "" when it may be.
std::string foreignFolderLink(const struct stat& link, const std::string& shown);

// Raises, naming the folder and the link's owner, when the last component of the path
// `folder` (a trailing "/" aside) is a link that may not be followed.
void refuseForeignFolderLink(const std::string& folder);
