// fileDigest against md5sum on the same file, both timed in this run.
// Usage: bench_digest FILE [ROUNDS]   (bench/digest.sh makes a 1 GiB file and runs this)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/paths.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// md5sum's digest of path, and the time the whole command took.
std::string runMd5sum(const std::string& path, double* took) {
  const std::string command = "md5sum -- '" + path + "'";
  const auto start = std::chrono::steady_clock::now();
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "";
  char line[256] = {0};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  const int status = pclose(p);
  *took = seconds(start);
  if (!got || status != 0) return "";
  return std::string(line).substr(0, 32);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]).find('\'') != std::string::npos) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const double mib = static_cast<double>(vorel::fileSize(path)) / (1024.0 * 1024.0);

  // Rounds alternate the two, so that neither profits alone from a warmer cache or a quieter
  // machine; the best time of each counts.
  double bestOurs = 1e300, bestTheirs = 1e300;
  std::string ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    double theirsTook = 0;
    theirs = runMd5sum(path, &theirsTook);
    if (theirs.empty()) {
      std::fprintf(stderr, "md5sum failed\n");
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    ours = vorel::fileDigest(path);
    const double oursTook = seconds(start);
    if (theirsTook < bestTheirs) bestTheirs = theirsTook;
    if (oursTook < bestOurs) bestOurs = oursTook;
    std::printf("round %d: md5sum %.3f s, fileDigest %.3f s\n", i + 1, theirsTook, oursTook);
  }
  if (ours != theirs) {
    std::fprintf(stderr, "digests differ: fileDigest %s, md5sum %s\n", ours.c_str(),
                 theirs.c_str());
    return 1;
  }
  std::printf("file: %.0f MiB, digest %s\n", mib, ours.c_str());
  std::printf("md5sum:     %.3f s (%.0f MiB/s)\n", bestTheirs, mib / bestTheirs);
  std::printf("fileDigest: %.3f s (%.0f MiB/s)\n", bestOurs, mib / bestOurs);
  std::printf("ratio fileDigest/md5sum: %.3f (goal: at most 1.10)\n", bestOurs / bestTheirs);
  return 0;
}
