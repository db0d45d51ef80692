// libFuzzer target of the JSON readers: the server form, the stored form written back, the
// marker form (also through a file, with its 1023-byte limit), the folder information and the
// excluded-id list of a sync-folder row. None of them may crash, leak or read out of bounds
// on any input. Build and run: see docs/internals/db.md.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/account_records.h"
#include "db/json_forms.h"
#include "util/app_config.h"
#include "util/file_handles.h"

namespace {

std::string gFolder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The readers log every record; keep the fuzzer's own output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  char pattern[] = "/tmp/vorel-json-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  gFolder = pattern;
  vorel::appConfig().markerFileName = ".vorelmarker";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  vorel::JsonPtr value = vorel::parseJsonAny(text.c_str());
  const vorel::FileRecord rec = vorel::recordFromServerJson(value.get());
  // A record read from JSON always serializes (its strings are valid UTF-8), and the stored
  // form reads back to the same fields.
  const std::string stored = vorel::recordToStoredJson(rec);
  vorel::JsonPtr again = vorel::parseJsonAny(stored.c_str());
  const vorel::FileRecord back = vorel::recordFromServerJson(again.get());
  if (back.fileId != rec.fileId || back.fileName != rec.fileName || back.path != rec.path ||
      back.actions != rec.actions || back.fileSize != rec.fileSize) {
    std::abort();
  }

  vorel::HiddenMarker marker;
  if (value) vorel::markerFromJson(value.get(), &marker);
  (void)vorel::parseFolderInfo(text.c_str());
  (void)vorel::parseExcludeIds(text.c_str());

  const std::string file = gFolder + "/.vorelmarker";
  if (vorel::FilePtr f{std::fopen(file.c_str(), "wb")}) {
    std::fwrite(data, 1, size, f.get());
    f.reset();
    vorel::HiddenMarker fromFile;
    (void)vorel::readHiddenMarker(gFolder, &fromFile);
  }
  return 0;
}
