/*
 * Adds failure handling and errno reporting to the tree helpers it calls, with a move built from
 * rename, then copy, then removal, plus a link check on paths.
 */
#include "engine/local_tree.h"

#include <cerrno>
#include <string>

#include "util/file_tree.h"
#include "util/log.h"
#include "util/paths.h"

namespace vorel {

namespace {

// Removes whatever is at path: a folder tree, or a file or link.
bool removeAny(const std::string& path) {
  ItemStat st;
  // An item already gone counts as removed.
  if (itemStat(path, &st) != 0) return errno == ENOENT;
  if (st.kind == EntryKind::kFolder) return removeTree(path);
  return removeFileUtf8(path) == 0;
}

}  // namespace

bool removeTree(const std::string& path) { return removeFolderTree(path); }

bool copyTree(const std::string& from, const std::string& to) {
  ItemStat st;
  // This must come before the copy, since the cleanup after a failure deletes whatever is at to.
  if (itemStat(to, &st) == 0) {
    errno = EEXIST;
    return false;
  }
  const bool ok = copyItemTree(from, to);
  if (!ok) {
    // The cleanup can overwrite errno, which moveItem logs and its callers read.
    const int saved = errno;
    (void)removeAny(to);
    errno = saved;
  }
  return ok;
}

int moveItem(const std::string& from, const std::string& to) {
  if (renameFileUtf8(from, to) == 0) return 0;
  if (errno != EXDEV) return -1;
  logPrint("%s and %s lie on different file systems: copying\n", from.c_str(), to.c_str());
  if (!copyTree(from, to)) {
    logPrint("copying %s failed, errno:%d\n", from.c_str(), errno);
    return -1;
  }
  if (!removeAny(from)) {
    logPrint("%s was copied but could not be removed\n", from.c_str());
    // The copy at to is kept, because from may already be partly gone.
    errno = EIO;
    return -1;
  }
  return 0;
}

bool noLinkBelow(const std::string& root, const std::string& path) {
  // With root "/r" and path "/r/a/b", pos starts at 3, "/r/a" is examined and "b" is not.
  size_t pos = root.size() + 1;
  for (;;) {
    const size_t sep = path.find(kSep, pos);
    if (sep == std::string::npos) return true;  // the last component is not checked
    ItemStat st;
    if (itemStat(path.substr(0, sep), &st) != 0) return true;
    if (st.kind == EntryKind::kLink) return false;
    pos = sep + 1;
  }
}

}  // namespace vorel
