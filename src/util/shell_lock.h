// The lock test behind isFileLocked, with the table of processes' descriptors it reads made
// replaceable, so that tests can show which descriptors it looks at.
//
// The test must neither wait on nor disturb anything but the file it asks about:
// - a descriptor of another process is first known by its link text and the mount id in its
//   fdinfo entry, both answered by /proc without asking any file system; only descriptors on
//   the file's own file system are compared by device and inode, and then from the file
//   system's cached attributes (statx with AT_STATX_DONT_SYNC), so that a stale network mount
//   or a stuck FUSE daemon elsewhere on the machine cannot stop the call;
// - the table is read in one pass per call;
// - a file this process holds open is never opened again (closing any descriptor of a file
//   drops every fcntl lock the process holds on it: SQLite's locks on its databases), and
//   other processes' locks are read from /proc/locks instead of being probed.
// Any thread; a DescriptorTable is used by one call at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vorel {

// Which file a descriptor refers to: the device as stat reports it, and the inode.
struct FileIdentity {
  uint32_t devMajor = 0;
  uint32_t devMinor = 0;
  uint64_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One descriptor of one process, as the pass meets it.
struct DescriptorRef {
  pid_t pid = 0;
  int fd = -1;
};

// What the lock test reads about the machine's processes. The /proc table below is the real
// one; every call but identity() is answered by /proc alone.
class DescriptorTable {
 public:
  virtual ~DescriptorTable() = default;
  virtual pid_t ownPid() = 0;
  // The text of /proc/self/mountinfo; empty when it cannot be read.
  virtual std::string mountInfo() = 0;
  // The text of /proc/locks; nullopt when it cannot be read.
  virtual std::optional<std::string> lockTable() = 0;
  // The pass: visit is called for each descriptor of each process that may be looked at,
  // this process's own included, until it returns false. linkText, fdInfo and identity are
  // only called from inside visit, for the descriptor it was given.
  virtual void forEachDescriptor(const std::function<bool(const DescriptorRef&)>& visit) = 0;
  // The descriptor's link ("/home/u/a.txt", "socket:[77]"); false when it is gone.
  virtual bool linkText(const DescriptorRef& d, std::string* text) = 0;
  // The text of the descriptor's fdinfo entry ("pos:", "flags:", "mnt_id:", "ino:" lines).
  virtual bool fdInfo(const DescriptorRef& d, std::string* text) = 0;
  // The identity of the file behind the descriptor, from cached attributes. The only call
  // that reaches the descriptor's file system.
  virtual bool identity(const DescriptorRef& d, FileIdentity* id) = 0;
};

// The table of this machine, read from /proc.
class ProcDescriptorTable final : public DescriptorTable {
 public:
  pid_t ownPid() override;
  std::string mountInfo() override;
  std::optional<std::string> lockTable() override;
  void forEachDescriptor(const std::function<bool(const DescriptorRef&)>& visit) override;
  bool linkText(const DescriptorRef& d, std::string* text) override;
  bool fdInfo(const DescriptorRef& d, std::string* text) override;
  bool identity(const DescriptorRef& d, FileIdentity* id) override;

 private:
  // The process being visited, its /proc/<pid>/fd folder and its fdinfo folder (opened on
  // the first question about one of its descriptors).
  pid_t pid_ = 0;
  int fdDir_ = -1;
  int fdInfoDir_ = -1;
};

// isFileLocked with the given table. The file itself is looked at directly (it is the one
// file system the test may ask).
[[nodiscard]] bool isFileLockedIn(const std::string& path, DescriptorTable& table);

}  // namespace vorel
