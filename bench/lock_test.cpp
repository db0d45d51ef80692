// The cost of one isFileLocked call on this machine, against two passes over the same
// descriptor table measured in this run: listing every process's descriptors (the least any
// pass costs) and stat'ing the file behind each one (what the lock test did before it asked
// /proc first).
// Usage: bench_lock_test [CALLS]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "util/file_handles.h"
#include "util/shell.h"

namespace {

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Calls each(dirFd, name) for every descriptor of every process; returns how many there were.
long forEachDescriptor(const std::function<void(int, const char*)>& each) {
  long count = 0;
  vorel::DirPtr proc(::opendir("/proc"));
  if (!proc) return 0;
  while (const dirent* p = ::readdir(proc.get())) {
    if (!allDigits(p->d_name)) continue;
    vorel::DirPtr fds(::opendir((std::string("/proc/") + p->d_name + "/fd").c_str()));
    if (!fds) continue;
    while (const dirent* f = ::readdir(fds.get())) {
      if (!allDigits(f->d_name)) continue;
      ++count;
      each(::dirfd(fds.get()), f->d_name);
    }
  }
  return count;
}

// The median time of `calls` runs of f, in microseconds.
double medianMicros(int calls, const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  char pattern[] = "/tmp/vorel-lockbench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string file = std::string(pattern) + "/f.txt";
  std::ofstream(file) << "x";

  const long descriptors = forEachDescriptor([](int, const char*) {});
  volatile long sink = 0;
  // Interleaved, so that none of the three alone profits from a warmer cache.
  double list = 0, statEach = 0, ours = 0;
  bool locked = true;
  for (int round = 0; round < 3; ++round) {
    const double l = medianMicros(calls, [] { (void)forEachDescriptor([](int, const char*) {}); });
    const double s = medianMicros(calls, [&sink] {
      (void)forEachDescriptor([&sink](int dir, const char* name) {
        struct stat st;
        if (::fstatat(dir, name, &st, 0) == 0) sink = sink + static_cast<long>(st.st_ino);
      });
    });
    const double o = medianMicros(calls, [&] { locked = vorel::isFileLocked(file); });
    list = round == 0 ? l : std::min(list, l);
    statEach = round == 0 ? s : std::min(statEach, s);
    ours = round == 0 ? o : std::min(ours, o);
  }
  std::filesystem::remove_all(pattern);
  if (locked) {
    std::fprintf(stderr, "a free file was reported locked\n");
    return 1;
  }
  std::printf("descriptors on this machine: %ld\n", descriptors);
  std::printf("list every descriptor:          %9.1f us\n", list);
  std::printf("stat through every descriptor:  %9.1f us\n", statEach);
  std::printf("isFileLocked, one call:         %9.1f us\n", ours);
  std::printf("ratio isFileLocked/list %.2f, isFileLocked/stat-every %.2f\n", ours / list,
              ours / statEach);
  return 0;
}
