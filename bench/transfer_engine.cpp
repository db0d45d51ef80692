// The engine's transfers against curl, both through the service double on one loopback
// address. See bench/README.md.
//
//   build/bench_transfer_engine [SIZE_MIB] [FILES] [ROUNDS] [PARTS]   speed (1024, 1000, 2,
//                                                       all; or some of down,up,small)
//   build/bench_transfer_engine memory [SIZE_MIB]                peak memory (5120)
#include "transfer/transfer_engine.h"

#include <jansson.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "db/local_db.h"
#include "transfer/curl_handles.h"
#include "transfer/http_downloader.h"
#include "transfer/transfer_manager.h"
#include "transfer/upload_task.h"
#include "util/app_config.h"
#include "util/paths.h"

// posix_spawnp takes the child's environment as an argument, so the node child gets this process's
// own variables through it.
extern char** environ;

namespace vorel {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Lets a unique_ptr drop the one reference that json_loads hands out. Values reached through
// json_object_get or json_array_get are borrowed from that root, so they stay plain pointers and
// must not be used after the owning Json is gone.
struct JsonRelease {
  void operator()(json_t* v) const { json_decref(v); }
};
using Json = std::unique_ptr<json_t, JsonRelease>;

// A missing key, a null object and a value that is not a string all give "", because jansson's
// getters pass null through. Lookups can therefore be nested without checks. The text belongs to
// the JSON value, so copy it before the root is released.
const char* str(const json_t* o, const char* k) {
  const char* v = json_string_value(json_object_get(o, k));
  return v ? v : "";
}

std::string sourceDir() {
  const char* d = std::getenv("VOREL_SOURCE_DIR");
  return d ? d : ".";
}

// CPU seconds (user and system) of this process, or of its children that have been waited for.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  // Seconds and microseconds are summed apart and then joined: 1 s 600000 us of user time and 0 s
  // 700000 us of system time give 1 + 1.3 = 2.3.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Linux reports this peak in KiB, and it does not go down when memory is freed. A later reading
// thus includes whatever an earlier step reached, which is why memory() takes its readings in a
// fixed order.
long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs a shell command, its output to /dev/null unless it redirects itself; seconds taken.
double timed(const std::string& command) {
  const auto t = Clock::now();
  // system() waits for the shell, so the command's CPU time is already counted under
  // RUSAGE_CHILDREN when this returns.
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return since(t);
}

// Runs the node service as a child process for as long as the object lives. The constructor blocks
// until the child has printed one JSON line with its ports and first account, and the other
// methods rely on those values, so check ready() before calling them.
class Double {
 public:
  explicit Double(const std::string& dir) {
    std::random_device rd;
    address_ = "127." + std::to_string(2 + rd() % 250) + "." + std::to_string(rd() % 250) + "." +
               std::to_string(2 + rd() % 250);
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> args = {"node",           sourceDir() + "/double/server.js",
                                     "--address",      address_,
                                     "--data",         dir,
                                     "--http-port",    "0",
                                     "--https-port",   "0",
                                     "--control-port", "0",
                                     "--json"};
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its own write end. Otherwise the read loop below would never see the
    // end of the pipe if node failed to start or exited before printing a full line, and the
    // benchmark would hang.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    Json ready(json_loads(line.c_str(), 0, nullptr));
    // An early end leaves line empty or cut short, which does not parse. httpPort_ then stays 0
    // and ready() answers false.
    if (!ready) return;
    httpPort_ = static_cast<int>(json_integer_value(json_object_get(ready.get(), "httpPort")));
    controlPort_ =
        static_cast<int>(json_integer_value(json_object_get(ready.get(), "controlPort")));
    // Borrowed from the parsed line. The sid goes into the cookie and curl's form posts, and the
    // userId is the "as" of the control requests that create items.
    json_t* account = json_array_get(json_object_get(ready.get(), "accounts"), 0);
    sid_ = str(account, "sid");
    userId_ = str(account, "userId");
    rootId_ = std::stoll(
        str(json_object_get(json_object_get(ready.get(), "client"), "rootInfo"), "fileId"));
  }
  ~Double() {
    // The test matters: kill() with -1 would signal every process this user may signal. Waiting
    // reaps the child and only then adds its CPU time to RUSAGE_CHILDREN, so while the double
    // runs, curl's figures taken from there do not include it.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  bool ready() const { return httpPort_ > 0; }
  // The double's CPU seconds so far (user and system), from /proc.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so counting starts after the last one. In "812 (node) S 1 ..." the +2 skips the
    // parenthesis and the space and lands on "S", field 3.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3, utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
    // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 seconds.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::string host() const { return address_ + ":" + std::to_string(httpPort_); }
  // Seven tab-separated fields: host, subdomain flag, path, secure flag, expiry, name and value.
  // Expiry 0 marks a session cookie. The host stands without its port because cookies are not tied
  // to one, so the line fits whichever port the double was given.
  std::string cookieLine() const {
    return "# Netscape HTTP Cookie File\n" + address_ + "\tFALSE\t/\tFALSE\t0\tVORELSID\t" + sid_ +
           "\n";
  }
  const std::string& sid() const { return sid_; }
  int64_t rootId() const { return rootId_; }

  // Sends one request to the control port and parses the answer. An answer that is not JSON, or
  // none at all, gives a null Json, which the getters read as empty. Callers that turn an id into
  // a number then get an exception from std::stoll.
  Json control(const std::string& method, const std::string& path, const std::string& body = {}) {
    CurlEasy curl(curl_easy_init());
    const std::string url = "http://" + address_ + ":" + std::to_string(controlPort_) + path;
    std::string response;
    CurlSlist headers;
    (void)headers.append("Content-Type: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    // An empty proxy overrides http_proxy and the like from the environment, which could otherwise
    // draw loopback requests away to a proxy.
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps only the pointer for POSTFIELDS. That works here because body outlives
    // curl_easy_perform below.
    if (!body.empty()) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    // The leading + turns the lambda into a plain function pointer, which a variadic call such as
    // curl_easy_setopt needs. Returning fewer bytes than were offered would make libcurl abort the
    // transfer.
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
    curl_easy_perform(curl.get());
    return Json(json_loads(response.c_str(), 0, nullptr));
  }
  // The name goes into the JSON text as it is, so it must not contain quotes or backslashes. The
  // new folder sits directly under the root.
  int64_t mkdir(const std::string& name) {
    Json a = control("POST", "/control/tree/mkdir",
                     "{\"parentId\":\"" + std::to_string(rootId_) + "\",\"name\":\"" + name +
                         "\",\"as\":\"" + userId_ + "\"}");
    return std::stoll(str(json_object_get(a.get(), "item"), "id"));
  }
  // The number of items in a folder.
  int childCount(int64_t folder) {
    Json a = control("GET", "/control/tree?id=" + std::to_string(folder) + "&depth=1");
    return static_cast<int>(
        json_array_size(json_object_get(json_object_get(a.get(), "tree"), "children")));
  }
  // A file of size bytes of the double's pattern; its id and MD5.
  std::pair<int64_t, std::string> addFile(int64_t parent, const std::string& name, uint64_t size) {
    // Only the size and a seed are sent, not the contents, so even a very large file costs one
    // short request. The name doubles as the seed, and like in mkdir it is not escaped.
    Json a = control("POST", "/control/tree/file",
                     "{\"parentId\":\"" + std::to_string(parent) + "\",\"name\":\"" + name +
                         "\",\"size\":" + std::to_string(size) + ",\"seed\":\"" + name +
                         "\",\"as\":\"" + userId_ + "\"}");
    json_t* item = json_object_get(a.get(), "item");
    json_t* v = json_array_get(json_object_get(item, "versions"), 0);
    return {std::stoll(str(item, "id")), str(v, "md5")};
  }

 private:
  std::string address_;
  pid_t pid_ = -1;
  int httpPort_ = 0, controlPort_ = 0;
  std::string sid_, userId_;
  int64_t rootId_ = -1;
};

// A minimal engine for the transfer code: a real FolderDB under base/data, local files under
// base/Sync, and byte counters and notices that do nothing. A test first records rows through
// remote(), local() or localWithDigest(), then lets a TransferManager work on them.
class BenchEngine : public TransferEngine, public FolderEngineView {
 public:
  BenchEngine(const std::string& base, int64_t root) : base_(base), root_(root) {
    // Both folders are made before the database is opened in one of them. base_ and root_ are
    // already set when this object is passed to FolderDB.
    std::filesystem::create_directories(base + "/data");
    std::filesystem::create_directories(base + "/Sync");
    db_ = std::make_unique<FolderDB>(base + "/data", 1, this, nullptr);
    db_->openDB();
    db_->prepareSchema();
  }
  int32_t syncId() const override { return 1; }
  // Stored paths start with "." for the base folder. With base /tmp/b, "./Sync/a" loses its dot
  // and becomes /tmp/b/Sync/a, and relPath() turns that back. Neither checks its input: one
  // expects the leading dot, the other a path below base_.
  std::string absPath(const std::string& s) const override { return base_ + s.substr(1); }
  std::string relPath(const std::string& a) const override { return "." + a.substr(base_.size()); }
  bool stopRequested() const override { return false; }
  FolderDB& taskDb() override { return *db_; }
  void addBytesReceived(int64_t) override {}
  void addBytesSent(int64_t) override {}
  void removeBytesSent(int64_t) override {}
  void alert(const std::string& text, const std::string&) override {
    std::fprintf(stderr, "alert: %s\n", text.c_str());
  }
  void sendUploadsCompletedMessage(const std::vector<int64_t>&) override {}
  void recordNewLocalFile(const std::string&) override {}
  int64_t rootFileId() const override { return root_; }
  std::string uniqueId() const override { return "bench"; }
  void countFailedFile() override {}

  // The row's id is found by looking the record up again after the insert. The caller gets its own
  // record back with that id filled in, not the row as read.
  FileRecord insert(FileRecord rec) {
    db_->insertFile(1, rec);
    FileRecord found;
    db_->getFileByPathAndState(rec, &found);
    rec.id = found.id;
    return rec;
  }
  // Records a file that exists on the server but not on disk, which scheduleDownloads() can then
  // pick up. The parent is the root even for a name such as "small0/s1"; the folder shows only in
  // the path, and the caller creates it on disk.
  FileRecord remote(const std::string& name, int64_t fileId, int64_t size) {
    FileRecord r;
    r.type = ITEM_FILE;
    r.fileId = fileId;
    r.fileName = name;
    r.parentId = root_;
    r.path = "./Sync/" + name;
    r.currentVersion = r.latestVersion = 1;
    r.currentVersionSize = r.fileSize = size;
    r.actions = 0xfff;
    return insert(r);
  }
  FileRecord local(const std::string& name, int64_t parent, int64_t size) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "big.bin" stays whole while
    // "up0/u3" becomes "u3".
    const std::string base = name.substr(name.rfind('/') + 1);
    return insert(FileRecord(ITEM_FILE, 0, base, parent, "./Sync/" + name, size));
  }
  // A local change as the engine records it: time, size and digest of the file.
  FileRecord localWithDigest(const std::string& name, int64_t parent, const std::string& md5) {
    // Time and size are read from disk, so the file must be complete before this is called.
    PathStat st;
    statPath(path(name), &st);
    FileRecord rec(ITEM_FILE, 0, name.substr(name.rfind('/') + 1), parent, "./Sync/" + name,
                   static_cast<int64_t>(fileSize(path(name))));
    rec.mTime = st.mtime;
    // The row has to exist, and rec has to carry its id, before the status and digest are stored
    // for it.
    rec = insert(rec);
    rec.setDigest(md5.c_str());
    if (!db_->setLStatusAndDigest(1, rec, LOCAL_NEW)) std::fprintf(stderr, "no digest recorded\n");
    return rec;
  }
  std::string path(const std::string& name) const { return base_ + "/Sync/" + name; }

 private:
  std::string base_;
  int64_t root_;
  // Declared last and so destroyed first, while the paths and root id that its engine pointer can
  // ask for still exist.
  std::unique_ptr<FolderDB> db_;
};

void makeFile(const std::string& path, uint64_t size, uint32_t seed) {
  // One block of at most 1 MiB is filled once and written repeatedly, so memory use does not grow
  // with the file: 2.5 MiB go out as 1, 1 and 0.5 MiB. Size 0 gives an empty block, skips the
  // write loop and leaves an empty file.
  std::vector<char> block(std::min<uint64_t>(size, 1 << 20));
  std::mt19937 gen(seed);
  for (auto& b : block) b = static_cast<char>(gen());
  FILE* f = std::fopen(path.c_str(), "wb");
  for (uint64_t left = size; left > 0;) {
    const size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
    block[0] = static_cast<char>(left);
    std::fwrite(block.data(), 1, n, f);
    left -= n;
  }
  std::fclose(f);
}

std::string shellOut(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Waits for the command to end, so its CPU time is in RUSAGE_CHILDREN afterwards, as with
  // timed().
  pclose(p);
  return out;
}

// Every "url" member of the JSON answers in text, in order.
std::vector<std::string> urlsIn(const std::string& text) {
  // Searches the text instead of parsing it, since curl prints many answers one after another and
  // together they are not one JSON document. The member must be written without spaces, and
  // escapes are not undone.
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = text.find("\"url\":\"", pos)) != std::string::npos) {
    // The length of the searched text "url":" with its quotes and colon, so pos lands on the first
    // character of the address.
    pos += 7;
    out.push_back(text.substr(pos, text.find('"', pos) - pos));
  }
  return out;
}

// Members are destroyed in reverse order, so on an early return the engine goes first and then the
// double, which stops its child process.
struct Setup {
  std::string base;
  std::unique_ptr<Double> server;
  std::unique_ptr<BenchEngine> engine;
  std::string cookies;
};

// The order counts: the engine needs the double's root id, and its constructor makes the data
// folder that the cookie file is written to. Standard output is silenced last, so results must go
// elsewhere from then on.
bool setUp(Setup& s) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the final X characters in place, so this has to be a writable string, and it
  // holds the real folder name afterwards. An empty TMPDIR counts as unset.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vorel-bench-transfer-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  s.base = pattern;
  s.server = std::make_unique<Double>(s.base + "/double");
  if (!s.server->ready()) return false;
  s.engine = std::make_unique<BenchEngine>(s.base + "/engine", s.server->rootId());
  AppConfig& c = appConfig();
  c.dataFolder = s.base + "/engine/data";
  c.fileServerHost = s.server->host();
  c.useHttps = false;
  c.sessionId = s.server->sid();
  s.cookies = c.dataFolder + "/cookies.txt";
  std::ofstream(s.cookies) << s.server->cookieLine();
  // The engine's log lines and libcurl's verbose output are not what is measured.
  if (!std::freopen("/dev/null", "w", stdout)) return false;
  return true;
}

int speed(uint64_t sizeMiB, int files, int rounds, const std::string& parts) {
  // A substring test: "down,small" selects those two parts. "all" works only as the whole
  // argument, and "small" covers both directions.
  const auto wanted = [&](const char* part) {
    return parts == "all" || parts.find(part) != std::string::npos;
  };
  Setup s;
  if (!setUp(s)) return 1;
  // The copy is taken before stderr is redirected, so report still reaches the real one while
  // everything else written to stderr is dropped.
  const int saved = dup(2);
  if (!std::freopen("/dev/null", "w", stderr)) return 1;  // libcurl's verbose lines
  FILE* report = fdopen(saved, "w");
  const uint64_t size = sizeMiB << 20;
  const std::string host = "http://" + s.server->host();
  // Shared start of the curl commands: no progress output, no proxy from the environment, and the
  // same session cookie the engine's account uses.
  const std::string curl = "curl -s --noproxy '*' -b '" + s.cookies + "' ";

  // ---- one large download ----
  if (wanted("down")) {
    auto [bigId, bigMd5] = s.server->addFile(s.server->rootId(), "big.bin", size);
    // Larger than any real time, so the first round replaces it and std::min keeps the fastest.
    double engineDown = 1e9, curlDown = 1e9, md5Time = 1e9;
    const std::string curlFile = s.base + "/curl.bin";
    for (int r = 0; r < rounds; ++r) {
      // The file of the round before must go, and its row is deleted further down, so each round
      // is a full download into an empty place.
      std::filesystem::remove(s.engine->path("big.bin"));
      FileRecord rec = s.engine->remote("big.bin", bigId, static_cast<int64_t>(size));
      TransferManager m(s.engine.get());
      const auto t = Clock::now();
      m.scheduleDownloads();
      m.run();
      engineDown = std::min(engineDown, since(t));
      // Read again from the database because rec is a copy from before the transfer. A matching
      // digest shows that the whole file arrived intact.
      FileRecord row;
      s.engine->taskDb().getFileById(rec.id, &row);
      if (bigMd5 != row.digest) std::fprintf(report, "download digest differs!\n");
      if (!s.engine->taskDb().deleteByFileId(1, bigId)) {
        std::fprintf(report, "the downloaded row cannot be removed for the next round\n");
        return 1;
      }
      // Asked before curl's clock starts, so curlDown is the bare transfer, while the engine's
      // time includes its scheduling and its own questions.
      const std::string url =
          urlsIn(shellOut(curl + "'" + host + "/zodozuzu/getOriginFileUrl.do?fileId=" +
                          std::to_string(bigId) + "&version=1'"))[0];
      curlDown = std::min(curlDown, timed(curl + "-o '" + curlFile + "' '" + url + "'"));
      md5Time = std::min(md5Time, timed("md5sum '" + curlFile + "' >/dev/null"));
    }
    // The engine both fetches and digests, so the slower of the two steps is the yardstick. With
    // curl at 0.8 s and md5sum at 1.6 s, an engine time of 1.7 s gives 1.06 and meets the goal.
    const double limit = std::max(curlDown, md5Time);
    std::fprintf(
        report,
        "download %llu MiB: engine %.2f s, curl -o %.2f s, md5sum %.2f s; engine/limit %.2f "
        "(goal <= 1.10)\n",
        static_cast<unsigned long long>(sizeMiB), engineDown, curlDown, md5Time,
        engineDown / limit);
  }

  // ---- one large upload, as one multipart post on both sides ----
  if (wanted("up")) {
    // Makes the engine send one post like curl does, so it must be set before the upload tasks are
    // made. It is a process-wide setting and stays in force for the parts that follow.
    appConfig().uploadBlockSize = AppConfig::kNoBlockUploads;
    double engineUp = 1e9, curlUp = 1e9;
    const std::string upFile = s.engine->path("big.bin");
    makeFile(upFile, size, 5);
    // Worked out before any clock starts and stored with the row, so hashing a large file is not
    // part of the measured upload.
    const std::string upMd5 = fileDigest(upFile);
    for (int r = 0; r < rounds; ++r) {
      // A new folder for each round, so the same file name does not meet the copy uploaded before.
      const int64_t folder = s.server->mkdir("up" + std::to_string(r));
      FileRecord rec = s.engine->localWithDigest("big.bin", folder, upMd5);
      TransferManager m(s.engine.get());
      const auto t = Clock::now();
      m.addTask(std::make_unique<UploadTask>(s.engine.get(), rec, m.multi()));
      m.run();
      engineUp = std::min(engineUp, since(t));
      if (!s.engine->taskDb().removeItem(1, rec)) {
        std::fprintf(report, "the uploaded row cannot be removed for the next round\n");
        return 1;
      }
      // curl: the same pre-upload question, then the same multipart post.
      const int64_t other = s.server->mkdir("curl" + std::to_string(r));
      const std::string simple =
          urlsIn(shellOut(curl + "'" + host + "/file/filePreUpload.do?fileHash=" + upMd5 +
                          "&fileName=c.bin&fileSize=" + std::to_string(size) +
                          "&folderId=" + std::to_string(other) + "'"))[0];
      // The empty Expect header stops curl from sending "Expect: 100-continue" and waiting for a
      // reply before the body.
      curlUp = std::min(
          curlUp,
          timed(curl + "-o /dev/null -H 'Expect:' -F 'file=@" + upFile +
                ";filename=c.bin;type=application/octet-stream' -F fileName=c.bin -F fileHash=" +
                upMd5 + " -F folderId=" + std::to_string(other) + " -F sid=" + s.server->sid() +
                " '" + simple + "'"));
    }
    // Throughput is the inverse of time, so the ratio is curl's time over the engine's: 1.8 s
    // against 2.0 s gives 0.90.
    std::fprintf(report,
                 "upload %llu MiB: engine %.2f s (digest recorded with the change), curl post %.2f "
                 "s; throughput engine/curl %.2f (goal >= 0.90)\n",
                 static_cast<unsigned long long>(sizeMiB), engineUp, curlUp, curlUp / engineUp);
  }

  // ---- many small files, down and up ----
  if (wanted("small")) {
    std::vector<std::pair<int64_t, std::string>> small;
    const int64_t smallFolder = s.server->mkdir("small");
    for (int i = 0; i < files; ++i)
      small.push_back(s.server->addFile(smallFolder, "s" + std::to_string(i), 4096));
    double engineSmallDown = 1e9, curlSmallDown = 1e9;
    // The least CPU time of any round: the client's own and the double's while serving it.
    double engineCpu = 1e9, curlCpu = 1e9, doubleForEngine = 1e9, doubleForCurl = 1e9;
    for (int r = 0; r < rounds; ++r) {
      const std::string dir = "small" + std::to_string(r);
      std::filesystem::create_directories(s.engine->path(dir));
      for (int i = 0; i < files; ++i) {
        (void)s.engine->remote(dir + "/s" + std::to_string(i), small[i].first, 4096);
      }
      TransferManager m(s.engine.get());
      // The engine works inside this process, so its CPU time is a difference of RUSAGE_SELF. curl
      // runs as a child and is measured with RUSAGE_CHILDREN below.
      const double ownBefore = cpuSeconds(RUSAGE_SELF), doubleBefore = s.server->cpuSeconds();
      const auto t = Clock::now();
      m.scheduleDownloads();
      m.run();
      engineSmallDown = std::min(engineSmallDown, since(t));
      engineCpu = std::min(engineCpu, cpuSeconds(RUSAGE_SELF) - ownBefore);
      doubleForEngine = std::min(doubleForEngine, s.server->cpuSeconds() - doubleBefore);
      // curl: the same questions, then the contents, 6 at a time.
      const std::string k1 = s.base + "/ask.cfg", k2 = s.base + "/get.cfg";
      {
        // The inner block closes the stream, which flushes the file before curl reads it.
        std::ofstream cfg(k1);
        for (auto& f : small)
          cfg << "url = \"" << host << "/zodozuzu/getOriginFileUrl.do?fileId=" << f.first
              << "&version=1\"\n";
      }
      const std::string out = s.base + "/curl_" + dir;
      std::filesystem::create_directories(out);
      const double curlBefore = cpuSeconds(RUSAGE_CHILDREN),
                   doubleBeforeCurl = s.server->cpuSeconds();
      // Unlike in the large download, curl's questions are timed here too, because with small
      // files they are a real share of the engine's work as well.
      const auto c0 = Clock::now();
      const std::string answers = shellOut(curl + "--parallel --parallel-max 6 -K '" + k1 + "'");
      {
        // Into files of their own, as the engine writes them.
        std::ofstream cfg(k2);
        // Answers may come in any order, so these numbers only keep the output files apart: the
        // third answer is saved as s2, whichever file it belongs to.
        int n = 0;
        for (auto& u : urlsIn(answers))
          cfg << "url = \"" << u << "\"\noutput = \"" << out << "/s" << n++ << "\"\n";
      }
      timed(curl + "--parallel --parallel-max 6 -K '" + k2 + "'");
      curlSmallDown = std::min(curlSmallDown, since(c0));
      curlCpu = std::min(curlCpu, cpuSeconds(RUSAGE_CHILDREN) - curlBefore);
      doubleForCurl = std::min(doubleForCurl, s.server->cpuSeconds() - doubleBeforeCurl);
    }
    std::fprintf(
        report,
        "%d files of 4 KiB down: engine %.0f files/s, curl --parallel %.0f files/s; ratio %.2f "
        "(goal >= 0.90)\n",
        files, files / engineSmallDown, files / curlSmallDown, curlSmallDown / engineSmallDown);
    std::fprintf(report,
                 "  CPU s (least of the rounds): engine %.3f, curl %.3f; the double while serving "
                 "the engine %.3f, curl %.3f\n",
                 engineCpu, curlCpu, doubleForEngine, doubleForCurl);

    double engineSmallUp = 1e9, curlSmallUp = 1e9;
    for (int r = 0; r < rounds; ++r) {
      const std::string tag = std::to_string(r);
      const int64_t upFolder = s.server->mkdir("smallup" + tag);
      std::filesystem::create_directories(s.engine->path("up" + tag));
      std::vector<FileRecord> recs;
      std::vector<std::string> digests;
      for (int i = 0; i < files; ++i) {
        const std::string name = "up" + tag + "/u" + std::to_string(i);
        // The seed differs for each file across all rounds: with 1000 files, round 0 uses 7 to
        // 1006 and round 1 uses 1007 to 2006. Neither side therefore uploads the same contents
        // twice.
        makeFile(s.engine->path(name), 4096, static_cast<uint32_t>(i + 7 + r * files));
        recs.push_back(s.engine->local(name, upFolder, 4096));
        // Kept for curl's requests and computed before the clocks start. The engine's rows are
        // recorded without a digest here.
        digests.push_back(fileDigest(s.engine->path(name)));
      }
      TransferManager m(s.engine.get());
      const auto t = Clock::now();
      for (auto& rec : recs)
        m.addTask(std::make_unique<UploadTask>(s.engine.get(), rec, m.multi()));
      m.run();
      engineSmallUp = std::min(engineSmallUp, since(t));
      const int64_t curlFolder = s.server->mkdir("smallcurl" + tag);
      const std::string k1 = s.base + "/pre.cfg", k2 = s.base + "/post.cfg";
      {
        std::ofstream cfg(k1);
        for (int i = 0; i < files; ++i) {
          cfg << "url = \"" << host << "/file/filePreUpload.do?fileHash=" << digests[i]
              << "&fileName=c" << i << "&fileSize=4096&folderId=" << curlFolder << "\"\n"
              << "output = \"" << s.base << "/pre" << i << ".json\"\n";
        }
      }
      const auto c0 = Clock::now();
      // Each answer goes to a file of its own: --parallel may end them in another order.
      timed(curl + "--parallel --parallel-max 6 -K '" + k1 + "'");
      std::vector<std::string> urls;
      for (int i = 0; i < files; ++i) {
        std::ifstream in(s.base + "/pre" + std::to_string(i) + ".json");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto found = urlsIn(text);
        // An answer without an address still takes its place as an empty string, so urls[i] keeps
        // matching digests[i] and file i.
        urls.push_back(found.empty() ? std::string() : found[0]);
      }
      {
        // Every post is a group of its own ("next"), and options do not carry over from one
        // group to the next: each names the cookie file itself.
        std::ofstream cfg(k2);
        // "next" stands between groups and not after the last one: three posts have it after the
        // first and second.
        for (size_t i = 0; i < urls.size(); ++i) {
          cfg << "url = \"" << urls[i] << "\"\noutput = \"/dev/null\"\nheader = \"Expect:\"\n"
              << "cookie = \"" << s.cookies << "\"\nsilent\n"
              << "form = \"file=@" << s.engine->path("up" + tag + "/u" + std::to_string(i))
              << ";filename=c" << i << "\"\n"
              << "form = \"fileName=c" << i << "\"\nform = \"fileHash=" << digests[i] << "\"\n"
              << "form = \"folderId=" << curlFolder << "\"\nform = \"sid=" << s.server->sid()
              << "\"\n"
              << (i + 1 < urls.size() ? "next\n" : "");
        }
      }
      timed(curl + "--parallel --parallel-max 6 -K '" + k2 + "'");
      curlSmallUp = std::min(curlSmallUp, since(c0));
      // Both sides must have stored every file for the figures to compare like with like.
      for (const auto& [name, folder] : {std::pair<const char*, int64_t>{"engine", upFolder},
                                         std::pair<const char*, int64_t>{"curl", curlFolder}}) {
        const int stored = s.server->childCount(folder);
        if (stored != files)
          std::fprintf(report, "%s stored %d of %d files!\n", name, stored, files);
      }
    }
    std::fprintf(
        report,
        "%d files of 4 KiB up: engine %.0f files/s, curl --parallel %.0f files/s; ratio %.2f "
        "(goal >= 0.90)\n",
        files, files / engineSmallUp, files / curlSmallUp, curlSmallUp / engineSmallUp);
  }
  std::fflush(report);
  // The double is stopped before its data folder is deleted, so it cannot write there meanwhile.
  // With the error code, a failed removal does not throw and the results already flushed stand.
  std::error_code ec;
  s.server.reset();
  std::filesystem::remove_all(s.base, ec);
  return 0;
}

int memory(uint64_t sizeMiB) {
  Setup s;
  if (!setUp(s)) return 1;
  const int saved = dup(2);
  if (!std::freopen("/dev/null", "w", stderr)) return 1;
  FILE* report = fdopen(saved, "w");
  const uint64_t size = sizeMiB << 20;
  // Made before the idle reading, so the generator's buffer is part of the baseline and not
  // charged to the upload.
  makeFile(s.engine->path("m.bin"), size, 99);
  const int64_t folder = s.server->mkdir("mem");
  appConfig().uploadBlockSize = AppConfig::kNoBlockUploads;
  // Because peaks do not fall, the download's figure also contains the upload's: readings of
  // 20000, 24000 and 26000 KiB are reported as +4000 and +6000.
  const long idle = maxRssKiB();
  FileRecord rec = s.engine->local("m.bin", folder, static_cast<int64_t>(size));
  {
    TransferManager m(s.engine.get());
    m.addTask(std::make_unique<UploadTask>(s.engine.get(), rec, m.multi()));
    m.run();
  }
  const long afterUp = maxRssKiB();
  // rec was copied before the upload, so the file id needed for the download is read from the row.
  FileRecord row;
  s.engine->taskDb().getFileById(rec.id, &row);
  // Frees the disk space before a file of the same size comes back. The download uses another
  // name, so it does not clash with the row of the uploaded file.
  std::filesystem::remove(s.engine->path("m.bin"));
  FileRecord down = s.engine->remote("m2.bin", row.fileId, static_cast<int64_t>(size));
  (void)down;
  {
    TransferManager m(s.engine.get());
    m.scheduleDownloads();
    m.run();
  }
  const long afterDown = maxRssKiB();
  std::fprintf(report,
               "%llu MiB up and down: peak resident memory idle %ld KiB, after the upload %ld KiB "
               "(+%ld), after the download %ld KiB (+%ld above idle; goal under 65536)\n",
               static_cast<unsigned long long>(sizeMiB), idle, afterUp, afterUp - idle, afterDown,
               afterDown - idle);
  std::fflush(report);
  std::error_code ec;
  s.server.reset();
  std::filesystem::remove_all(s.base, ec);
  return 0;
}

}  // namespace
}  // namespace vorel

int main(int argc, char** argv) {
  // Done first, while the process has no other threads, since libcurl's global setup is not
  // thread-safe in all builds.
  curl_global_init(CURL_GLOBAL_ALL);
  if (argc > 1 && std::string(argv[1]) == "memory") {
    return vorel::memory(argc > 2 ? std::stoull(argv[2]) : 5120);
  }
  const uint64_t size = argc > 1 ? std::stoull(argv[1]) : 1024;
  const int files = argc > 2 ? std::stoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 2;
  const std::string parts = argc > 4 ? argv[4] : "all";
  return vorel::speed(size, files, rounds, parts);
}
