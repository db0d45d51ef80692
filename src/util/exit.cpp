#include "util/exit.h"

#include <unistd.h>

#include <cstdio>

namespace vorel {

void exitProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace vorel
