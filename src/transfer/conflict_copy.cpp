#include "transfer/conflict_copy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "util/log.h"
#include "util/paths.h"
#include "util/shell.h"
#include "util/system.h"

namespace vorel {

namespace {

// The stem and the extension (from the last "." on, unless that "." begins the name).
std::pair<std::string, std::string> stemAndExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::string()};
  return {name.substr(0, dot), name.substr(dot)};
}

constexpr const char kCopyMark[] = " (conflict copy ";

}  // namespace

std::string conflictCopyName(const std::string& name, std::time_t when, int n) {
  std::tm local{};
  (void)localTime(when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
  const auto [stem, extension] = stemAndExtension(name);
  std::string copy = stem + kCopyMark + stamp;
  if (n > 1) copy += " " + std::to_string(n);
  return copy + ")" + extension;
}

bool isConflictCopyName(const std::string& candidate, const std::string& name) {
  const auto [stem, extension] = stemAndExtension(name);
  const std::string prefix = stem + kCopyMark;
  const std::string suffix = ")" + extension;
  return candidate.size() > prefix.size() + suffix.size() &&
         candidate.compare(0, prefix.size(), prefix) == 0 &&
         candidate.compare(candidate.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool holdsLocalEdit(const FileRecord& row, const std::string& path, const char* newDigest) {
  PathStat st;
  if (statPath(path, &st) != 0 || (st.mode & kModeFile) == 0) return false;
  // No shortcut by the time: the row holds it in whole seconds, so an edit saved within the
  // second the row was recorded in shows the recorded time, and often the same size.
  const std::string local = fileDigest(path);
  if (local.empty()) return true;  // unreadable: keep it rather than guess
  if (newDigest != nullptr && local == newDigest) return false;
  if (row.editPending()) return true;
  // A replacement left waiting recorded the new content's digest and the old file's time:
  // only the time tells an edit since.
  if (row.l_status == REPLACE_PENDING) return row.mTime != st.mtime;
  return local != row.digest;
}

std::string moveAsideAsConflictCopy(const std::string& path, const std::string& namedAfter) {
  const std::string& named = namedAfter.empty() ? path : namedAfter;
  const std::string folder = parentOf(named);
  const std::string name = named.substr(folder.size() + 1);
  const std::time_t now = std::time(nullptr);
  for (int n = 1; n <= 100; ++n) {
    std::string target = joinPath(folder, conflictCopyName(name, now, n));
    PathStat st;
    if (statPath(target, &st) == 0) continue;
    if (renameFileUtf8(path, target) == 0) {
      logPrint("a local edit was kept as the conflict copy %s\n", target.c_str());
      return target;
    }
    if (errno != EEXIST) break;
  }
  logPrint("the local edit of %s cannot be moved aside: %s\n", named.c_str(), std::strerror(errno));
  return {};
}

namespace {

constexpr std::string_view kAsideMiddle = ".replaced";
constexpr std::string_view kAsideEnd = ".voreltemp";

// stem + suffix, or stem + " 2" + suffix and on, the first that names nothing; empty if none.
std::string freeName(const std::string& stem, const std::string& suffix) {
  for (int n = 1; n <= 100; ++n) {
    std::string name = stem;
    if (n > 1) name.append(" ").append(std::to_string(n));
    name += suffix;
    ItemStat st;
    if (itemStat(name, &st) != 0 && errno == ENOENT) return name;
  }
  return {};
}

}  // namespace

std::string replacedTargetOf(const std::string& path) {
  const std::string_view p(path);
  if (p.size() <= kAsideEnd.size() || p.substr(p.size() - kAsideEnd.size()) != kAsideEnd) return {};
  std::string_view rest = p.substr(0, p.size() - kAsideEnd.size());
  // freeName's " N" (2 to 100) may stand between the two parts.
  const size_t space = rest.rfind(' ');
  if (space != std::string_view::npos && space + 1 < rest.size() &&
      rest.substr(space + 1).find_first_not_of("0123456789") == std::string_view::npos &&
      rest[space + 1] != '0') {
    rest = rest.substr(0, space);
  }
  if (rest.size() <= kAsideMiddle.size() ||
      rest.substr(rest.size() - kAsideMiddle.size()) != kAsideMiddle)
    return {};
  rest = rest.substr(0, rest.size() - kAsideMiddle.size());
  const char last = rest.back();
  if (last == '/' || last == kSep) return {};  // a name of its own, not one beside a target
  return std::string(rest);
}

std::string settleLeftAside(const std::string& aside, const FileRecord& row) {
  const std::string target = replacedTargetOf(aside);
  if (target.empty() || !stampOf(aside).valid) return {};
  // The target's present content is the download's when the swap was made: old content
  // equal to it is no edit.
  const std::string present = stampOf(target).valid ? fileDigest(target) : std::string();
  if (!holdsLocalEdit(row, aside, present.empty() ? nullptr : present.c_str())) {
    (void)setReadOnly(aside, false);
    if (removeFileUtf8(aside) != 0) {
      logPrint("the old content %s left by a download cannot be removed\n", aside.c_str());
    } else {
      logPrint("the old content %s left by a download was removed\n", aside.c_str());
    }
    return {};
  }
  if (fileDigest(aside).empty()) {
    logPrint("the old content %s left by a download cannot be read, it stays\n", aside.c_str());
    return {};
  }
  logPrint("the old content %s left by a download holds a local edit\n", aside.c_str());
  return moveAsideAsConflictCopy(aside, target);
}

FileStamp stampOf(const std::string& path) {
  FileStamp stamp;
  ItemStat st;  // one look-up for the kind, the 64-bit size and the time
  if (itemStat(path, &st, true) != 0 || st.kind != EntryKind::kFile) return stamp;
  stamp.valid = true;
  stamp.size = st.size;
  stamp.mtime = st.mtime;
  stamp.mtimeNs = static_cast<int32_t>(st.mtimeNs - st.mtime * 1000000000);
  return stamp;
}

PlaceResult placeDownloadedFile(const std::string& temp, const std::string& target,
                                const std::function<FileRecord()>& currentRow,
                                const char* newDigest) {
  PlaceResult r;
  r.placed = stampOf(temp);
  logPrint("rename:%s,%s\n", temp.c_str(), target.c_str());
  // A few turns at most: each one follows a change of the target by someone else meanwhile.
  // Mostly the target is not there (a new file): the rename that never replaces is tried
  // first, and only its refusal costs a look at the target, in the turns below.
  if (renameFileUtf8(temp, target) == 0) {
    r.placement = Placement::kPlaced;
    return r;
  }
  for (int turn = 0; turn < 4; ++turn) {
    ItemStat st;
    if (itemStat(target, &st) != 0) {
      if (renameFileUtf8(temp, target) == 0) {
        r.placement = Placement::kPlaced;
        return r;
      }
      if (errno != EEXIST) return r;
      continue;  // a file took the name meanwhile: it is the target to examine
    }
    if (st.kind == EntryKind::kFolder || st.kind == EntryKind::kDevice) {
      logPrint("%s is not a file, the download does not replace it\n", target.c_str());
      r.placement = Placement::kTargetBlocked;
      return r;
    }
    // The content takes a name of its own before the swap, which then holds the target's old
    // content: a resumed download must never take that for a part of the server's content (a
    // crash between the swap and the examination had the next attempt resume from it, find
    // it wrong, and remove it). A file left under this name is settled by the next full scan
    // (settleLeftAside).
    const std::string aside = freeName(target + std::string(kAsideMiddle), std::string(kAsideEnd));
    if (!aside.empty() && renameFileUtf8(temp, aside) == 0) {
      if (exchangeFilesUtf8(aside, target) == 0) {
        // The server's content is in place; where a save by the target's name no longer
        // reaches it, the old content is examined.
        if (holdsLocalEdit(currentRow(), aside, newDigest)) {
          r.conflictCopy = moveAsideAsConflictCopy(aside, target);
          if (r.conflictCopy.empty()) {
            // The edit goes back where it was; the content waits under its temporary name.
            if (exchangeFilesUtf8(aside, target) == 0) {
              if (renameFileUtf8(aside, temp) != 0)
                logPrint("the content for %s stays as %s\n", target.c_str(), aside.c_str());
              r.placement = Placement::kWaiting;
              return r;
            }
            logPrint("the local edit of %s stays as %s\n", target.c_str(), aside.c_str());
          }
        } else {
          (void)setReadOnly(aside, false);
          if (removeFileUtf8(aside) != 0)
            logPrint("the old content of %s stays as %s\n", target.c_str(), aside.c_str());
        }
        r.placement = Placement::kPlaced;
        return r;
      }
      const int failure = errno;
      if (renameFileUtf8(aside, temp) != 0) {
        // The next attempt finds no temporary file and downloads the content again.
        logPrint("the content for %s stays as %s\n", target.c_str(), aside.c_str());
        r.placement = Placement::kWaiting;
        return r;
      }
      errno = failure;
    }
    if (errno == ENOENT) continue;  // the target went meanwhile
    // No swap here: the old content is examined at the target, then replaced in one rename.
    if (holdsLocalEdit(currentRow(), target, newDigest)) {
      r.conflictCopy = moveAsideAsConflictCopy(target);
      if (r.conflictCopy.empty()) {
        r.placement = Placement::kWaiting;
        return r;
      }
      continue;
    }
    (void)setReadOnly(target, false);
    if (replaceFileUtf8(temp, target) == 0) {
      r.placement = Placement::kPlaced;
      return r;
    }
    r.placement = Placement::kTargetBlocked;
    return r;
  }
  logPrint("%s keeps changing, the download waits\n", target.c_str());
  r.placement = Placement::kWaiting;
  return r;
}

}  // namespace vorel
