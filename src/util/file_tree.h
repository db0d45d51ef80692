// Whole-tree file calls: removing a folder tree and copying an item with everything in it.
// Neither follows a symbolic link (on Windows also a junction): a link is removed or copied as
// a link, never what it points to. The platform's side is in file_tree_posix.cpp and
// file_tree_win.cpp. Free functions without shared state: any thread.
#pragma once

#include <string>

namespace vorel {

// Removes the folder path with everything in it. path itself must be a folder (not a link to
// one), else nothing happens and the result is false. Folders inside that cannot be written
// (POSIX: no write bit for the owner) and read-only files (Windows) are made writable first.
// True when everything went.
bool removeFolderTree(const std::string& path);

// Copies the file, link or folder tree from as the new item to, whose parent must exist.
// Files keep their content, modification time and mode (POSIX) or attributes (Windows);
// devices, FIFOs and sockets are left out (logged). On failure the partial copy stays for the
// caller to remove, and the result is false.
bool copyItemTree(const std::string& from, const std::string& to);

}  // namespace vorel
