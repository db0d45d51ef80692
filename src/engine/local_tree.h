// Whole-tree operations on local items for the remote application: removing a folder tree,
// copying a tree, and moving an item even across file systems. None of them follows a
// symbolic link: a link is removed, copied or moved as a link, never what it points to.
// Free functions without shared state: any thread.
#pragma once

#include <string>

namespace vorel {

// Removes the folder path with everything in it, without a shell. path itself must be a
// folder (not a link to one), else nothing happens and the result is false. Folders inside
// that lack the owner's write bit are given it first. True when everything went.
bool removeTree(const std::string& path);

// Copies the file, link or folder tree from onto to, which must not exist. Files keep their
// content, mode and modification time; devices, FIFOs and sockets are left out (logged).
// On failure whatever was copied is removed again and the result is false.
bool copyTree(const std::string& from, const std::string& to);

// Moves from onto to, which must not exist: a rename, or where the two lie on different
// file systems, a copy followed by the removal of from. 0 on success; -1 with errno
// otherwise (EEXIST when to exists). A copy whose source cannot be removed completely
// leaves the copy at to and reports -1: the item is then in both places, never in none.
int moveItem(const std::string& from, const std::string& to);

// Whether no folder between root (itself not checked) and the parent of path is a symbolic
// link, so that an operation on path stays inside root. A component that does not exist
// ends the check (nothing below it exists either). REQUIRES: path begins with root + "/".
bool noLinkBelow(const std::string& root, const std::string& path);

}  // namespace vorel
