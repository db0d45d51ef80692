// The one way the engine ends the host process.
#pragma once

namespace vorel {

// Logs nothing itself: callers write their line first. Flushes standard output and error,
// then ends the process at once with `code`, without running static destructors or the
// host's exit handlers, which may still be in use by other threads (a parent on POSIX sees
// only the low 8 bits of the code). Safe from any thread.
[[noreturn]] void exitProcess(int code);

// For a broken invariant of the code itself (not of the data): logs line, flushes standard
// output and error and aborts, so that a test run or a core dump shows where.
[[noreturn]] void abortProcess(const char* line);

}  // namespace vorel
