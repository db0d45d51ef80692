// Binding a Node module to its host on Windows. The module's Node-API imports name "node.exe"
// and are loaded late; before the loader looks for that library, the hook hands it the running
// executable instead, so that the module binds to its host whatever the host's file name is
// (an application that embeds Node under its own name). Everything else loads as usual.
#include <windows.h>
// After windows.h, which it needs.
#include <delayimp.h>

#include <cctype>
#include <cstring>

namespace {

bool sameNameIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b)))
      return false;
  }
  return *a == *b;
}

FARPROC WINAPI hostBinding(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || !info || !info->szDll) return nullptr;
  if (!sameNameIgnoringCase(info->szDll, "node.exe") &&
      !sameNameIgnoringCase(info->szDll, "iojs.exe"))
    return nullptr;
  return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

// The delay-load helper of the C runtime reads the hook from this variable at each load.
const bool kInstalled = [] {
  __pfnDliNotifyHook2 = hostBinding;
  return true;
}();

}  // namespace
