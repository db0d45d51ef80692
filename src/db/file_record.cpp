/*
 * Builds records for new local items from the caller's values and the configured account id, and
 * fills the fixed digest buffer.
 */
#include "db/file_record.h"

#include <cstring>
#include <utility>

#include "util/app_config.h"

namespace vorel {

FileRecord::FileRecord(int32_t type, int64_t ownerId, std::string fileName, int64_t parentId,
                       std::string path, int64_t currentVersionSize)
    : ownerId(ownerId),
      creatorId(appConfig().accountId),
      fileName(std::move(fileName)),
      l_status(LOCAL_NEW),
      parentId(parentId),
      path(std::move(path)),
      currentVersionSize(currentVersionSize),
      type(type) {}

void FileRecord::setDigest(const char* text) {
  // Clearing first leaves digest empty for null and supplies the final zero, which strncpy omits
  // when text has 32 characters or more.
  std::memset(digest, 0, sizeof digest);
  if (text != nullptr) std::strncpy(digest, text, sizeof digest - 1);
}

}  // namespace vorel
