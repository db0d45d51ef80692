// Owners of the C library's file and directory streams: FilePtr closes its FILE* and DirPtr
// its DIR* when they go, on every way out of a scope. Like any unique_ptr, one thread at a
// time per object.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>

namespace vorel {

struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
// A stream whose close result does not matter (a read). A write that must know whether its
// data reached the file closes by hand: closeChecked.
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Closes the stream now; whether every write and the close succeeded (false for none).
inline bool closeChecked(FilePtr file) { return file && std::fclose(file.release()) == 0; }

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

}  // namespace vorel
