// The full scan of a sync folder against `find` listing and stat-ing the same tree.
//
//   build/bench_scan [FILES] [FOLDERS]     (100000 files in 2000 folders unless told otherwise)
//
// Generates the tree in a temporary folder, times `find DIR -printf '%T@ %s\n' >/dev/null`
// (best of 3, after one warm-up run), the first scan (every item inserted) and a re-scan with
// nothing changed (best of 3, each in a fresh process so its peak memory is its own), and
// prints the times, the ratios scan/find and the re-scan's peak resident memory.
// Goals: re-scan within 3x of find, first scan within 6x, re-scan peak under 200 MB.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine_testing.h"
#include "engine/storage_handler.h"
#include "util/app_config.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
int gOut = -1;  // the real standard output; the engine's own log goes to /dev/null

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

vorel::FileRecord rootRecord() {
  vorel::FileRecord root;
  root.fileId = 9;
  root.ownerId = 1;
  root.type = vorel::ITEM_FOLDER;
  root.fileName = "Tree";
  root.actions = vorel::ACT_VIEW | vorel::ACT_CREATE_FOLDER | vorel::ACT_UPLOAD |
                 vorel::ACT_DELETE | vorel::ACT_RENAME | vorel::ACT_DOWNLOAD;
  root.l_status = vorel::SYNCED;
  return root;
}

// One scan of base/Tree with base/data as the data folder; seconds it took.
double scanOnce(const std::string& base) {
  vorel::AppConfig& c = vorel::appConfig();
  c.dataFolder = base + "/data";
  c.markerFileName = "folder.vsync";
  c.accountId = 1;
  vorel::testing::FakeHost host(c.dataFolder);
  vorel::StorageHandler engine(1, rootRecord(), base + "/Tree", {}, host.links(), -1, false, 1);
  const auto start = Clock::now();
  engine.parseLocal(engine.eventsDb());
  return seconds(Clock::now() - start);
}

void generate(const std::string& tree, int files, int folders) {
  const int top = 40;
  const int perTop = (folders + top - 1) / top;
  std::vector<std::string> dirs;
  for (int i = 0; i < folders; ++i) {
    const std::string d = tree + "/d" + std::to_string(i / perTop) + "/s" + std::to_string(i);
    fs::create_directories(d);
    dirs.push_back(d);
  }
  for (int i = 0; i < files; ++i) {
    std::ofstream(dirs[i % dirs.size()] + "/f" + std::to_string(i) + ".txt") << i;
  }
}

double timeFind(const std::string& tree) {
  const std::string cmd = "find '" + tree + "' -printf '%T@ %s\\n' >/dev/null";
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) dprintf(gOut, "find failed\n");
  return seconds(Clock::now() - start);
}

// Runs "self rescan base" in a fresh process; its time (printed by it) and peak memory.
bool rescanInChild(const char* self, const std::string& base, double* secs, long* maxRssKb) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::string arg1 = "rescan";
  std::vector<char*> argv = {const_cast<char*>(self), arg1.data(), const_cast<char*>(base.c_str()),
                             nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ) != 0) return false;
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  char buf[64] = {};
  ssize_t n = read(pipeFds[0], buf, sizeof buf - 1);
  close(pipeFds[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  *secs = std::atof(buf);
  *maxRssKb = usage.ru_maxrss;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  gOut = dup(1);
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, 1);

  if (argc == 3 && std::string(argv[1]) == "rescan") {
    const double t = scanOnce(argv[2]);
    dprintf(3, "%.6f\n", t);
    return 0;
  }
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int folders = argc > 2 ? std::atoi(argv[2]) : 2000;
  char tmpl[] = "/tmp/vorel-scan-bench-XXXXXX";
  const std::string base = mkdtemp(tmpl);
  fs::create_directories(base + "/data/trash");
  const std::string tree = base + "/Tree";
  dprintf(gOut, "generating %d files in %d folders under %s ...\n", files, folders, tree.c_str());
  generate(tree, files, folders);

  timeFind(tree);  // warm the cache
  double find = 1e9;
  for (int i = 0; i < 3; ++i) find = std::min(find, timeFind(tree));

  const double first = scanOnce(base);
  double rescan = 1e9;
  long peakKb = 0;
  for (int i = 0; i < 3; ++i) {
    double t = 0;
    long kb = 0;
    if (!rescanInChild("/proc/self/exe", base, &t, &kb)) {
      dprintf(gOut, "re-scan child failed\n");
      return 1;
    }
    rescan = std::min(rescan, t);
    peakKb = std::max(peakKb, kb);
  }
  dprintf(gOut, "find:        %8.3f s\n", find);
  dprintf(gOut, "first scan:  %8.3f s   ratio %.2f (goal <= 6)\n", first, first / find);
  dprintf(gOut, "re-scan:     %8.3f s   ratio %.2f (goal <= 3)\n", rescan, rescan / find);
  dprintf(gOut, "re-scan peak memory: %.1f MB (goal < 200)\n", peakKb / 1024.0);
  if (std::getenv("VOREL_BENCH_KEEP")) {
    dprintf(gOut, "kept %s (re-scan alone: build/bench_scan rescan %s)\n", base.c_str(),
            base.c_str());
  } else {
    fs::remove_all(base);
  }
  return 0;
}
