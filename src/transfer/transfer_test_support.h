// Test support of the transfers: the service double as a child process on a loopback address
// of its own (its control interface reached over HTTP), an engine for the transfer manager
// with a real folder database and a real sync folder in a temporary folder, and a host of its
// own for a part of a test (ChildHost: one to kill in the middle, or one with a file size
// limit). One object of each per test, used by the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/local_db.h"
#include "transfer/curl_handles.h"
#include "transfer/md5_stream.h"
#include "transfer/retry_table.h"
#include "transfer/transfer_engine.h"
#include "transfer/transfer_manager.h"
#include "util/app_config.h"
#include "util/json_ptr.h"
#include "util/paths.h"
#include "util/test_folder.h"
#include "util/test_process.h"

namespace vorel::transfertest {

using Json = JsonPtr;

// The environment variable wins. Without it the root is found by going up three levels from this
// header's path as the compiler was given it: /w/src/transfer/transfer_test_support.h yields /w. A
// relative compile path yields a relative root, which then depends on the working directory.
inline std::string sourceDir() {
  const char* dir = std::getenv("VOREL_SOURCE_DIR");
  return dir ? dir
             : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

inline std::string randomLoopbackAddress() {
  std::random_device device;
  std::uniform_int_distribution<int> part(2, 253);
  return "127." + std::to_string(part(device)) + "." + std::to_string(part(device)) + "." +
         std::to_string(part(device));
}

// Paths are UTF-8, whatever the narrow code page (Windows).
inline std::filesystem::path fsPathOf(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(fsPathOf(path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(fsPathOf(path), std::ios::binary | std::ios::trunc) << content;
}

// Whether the file at path holds exactly content (the failure names sizes, not bytes).
inline ::testing::AssertionResult sameContent(const std::string& path, const std::string& content) {
  const std::string got = readFile(path);
  if (got == content) return ::testing::AssertionSuccess();
  // Both texts must be under 200 bytes to be quoted; one longer text is enough to switch the
  // message to sizes.
  if (got.size() < 200 && content.size() < 200) {
    return ::testing::AssertionFailure()
           << path << " holds \"" << got << "\", not \"" << content << "\"";
  }
  return ::testing::AssertionFailure()
         << path << " holds " << got.size() << " bytes, not the " << content.size() << " expected";
}

inline std::string md5Of(const std::string& content) {
  Md5Stream md5;
  md5.update(content.data(), content.size());
  return md5.hex();
}

// The double's pattern content (its "size" and "seed" of a control request): a block of
// up to 1 MiB from a xorshift seeded with the MD5 of the seed's text, repeated.
inline std::string pattern(size_t size, uint32_t seed) {
  // The state is the first four digest bytes read as a little-endian number, hence the loop from
  // byte 3 down to byte 0. Seed 1 has the MD5 c4ca4238..., so x starts as 0x3842cac4. The order of
  // bytes, the shifts and the block size are all part of the content: changing one changes what
  // tests compare with the double's file.
  const std::string hex = md5Of(std::to_string(seed));
  uint32_t x = 0;
  for (size_t i = 4; i-- > 0;)
    x = (x << 8) | static_cast<uint32_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  // A xorshift never leaves the state 0 and would fill the block with zero bytes.
  if (x == 0) x = 1;
  // The inner max keeps the block at one byte or more for size 0, where the loop below does not
  // run and the result is empty. For 2.5 MiB the block is 1 MiB, appended twice in full and once
  // as its first 512 KiB.
  const size_t blockSize = std::min<size_t>(std::max<size_t>(size, 1), 1 << 20);
  std::string block(blockSize, '\0');
  for (size_t i = 0; i < blockSize; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    block[i] = static_cast<char>(x & 0xff);
  }
  std::string out;
  out.reserve(size);
  while (out.size() < size) out.append(block, 0, std::min(block.size(), size - out.size()));
  return out;
}

// Gives "" for a missing key or a value that is no string, so callers can compare without a null
// check. The pointer belongs to the JSON object and dies with it; copy it to keep it.
inline const char* str(const json_t* o, const char* key) {
  const char* v = json_string_value(json_object_get(o, key));
  return v ? v : "";
}
// Gives 0 for a missing key and also for a number sent as text. The double's ids are such texts,
// which is why they are read with str() and std::stoll instead.
inline long long num(const json_t* o, const char* key) {
  return json_integer_value(json_object_get(o, key));
}

// Waits for cond, up to timeout; true when it held.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline covers a condition that came true during the final 10 ms
  // sleep, and makes a timeout of zero a single test.
  return cond();
}

// The service double, started with node double/server.js on an address of its own.
class Double {
 public:
  Double() : address_(randomLoopbackAddress()) {
    const std::string script = sourceDir() + "/double/server.js";
    const std::vector<std::string> args = {
        "node", script,         "--address", address_,         "--data", dir_.path(), "--http-port",
        "0",    "--https-port", "0",         "--control-port", "0",      "--json"};
    // Under wine a start now and then fails in the double's making of its certificates (a
    // file it has just written is not found by openssl.exe): a second start is made then.
#ifdef _WIN32
    constexpr int kStarts = 2;
#else
    constexpr int kStarts = 1;
#endif
    for (int attempt = 0; attempt < kStarts && !ready_; ++attempt) {
      process_.stop();
      process_.closeOutput();
      if (!process_.start(testutil::testNodeProgram(), args, false)) return;
      std::string line;
      char c;
      while (process_.read(&c, 1) == 1 && c != '\n') line += c;
      process_.closeOutput();  // only the first line is read
      ready_.reset(json_loads(line.c_str(), 0, nullptr));
    }
    if (!ready_) return;
    httpPort_ = static_cast<int>(num(ready_.get(), "httpPort"));
    httpsPort_ = static_cast<int>(num(ready_.get(), "httpsPort"));
    controlPort_ = static_cast<int>(num(ready_.get(), "controlPort"));
    caFile_ = str(ready_.get(), "caFile");
    json_t* account = json_array_get(json_object_get(ready_.get(), "accounts"), 0);
    sid_ = str(account, "sid");
    userId_ = str(account, "userId");
    json_t* root = json_object_get(json_object_get(ready_.get(), "client"), "rootInfo");
    rootId_ = std::stoll(str(root, "fileId"));
  }
  ~Double() { process_.stop(); }
  Double(const Double&) = delete;
  Double& operator=(const Double&) = delete;

  // The accessors below hold useful values only when this is true.
  bool ready() const { return ready_ != nullptr && httpPort_ > 0; }
  const std::string& address() const { return address_; }
  std::string fileServerHost(bool https) const {
    return address_ + ":" + std::to_string(https ? httpsPort_ : httpPort_);
  }
  const std::string& caFile() const { return caFile_; }
  const std::string& sid() const { return sid_; }
  const std::string& userId() const { return userId_; }
  int64_t rootId() const { return rootId_; }
  std::string cookieFileText() const {
    // The tab-separated fields are domain, subdomain flag, path, secure flag, expiry, name and
    // value. The secure flag is FALSE, so the cookie goes out over plain http as well as https,
    // and expiry 0 makes it a session cookie.
    return "# Netscape HTTP Cookie File\n" + address_ + "\tFALSE\t/\tFALSE\t0\tVORELSID\t" + sid_ +
           "\n";
  }

  // A control request; the answer (null when it failed).
  Json control(const std::string& method, const std::string& path, const std::string& body = {}) {
    CurlEasy curl(curl_easy_init());
    std::string url = "http://" + address_ + ":" + std::to_string(controlPort_) + path;
    std::string response;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    // An empty proxy overrides proxy variables of the environment, which could otherwise send a
    // loopback request elsewhere.
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    CurlSlist headers;
    if (!body.empty()) {
      (void)headers.append("Content-Type: application/json");
      curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
      // libcurl keeps only the pointer to the body here; the caller's string outlives the
      // transfer, which runs within this call.
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    }
    // The plus sign turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning less than s * n would make libcurl abort the transfer.
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
    if (curl_easy_perform(curl.get()) != CURLE_OK) return nullptr;
    Json answer(json_loads(response.c_str(), 0, nullptr));
    EXPECT_TRUE(answer && json_is_true(json_object_get(answer.get(), "ok")))
        << method << " " << path << " " << body << ": " << response;
    return answer;
  }

  // A file made by another user in folder parentId; its server id.
  int64_t addFile(int64_t parentId, const std::string& name, const std::string& content) {
    // The limit is 262144 bytes. Going over it marks the test as failed, yet the request is still
    // sent.
    if (content.size() > (256 << 10)) ADD_FAILURE() << "use addPatternFile for large content";
    const std::string text = "{\"parentId\":\"" + std::to_string(parentId) +
                             "\",\"name\":" + quoted(name) + ",\"contentBase64\":\"" +
                             base64(content) + "\",\"as\":\"" + userId_ + "\"}";
    Json answer = control("POST", "/control/tree/file", text);
    // The new id arrives as text inside "item"; -1 stands for no answer. addPatternFile and mkdir
    // follow the same rule.
    return answer ? std::stoll(str(json_object_get(answer.get(), "item"), "id")) : -1;
  }
  // A file of pattern(size, seed) made by the double itself (no content travels).
  int64_t addPatternFile(int64_t parentId, const std::string& name, size_t size, uint32_t seed) {
    Json answer =
        control("POST", "/control/tree/file",
                "{\"parentId\":\"" + std::to_string(parentId) + "\",\"name\":" + quoted(name) +
                    ",\"size\":" + std::to_string(size) + ",\"seed\":\"" + std::to_string(seed) +
                    "\",\"as\":\"" + userId_ + "\"}");
    return answer ? std::stoll(str(json_object_get(answer.get(), "item"), "id")) : -1;
  }
  int64_t mkdir(int64_t parentId, const std::string& name) {
    Json answer = control("POST", "/control/tree/mkdir",
                          "{\"parentId\":\"" + std::to_string(parentId) +
                              "\",\"name\":" + quoted(name) + ",\"as\":\"" + userId_ + "\"}");
    return answer ? std::stoll(str(json_object_get(answer.get(), "item"), "id")) : -1;
  }
  // The item's description (with "versions" for a file).
  Json item(int64_t id) {
    Json answer = control("GET", "/control/item?id=" + std::to_string(id));
    if (!answer) return nullptr;
    // The item is borrowed from the answer, which is released on return, so it needs a reference
    // of its own. A missing item stays null.
    return Json(json_incref(json_object_get(answer.get(), "item")));
  }
  // The children of a folder: name -> description.
  std::vector<Json> children(int64_t id) {
    std::vector<Json> out;
    Json answer = control("GET", "/control/tree?id=" + std::to_string(id) + "&depth=1");
    if (!answer) return out;
    // A missing "tree" or "children" makes the loop run zero times, and the result is empty.
    json_t* kids = json_object_get(json_object_get(answer.get(), "tree"), "children");
    size_t i;
    json_t* kid;
    json_array_foreach(kids, i, kid) out.emplace_back(json_incref(kid));
    return out;
  }
  // The MD5 of the current version of a file of that name in folder parentId ("" if none).
  std::string md5OfChild(int64_t parentId, const std::string& name) {
    for (auto& kid : children(parentId)) {
      // Entries with a status other than 0 are passed over, so a second entry of the same name can
      // still match.
      if (name != str(kid.get(), "name") || num(kid.get(), "status") != 0) continue;
      const long long current = num(kid.get(), "currentVersion");
      size_t i;
      json_t* v;
      json_array_foreach(json_object_get(kid.get(), "versions"), i, v) {
        if (num(v, "version") == current) return str(v, "md5");
      }
    }
    return "";
  }
  void fault(const std::string& name, const std::string& faultJson) {
    std::string body = faultJson;
    // The name goes in right behind the opening brace, so faultJson has to be an object that
    // starts with one. {"count":1} becomes {"name":"x","count":1}, and {} becomes {"name":"x"}:
    // its length of 2 tells that no comma is needed. An empty object must be written without
    // spaces.
    body.insert(1, "\"name\":" + quoted(name) + (body.size() > 2 ? "," : ""));
    control("POST", "/control/faults", body);
  }
  void clearFaults() { control("DELETE", "/control/faults"); }
  void setActions(int64_t id, int actions) {
    control("POST", "/control/tree/actions",
            "{\"id\":\"" + std::to_string(id) + "\",\"userId\":\"" + userId_ +
                "\",\"actions\":" + std::to_string(actions) + "}");
  }
  // Entries of the request log whose "what" is what (all when empty).
  std::vector<Json> log(const std::string& what = {}) {
    std::vector<Json> out;
    Json answer = control("GET", "/control/log?since=0");
    if (!answer) return out;
    size_t i;
    json_t* e;
    json_array_foreach(json_object_get(answer.get(), "entries"), i, e) {
      if (what.empty() || what == str(e, "what")) out.emplace_back(json_incref(e));
    }
    return out;
  }
  void clearLog() { control("DELETE", "/control/log"); }

  static std::string quoted(const std::string& s) {
    Json j(json_string(s.c_str()));
    // A bare string is no array or object, and jansson writes it only with JSON_ENCODE_ANY. Text
    // that is not valid UTF-8 gives no value and ends up as an empty JSON string.
    char* text = json_dumps(j.get(), JSON_ENCODE_ANY);
    std::string out = text ? text : "\"\"";
    free(text);
    return out;
  }
  static std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs of zero or one byte.
    // Each triple becomes four characters of six bits: "Man" gives "TWFu".
    for (; i + 2 < in.size(); i += 3) {
      // The casts to uint8_t keep bytes from 0x80 up from being extended with their sign into the
      // neighbouring bits.
      const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
      out += t[n >> 18];
      out += t[(n >> 12) & 63];
      out += t[(n >> 6) & 63];
      out += t[n & 63];
    }
    // One byte left over gives two characters and two padding signs, "M" to "TQ=="; two bytes give
    // three and one, "Ma" to "TWE=".
    if (i + 1 == in.size()) {
      const uint32_t n = uint8_t(in[i]) << 16;
      out += t[n >> 18];
      out += t[(n >> 12) & 63];
      out += "==";
    } else if (i + 2 == in.size()) {
      const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
      out += t[n >> 18];
      out += t[(n >> 12) & 63];
      out += t[(n >> 6) & 63];
      out += '=';
    }
    return out;
  }

 private:
  std::string address_;
  testutil::TestFolder dir_;  // the double's data
  testutil::TestProcess process_;
  Json ready_;
  int httpPort_ = 0, httpsPort_ = 0, controlPort_ = 0;
  std::string caFile_, sid_, userId_;
  int64_t rootId_ = -1;
};

// The engine side of the transfers, for tests: a sync folder "<tmp>/Sync" (stored paths
// "./Sync/..."), its folder database in "<tmp>/data", counters for the status and lists of
// alerts, upload reports and recorded conflict copies.
class TestEngine : public TransferEngine, public FolderEngineView, public FolderStatusSink {
 public:
  static constexpr int32_t kSyncId = 7;

  // A sync folder of its own in the system's temporary folder, or in under when given (a folder
  // on a volume of its own, for one).
  explicit TestEngine(const Double& server, bool https = false, const std::string& under = "")
      : folder_(std::make_unique<testutil::TestFolder>(under)), base_(folder_->path()) {
    std::filesystem::create_directories(folder_->fsPath() / "data");
    std::filesystem::create_directories(folder_->fsPath() / "Sync");
    setUp({server.fileServerHost(https), https, server.sid(), server.caFile(), server.rootId()});
    writeFile(joinPath(dataFolder_, "cookies.txt"), server.cookieFileText());
    // The retry counts are the process's, by row id: those of an earlier test's database
    // would count for this one's rows of the same ids.
    downloadRetries().clear();
    uploadRetries().clear();
  }

  // In the host ChildHost started for the current test: the engine of the test that started it
  // (its folders, database and server), and the number that test gave (*value). Elsewhere
  // null.
  static std::unique_ptr<TestEngine> inChild(int64_t* value = nullptr) {
    const char* text = std::getenv(kChildVariable);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!text || !*text || !test) return nullptr;
    Json setting(json_loads(text, 0, nullptr));
    if (!setting || std::string(test->test_suite_name()) + "." + test->name() !=
                        json_string_value(json_object_get(setting.get(), "test"))) {
      return nullptr;
    }
    auto field = [&](const char* key) {
      const char* v = json_string_value(json_object_get(setting.get(), key));
      return std::string(v ? v : "");
    };
    const auto number = [&](const char* key) {
      return static_cast<int64_t>(json_integer_value(json_object_get(setting.get(), key)));
    };
    if (value) *value = number("value");
    return std::unique_ptr<TestEngine>(new TestEngine(
        field("base"),
        {field("host"), number("https") != 0, field("sid"), field("caFile"), number("rootId")}));
  }

  // What inChild() reads: the current test's name, this engine and value.
  std::string childSetting(int64_t value) const {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    Json setting(json_pack(
        "{s:s, s:s, s:s, s:i, s:s, s:s, s:I, s:I}", "test",
        (std::string(test->test_suite_name()) + "." + test->name()).c_str(), "base", base_.c_str(),
        "host", server_.host.c_str(), "https", server_.https ? 1 : 0, "sid", server_.sid.c_str(),
        "caFile", server_.caFile.c_str(), "rootId", static_cast<json_int_t>(server_.rootId),
        "value", static_cast<json_int_t>(value)));
    char* text = json_dumps(setting.get(), JSON_COMPACT);
    std::string out = text ? text : "";
    free(text);
    return out;
  }
  static constexpr const char* kChildVariable = "VOREL_TEST_CHILD";

  ~TestEngine() override {
    db_.reset();
    testutil::unsetEnv("VOREL_CA_FILE");
  }

  // ---- TransferEngine ----
  int32_t syncId() const override { return kSyncId; }
  std::string absPath(const std::string& stored) const override {
    return base_ + toBackslashes(stored.substr(1));
  }
  std::string relPath(const std::string& abs) const override {
    return "." + toSlashes(abs.substr(base_.size()));
  }
  bool stopRequested() const override { return stop.load(); }
  FolderDB& taskDb() override { return *db_; }
  void addBytesReceived(int64_t b) override {
    received += b;
    receivedSteps.push_back(b);
  }
  void addBytesSent(int64_t b) override {
    sent += b;
    sentSteps.push_back(b);
  }
  void removeBytesSent(int64_t b) override { sent -= b; }
  void alert(const std::string& text, const std::string& action) override {
    alerts.push_back({text, action});
  }
  void sendUploadsCompletedMessage(const std::vector<int64_t>& ids) override {
    reported.push_back(ids);
  }
  void recordNewLocalFile(const std::string& abs) override {
    FileRecord rec(ITEM_FILE, 0, abs.substr(abs.rfind(kSep) + 1), rootId_, relPath(abs),
                   static_cast<int64_t>(fileSize(abs)));
    db_->insertFile(kSyncId, rec);
    conflictCopies.push_back(abs);
  }

  // ---- FolderEngineView ----
  int64_t rootFileId() const override { return rootId_; }
  std::string uniqueId() const override { return "7_1_1600000000"; }
  void countFailedFile() override { ++failedFiles; }

  // ---- FolderStatusSink ----
  void addDownload(int32_t, int64_t) override {}
  void finishDownload(int32_t, int64_t) override {
    ++downloadsFinished;
    if (whileRecordingDownload) whileRecordingDownload();
  }
  void addUpload(int32_t, int64_t) override {}
  void finishUpload(int32_t, int64_t) override { ++uploadsFinished; }
  void addFolderUpload(int32_t) override {}
  void finishFolderUpload(int32_t) override {}
  void addRemoteDeletion(int32_t) override {}
  // The transfers count their bytes through TransferEngine (above), not through the database.
  void addBytesReceived(int32_t, int64_t) override {}
  void addBytesSent(int32_t, int64_t) override {}
  void removeBytesSent(int32_t, int64_t) override {}

  // ---- helpers ----
  std::string local(const std::string& name) const {
    return base_ + toBackslashes("/Sync/" + name);
  }
  const std::string& base() const { return base_; }
  const std::string& dataFolder() const { return dataFolder_; }

  // Inserts rec (path "./Sync/<name>") and returns it with its row id.
  FileRecord insert(FileRecord rec) {
    db_->insertFile(kSyncId, rec);
    // The row is looked up again to learn its id. Only the id is taken over, so the other fields
    // are the caller's and not what the database stored; row() gives those.
    FileRecord found;
    EXPECT_TRUE(db_->getFileByPathAndState(rec, &found)) << rec.path;
    rec.id = found.id;
    return rec;
  }
  // A row for a server file waiting for download.
  FileRecord remoteFile(const std::string& name, int64_t fileId, const std::string& content,
                        int32_t version = 1, int32_t lStatus = NOT_DOWNLOADED) {
    FileRecord rec;
    rec.type = ITEM_FILE;
    rec.fileId = fileId;
    rec.fileName = name;
    rec.parentId = rootId_;
    rec.path = "./Sync/" + name;
    rec.currentVersion = version;
    rec.latestVersion = version;
    rec.currentVersionSize = static_cast<int64_t>(content.size());
    rec.fileSize = rec.currentVersionSize;
    rec.actions = 0xfff;
    rec.l_status = lStatus;
    return insert(rec);
  }
  // A new local file with content, recorded as LOCAL_NEW in folder parentId.
  FileRecord localFile(const std::string& name, const std::string& content, int64_t parentId,
                       int64_t batchId = 0) {
    // The file is written before its row exists, so the row never describes a file that is not
    // there yet.
    writeFile(local(name), content);
    FileRecord rec(ITEM_FILE, 0, name, parentId, "./Sync/" + name,
                   static_cast<int64_t>(content.size()));
    rec.batchId = batchId;
    return insert(rec);
  }
  // Reads the row afresh, which is how a test sees what a task recorded when it was destroyed. An
  // unknown id gives a default record.
  FileRecord row(int64_t id) {
    FileRecord out;
    db_->getFileById(id, &out);
    return out;
  }
  int countFailedRows() {
    int32_t n = 0;
    db_->queryValue("select count(*) from failed_files", &n);
    return n;
  }

  std::atomic<bool> stop{false};
  int64_t received = 0;
  int64_t sent = 0;
  std::vector<int64_t> receivedSteps;
  std::vector<int64_t> sentSteps;
  std::vector<std::pair<std::string, std::string>> alerts;
  std::vector<std::vector<int64_t>> reported;
  std::vector<std::string> conflictCopies;
  int failedFiles = 0;
  int downloadsFinished = 0;
  int uploadsFinished = 0;
  // Runs inside the recording of a finished download (after its content is in place), as a
  // user's save at that moment would.
  std::function<void()> whileRecordingDownload;

 private:
  // The file server as the engine reaches it.
  struct Server {
    std::string host;
    bool https = false;
    std::string sid;
    std::string caFile;
    int64_t rootId = -1;
  };

  // The engine of the folder base made by another process's TestEngine.
  TestEngine(const std::string& base, const Server& server) : base_(base) { setUp(server); }

  void setUp(const Server& server) {
    server_ = server;
    dataFolder_ = joinPath(base_, "data");
    AppConfig& config = appConfig();
    config.dataFolder = dataFolder_;
    config.fileServerHost = server.host;
    config.useHttps = server.https;
    config.sessionId = server.sid;
    config.simpleTransfer = false;
    config.uploadBlockSize = 16777216;
    testutil::setEnv("VOREL_CA_FILE", server.caFile);
    db_ = std::make_unique<FolderDB>(dataFolder_, kSyncId, this, this);
    db_->openDB();
    db_->prepareSchema();
    rootId_ = server.rootId;
  }

  // The sync folder's parent and the data folder; null in a child, whose parent owns them.
  std::unique_ptr<testutil::TestFolder> folder_;
  Server server_;
  std::string base_;
  std::string dataFolder_;
  std::unique_ptr<FolderDB> db_;
  int64_t rootId_ = -1;
};

// A part of the current test run by a host of its own: this test program again, running only
// this test, in which TestEngine::inChild() gives the engine of this one (the same folders,
// database and server) and value. The host's standard output is kept (output()) and shown
// when it fails. Its shards' setting is left out: the child runs the one test whatever shard
// this process runs.
class ChildHost {
 public:
  ChildHost(const TestEngine& engine, int64_t value = 0) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    started_ = process_.start(testutil::thisProgram(),
                              {testutil::thisProgram(), "--gtest_filter=" + filter}, false,
                              {{TestEngine::kChildVariable, engine.childSetting(value)},
                               {"GTEST_TOTAL_SHARDS", ""},
                               {"GTEST_SHARD_INDEX", ""}});
    if (started_) {
      reader_ = std::thread([this] {
        char buf[4096];
        for (long n; (n = process_.read(buf, sizeof buf)) > 0;) {
          std::lock_guard<std::mutex> lock(mutex_);
          output_.append(buf, static_cast<size_t>(n));
        }
      });
    }
  }
  ~ChildHost() {
    process_.stop();
    if (reader_.joinable()) reader_.join();
  }
  ChildHost(const ChildHost&) = delete;
  ChildHost& operator=(const ChildHost&) = delete;

  bool started() const { return started_; }
  // Ends the host at once (TestProcess::kill); whether it was still running.
  bool kill() {
    const bool killed = process_.kill();
    if (reader_.joinable()) reader_.join();
    return killed;
  }
  // Waits for the host's end: whether its part of the test passed.
  ::testing::AssertionResult passed() {
    const int code = process_.wait();
    if (reader_.joinable()) reader_.join();
    if (code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the child host ended with " << code << ":\n"
                                         << output();
  }
  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

 private:
  testutil::TestProcess process_;
  bool started_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;  // guarded by mutex_
};

}  // namespace vorel::transfertest
