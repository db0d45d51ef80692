// libFuzzer target of the fetch-page reader and of the path resolution of the remote
// application: a server answer must never crash them, leak, read out of bounds, or make a
// stored path that leaves the sync folder. Build and run: see docs/internals/engine.md.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "db/json_forms.h"
#include "db/local_db.h"
#include "engine/remote_applier.h"
#include "engine/touched_items.h"
#include "util/app_config.h"

namespace {

constexpr int32_t kSyncId = 1;
constexpr int64_t kRootId = 9;

class View : public vorel::FolderEngineView {
 public:
  int64_t rootFileId() const override { return kRootId; }
  std::string uniqueId() const override { return "1_1_1"; }
  void countFailedFile() override {}
};

View gView;
std::unique_ptr<vorel::FolderDB> gDb;
std::string gRoot;

// A stored path that names the root or an item below it by plain names only (a "\\" is an
// ordinary character of a local name here).
bool plainBelowRoot(const std::string& stored) {
  const std::string root = "./Docs";
  if (stored == root) return true;
  if (stored.compare(0, root.size() + 1, root + "/") != 0) return false;
  size_t pos = root.size() + 1;
  while (pos <= stored.size()) {
    size_t end = stored.find('/', pos);
    if (end == std::string::npos) end = stored.size();
    const std::string part = stored.substr(pos, end - pos);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
      return false;
    }
    pos = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  char pattern[] = "/tmp/vorel-page-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  gRoot = std::string(pattern) + "/Docs";
  vorel::appConfig().markerFileName = ".vorelmarker";
  gDb = std::make_unique<vorel::FolderDB>(pattern, kSyncId, &gView, nullptr);
  gDb->openDB();
  gDb->prepareSchema();
  // A few rows the paths can lead through: the root, a folder, and a row with an odd name.
  const struct {
    int64_t id;
    const char* name;
    const char* path;
  } rows[] = {{kRootId, "Docs", "./Docs"}, {57, "x", "./Docs/x"}, {58, "..", "./Docs/x/.."}};
  for (const auto& r : rows) {
    vorel::FileRecord rec;
    rec.fileId = r.id;
    rec.type = vorel::ITEM_FOLDER;
    rec.fileName = r.name;
    rec.path = r.path;
    gDb->insertFile(kSyncId, rec);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vorel::JsonPtr value = vorel::parseJsonAny(text.c_str());

  vorel::TouchedItemsPage page;
  (void)vorel::readTouchedItems(value.get(), kRootId, {70}, &page);
  if (page.items.size() > vorel::kPageItems) std::abort();

  // Every item the reader lets through resolves to a plain path below the root, or not at all.
  vorel::RemoteShared shared;
  vorel::RemoteApplierConfig config;
  config.syncId = kSyncId;
  config.rootId = kRootId;
  config.localPath = gRoot;
  config.trashPath = gRoot + "-trash";
  vorel::RemoteApplier applier(config, gDb.get(), &shared, {});
  for (vorel::FileRecord rec : page.items) {
    if (rec.fileId < 1 || rec.fileId == rec.parentId) std::abort();
    if (applier.resolveRemotePath(&rec) && !plainBelowRoot(rec.path)) std::abort();
  }
  // The same for an element given on its own, as the reader of one item sees it.
  vorel::FileRecord one;
  std::string why;
  if (vorel::readRemoteItem(value.get(), kRootId, &one, &why) && applier.resolveRemotePath(&one) &&
      !plainBelowRoot(one.path)) {
    std::abort();
  }
  return 0;
}
