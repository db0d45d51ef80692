/*
 * Both endings flush the standard streams by hand, because _exit skips that and abort need not do
 * it.
 */
#include "util/exit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "util/log.h"

namespace vorel {

void exitProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void abortProcess(const char* line) {
  logPrint("%s", line);
  std::fflush(stdout);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vorel
