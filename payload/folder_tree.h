// Removing a tree of folders through directory descriptors, never by path and never
// following a link, for the installer front end (its staging folders, an old target) and
// `tabula unwrap` (a staging folder it gives up). A neighbour who can rename or plant names
// beside the tree can change nothing outside it: every folder is opened without following
// links, checked to be the tree owner's, changed through what was opened, and removed only
// while its name still leads to it.
#ifndef PAYLOAD_FOLDER_TREE_H_
#define PAYLOAD_FOLDER_TREE_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace vessel {

// The names in the open folder fd, "." and ".." left out. False with errno set.
bool ReadFolderNames(int fd, std::vector<std::string>& names);

// Empties the open folder fd, whose folders must all belong to owner (EPERM otherwise).
// Folders its owner cannot search or read are opened up first (a tree may hold read-only
// ones). At most two descriptors are open at a time, however deep the tree: the way back up
// goes through "..", checked to be the folder it came from. False with errno set.
bool EmptyFolder(int fd, uid_t owner);

// Removes folder name of the open folder parent and everything in it, when it is a folder of
// this process's user. A missing name is no error. False with errno set.
bool RemoveFolder(int parent, const std::string& name);

}  // namespace vessel

#endif  // PAYLOAD_FOLDER_TREE_H_
