// DiskJournal: the disk changes the remote application made for items whose rows are not
// committed yet, kept in a file beside the folder database, so that a process ended between
// a change on disk and the commit of its rows (killed, crashed) takes the change back at its
// next start. Without it the disk held the server's new name while the committed rows held
// the old one, and the start-up scan took the item for a removal here and a new item: the
// removal deleted the server's item with its older versions.
//
// The changes of one item form a group named by a token, which the item writes into the
// folder database with its rows (FolderDB::setAppliedToken). Items commit in order, so the
// committed token names the last group whose rows went in: every group up to it is settled,
// every later one is to be taken back. A change is recorded before it is made (a move, a
// read-only mark) or right after (a folder made: a kill in between leaves an empty folder
// that the scan records as new and the server's folder of that name meets).
//
// Thread contract: one thread at a time (the applier's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/file_handles.h"

namespace vorel {

class DiskJournal {
 public:
  // What the change did, and how it is taken back.
  struct Entry {
    enum Kind : char { kMove = 'M', kFolder = 'F', kReadOnly = 'R' } kind = kMove;
    std::string path;       // kMove: where the item was; kFolder, kReadOnly: the item
    std::string moved;      // kMove: where it went
    bool readOnly = false;  // kReadOnly: the mark it had
  };

  explicit DiskJournal(std::string path);

  const std::string& path() const { return path_; }

  // Starts the group of token; its entries follow. False when the file cannot be written:
  // the change must not be made then.
  [[nodiscard]] bool beginGroup(int32_t token);
  [[nodiscard]] bool record(const Entry& entry);
  // The last entry recorded did not happen (its move failed).
  void cancelLast();
  // Empties the file: every group in it is settled (its rows committed, or taken back).
  void clear();

  // The entries of path that belong to groups after the one of token committed (all of them
  // when no group has that token), cancelled ones left out, oldest first. A record cut short
  // (the process ended while it was written) ends the reading.
  static std::vector<Entry> unsettled(const std::string& path, int32_t committed);

 private:
  bool append(char kind, const std::vector<std::string>& fields);

  const std::string path_;
  FilePtr file_;  // opened at the first record after construction or clear
};

}  // namespace vorel
