// The shell services on Windows: the lock test against other processes, attributes, refreshes.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "util/paths.h"
#include "util/shell.h"
#include "util/test_process.h"
#include "util/test_support.h"

namespace vorel {
namespace {

using testutil::eventually;
using testutil::LogCapture;
using testutil::TestFolder;

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// A missing item gives INVALID_FILE_ATTRIBUTES, which has all bits set, so compare with that value
// before testing single bits.
DWORD attributesOf(const std::string& path) { return GetFileAttributesW(wide(toLongPath(path))); }

// The attributes that matter here: "normal" and "archive" come and go with writes (wine shows
// every file as archive).
DWORD markOf(const std::string& path) {
  return attributesOf(path) & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE);
}

// ---- another process holding a file ---------------------------------------------------------

// This test program started again with VOREL_TEST_HOLD="<access> <share> <path>" opens the file
// so, creates "<path>.held", and waits until it is ended; it never reaches the tests.
const bool kHolder = [] {
  // This initializer runs before main, and so before any test. In a normal run the variable is
  // unset and it returns false at once; in a holder process it never returns.
  const wchar_t* value = _wgetenv(L"VOREL_TEST_HOLD");
  if (!value) return false;
  const std::string hold = toUtf8(reinterpret_cast<const char16_t*>(value));
  unsigned long access = 0, share = 0;
  int used = 0;
  // %n stores how many characters were read and is not counted in the result, hence the 2. For
  // "1073741824 7 C:\a b", used becomes 13 and the path is everything from there on, blanks
  // included.
  if (std::sscanf(hold.c_str(), "%lu %lu %n", &access, &share, &used) != 2) std::exit(2);
  const std::string path = hold.substr(static_cast<size_t>(used));
  HANDLE h = CreateFileW(wide(toLongPath(path)), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) std::exit(3);
  // The marker is created only after the open above succeeded, so its existence tells the parent
  // that the file is held. A failed open ends the process instead, which the parent notices
  // through exited().
  HANDLE ready = CreateFileW(wide(toLongPath(path + ".held")), GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, 0, nullptr);
  CloseHandle(ready);
  for (;;) Sleep(1000);
}();

class Holder {
 public:
  Holder(const std::string& path, DWORD access, DWORD share) {
    const std::string value = std::to_string(access) + " " + std::to_string(share) + " " + path;
    EXPECT_TRUE(process_.start(testutil::thisProgram(), {testutil::thisProgram()}, false,
                               {{"VOREL_TEST_HOLD", value}}));
    const std::u16string held = toLongPath(path + ".held");
    EXPECT_TRUE(eventually([&] {
      return GetFileAttributesW(wide(held)) != INVALID_FILE_ATTRIBUTES || !process_.running();
    }));
    EXPECT_TRUE(process_.running()) << "the holder could not open " << path;
  }
  ~Holder() { process_.kill(); }

 private:
  testutil::TestProcess process_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST(IsFileLockedWin, OpensOfOtherProcesses) {
  TestFolder dir;
  // Sharing must fit both ways: the holder's access against the lock test's FILE_SHARE_READ, and
  // the lock test's read and write against the holder's share. A reader with kShareAll passes
  // both, so the file is not locked; one with FILE_SHARE_READ refuses the write access. An open
  // for attributes alone takes no part in sharing checks, so even its share of 0 blocks nothing.
  struct Case {
    const char* what;
    DWORD access, share;
    bool locked;
  } const cases[] = {
      {"a writer that shares everything", GENERIC_WRITE, kShareAll, true},
      {"an editor: read and write, sharing reads", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
       true},
      {"an exclusive open", GENERIC_READ, 0, true},
      {"a reader that forbids writing", GENERIC_READ, FILE_SHARE_READ, true},
      {"a reader that shares writing (as Node opens files)", GENERIC_READ, kShareAll, false},
      {"attributes only", FILE_READ_ATTRIBUTES, 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs a file of its own, because the ".held" marker of the previous holder stays
    // behind: with the same name, the wait would succeed before the new holder had opened
    // anything. The accented letter also sends a non-ASCII path through the environment variable.
    const std::string file = dir.write("f" + std::to_string(n++) + "\xC3\xA9", "x");
    ASSERT_FALSE(isFileLocked(file)) << c.what;
    {
      // The inner braces end the holder before the last check of the round.
      Holder holder(file, c.access, c.share);
      EXPECT_EQ(isFileLocked(file), c.locked) << c.what;
    }
    EXPECT_FALSE(isFileLocked(file)) << c.what << ", once it is closed";  // never sticks
  }
}

TEST(IsFileLockedWin, WithoutOtherHolders) {
  TestFolder dir;
  EXPECT_FALSE(isFileLocked(dir.write("free")));
  // Any failure to open counts as locked, not just a sharing conflict.
  EXPECT_TRUE(isFileLocked(dir / "missing"));
  EXPECT_TRUE(isFileLocked(dir.path()));  // a folder does not open as a file
  // This process's own open for writing counts as well: the lock test asks Windows, which
  // does not tell owners apart.
  const std::string own = dir.write("own");
  // With everything shared, only the write access of this handle can conflict with the lock test.
  HANDLE h = CreateFileW(wide(toLongPath(own)), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(isFileLocked(own));
  CloseHandle(h);
  EXPECT_FALSE(isFileLocked(own));
}

// ---- attributes -----------------------------------------------------------------------------

TEST(SetReadOnlyWin, RoundTripKeepsTheOtherAttributes) {
  TestFolder dir;
  // The after column is what markOf returns, so a plain file is 0 there. In the second row,
  // removing the only attribute leaves 0, setReadOnly stores FILE_ATTRIBUTE_NORMAL instead, and
  // markOf masks that out again.
  struct Case {
    DWORD before;
    bool readOnly;
    DWORD after;
  } const cases[] = {
      {FILE_ATTRIBUTE_NORMAL, true, FILE_ATTRIBUTE_READONLY},
      {FILE_ATTRIBUTE_READONLY, false, 0},
      {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, false, FILE_ATTRIBUTE_HIDDEN},
      {FILE_ATTRIBUTE_HIDDEN, true, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY},
      {FILE_ATTRIBUTE_READONLY, true, FILE_ATTRIBUTE_READONLY},
      {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, true,
       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY},
  };
  for (const Case& c : cases) {
    const std::string p = dir / "f";
    // All rounds use the same file, and the one before may have left it hidden or read-only, which
    // would make the write below fail. In the first round there is no file yet and the failure of
    // this call is ignored.
    SetFileAttributesW(wide(toLongPath(p)), FILE_ATTRIBUTE_NORMAL);
    dir.write("f");
    ASSERT_TRUE(SetFileAttributesW(wide(toLongPath(p)), c.before));
    LogCapture log;
    EXPECT_TRUE(setReadOnly(p, c.readOnly));
    EXPECT_EQ(log.take(), "文件" + p + "的只读属性设置成功\n");
    EXPECT_EQ(markOf(p), c.after) << std::hex << c.before << " " << c.readOnly;
    PathStat st;
    ASSERT_EQ(statPath(p, &st), 0);
    // Checks that statPath agrees with the attribute: the write bits are gone exactly when the
    // file is read-only.
    EXPECT_EQ(st.mode & kModeWrite, c.readOnly ? 0 : kModeWrite);
  }
  // A folder takes the mark too (wine keeps no read-only attribute on folders, so only the
  // call is checked); a missing item logs the system's error code.
  ASSERT_EQ(makeFolder(dir / "d"), 0);
  EXPECT_TRUE(setReadOnly(dir / "d", true));
  EXPECT_EQ(attributesOf(dir / "d") & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  LogCapture log;
  EXPECT_FALSE(setReadOnly(dir / "missing", true));
  // Error 2 is "file not found". It depends on the parent folder existing; a missing parent would
  // give 3, "path not found".
  EXPECT_EQ(log.take(), "setReadOnly " + (dir / "missing") + " failed, error:2\n");
  // The last case left the file read-only, and Windows refuses to delete such a file.
  SetFileAttributesW(wide(toLongPath(dir / "f")), FILE_ATTRIBUTE_NORMAL);
}

// The hidden marker of a sync folder: exactly hidden and system, seen as hidden, and replaced
// by removing it first (Windows refuses to open an existing hidden file for "w").
TEST(HiddenMarkerWin, HiddenAndSystemAndReplacedByRemoval) {
  TestFolder dir;
  const std::string marker = dir.write(".vorelmarker", "{}");
  // Starting from read-only shows that setHiddenSystem replaces the whole set of attributes: had
  // it only added its two, markOf would still report the read-only bit.
  ASSERT_TRUE(SetFileAttributesW(wide(toLongPath(marker)),
                                 FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(setHiddenSystem(marker));
  EXPECT_EQ(markOf(marker), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  PathStat st;
  ASSERT_EQ(statPath(marker, &st), 0);
  EXPECT_EQ(st.hidden, 1);
  EXPECT_EQ(removeFileUtf8(marker), 0);
  EXPECT_EQ(attributesOf(marker), INVALID_FILE_ATTRIBUTES);
  FILE* f = openFileUtf8(marker, "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(setHiddenSystem(dir / "missing"));
}

// ---- Explorer -------------------------------------------------------------------------------

TEST(NotifyExplorerWin, LogsOnlyTheRequest) {
  LogCapture log;
  // 0x2000 is logged in decimal as 8192. The tag is larger than 32 bits can hold, so a narrower
  // format would show a wrong number in the log.
  notifyExplorer_1("C%3A%5Ca", 0x2000, 1234567890123LL);  // a shell notification for C:\a
  notifyExplorer_1("", 0, -1);                            // every Explorer window (none here)
  refreshShellItem("C:\\x\\y.txt", false);
  refreshShellItem("C:\\x", true);
  // Both notifyExplorer_1 calls log before they choose a branch, so the empty path has a line too.
  // The refreshShellItem calls add none.
  EXPECT_EQ(log.take(),
            "notifyExplorer_1:C%3A%5Ca, 8192, 1234567890123\n"
            "notifyExplorer_1:, 0, -1\n");
}

// Explorer's windows are the top-level windows of the class "CabinetWClass"; here the test
// makes two of its own, and one of another class.
int refreshes[3];
LRESULT CALLBACK countRefreshes(HWND window, UINT message, WPARAM w, LPARAM l) {
  // Counts only the exact message that notifyExplorer_1 posts. The window's user data is its index
  // into refreshes, stored by the test after creation; until then it reads as 0.
  if (message == WM_COMMAND && w == 41504 && l == 0) {
    ++refreshes[GetWindowLongPtrW(window, GWLP_USERDATA)];
  }
  return DefWindowProcW(window, message, w, l);
}

TEST(NotifyExplorerWin, EmptyPathRefreshesEveryExplorerWindow) {
  const HINSTANCE self = GetModuleHandleW(nullptr);
  for (const wchar_t* name : {L"CabinetWClass", L"OtherWClass"}) {
    WNDCLASSW c{};
    c.lpfnWndProc = countRefreshes;
    c.hInstance = self;
    c.lpszClassName = name;
    ASSERT_NE(RegisterClassW(&c), 0) << GetLastError();
  }
  HWND windows[3];
  const wchar_t* classes[3] = {L"CabinetWClass", L"CabinetWClass", L"OtherWClass"};
  for (int i = 0; i < 3; ++i) {
    // Without a parent these are top-level windows, the kind FindWindowW searches. They need not
    // be visible for that.
    windows[i] = CreateWindowExW(0, classes[i], L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                 self, nullptr);
    ASSERT_NE(windows[i], nullptr) << GetLastError();
    SetWindowLongPtrW(windows[i], GWLP_USERDATA, i);
  }
  // Posted messages wait in the queue of the thread that created the window, so countRefreshes
  // sees them only when this thread dispatches them.
  const auto pump = [] {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  };
  LogCapture log;
  notifyExplorer_1("C%3A%5Ca", 0x2000, 1);  // a path: a shell notification, no window message
  notifyExplorer_1("", 0, 2);
  EXPECT_TRUE(eventually([&] {
    pump();
    return refreshes[0] == 1 && refreshes[1] == 1;
  }));
  // The wait stops as soon as both counters reach 1. Emptying the queue once more lets a surplus
  // message, or one to the third window, show up in the exact counts below.
  pump();
  EXPECT_EQ(refreshes[0], 1);  // once each: the path sent none
  EXPECT_EQ(refreshes[1], 1);
  EXPECT_EQ(refreshes[2], 0);
  EXPECT_EQ(log.take(), "notifyExplorer_1:C%3A%5Ca, 8192, 1\nnotifyExplorer_1:, 0, 2\n");
  for (HWND window : windows) DestroyWindow(window);
}

// What the shell was told, as a window registered for its change notifications receives it.
constexpr UINT kShellMessage = WM_USER + 7;
// Filled by the window procedure while the test itself dispatches messages, so both run on one
// thread and no lock is needed.
std::vector<std::pair<LONG, std::u16string>> shellEvents;
LRESULT CALLBACK recordShellEvents(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == kShellMessage) {
    PIDLIST_ABSOLUTE* items = nullptr;
    LONG event = 0;
    // With SHCNRF_NewDelivery the message carries a handle to shared memory and a process id, not
    // the items themselves. The items are readable only between lock and unlock, so the path is
    // copied out before the unlock.
    if (HANDLE lock = SHChangeNotification_Lock(reinterpret_cast<HANDLE>(w), static_cast<DWORD>(l),
                                                &items, &event)) {
      // Stays empty if there is no first item or it has no file system path; the event is still
      // recorded, and the comparison in the test then shows the difference.
      wchar_t path[MAX_PATH] = L"";
      if (items && items[0]) SHGetPathFromIDListW(items[0], path);
      shellEvents.emplace_back(event, reinterpret_cast<const char16_t*>(path));
      SHChangeNotification_Unlock(lock);
    }
  }
  return DefWindowProcW(window, message, w, l);
}

std::string percentEncoded(const std::string& text) {
  std::string out;
  char hex[4];
  // Works byte by byte on the UTF-8 text, so "a+b" becomes "a%2Bb" and the byte E6 becomes "%E6".
  // The unsigned type matters: a negative char is not a valid argument for isalnum and would print
  // more than two hex digits.
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST(NotifyExplorerWin, PathsReachTheShell) {
  TestFolder dir;
  // Non-ASCII letters, a blank and a plus sign are all changed by the encoding, so the name comes
  // back intact only if decoding restores each of them.
  const std::string file = dir.write("\xE6\x96\x87\xE4\xBB\xB6 a+b.txt");
  const HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSW c{};
  c.lpfnWndProc = recordShellEvents;
  c.hInstance = self;
  c.lpszClassName = L"VorelShellWatch";
  ASSERT_NE(RegisterClassW(&c), 0);
  HWND window = CreateWindowExW(0, c.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 1, 1, nullptr,
                                nullptr, self, nullptr);
  ASSERT_NE(window, nullptr);
  // A null item list stands for the desktop, the root of the shell's namespace, and TRUE includes
  // everything below it. The registration has to come before the requests, or their events would
  // be missed.
  SHChangeNotifyEntry everything{nullptr, TRUE};
  const ULONG registration =
      SHChangeNotifyRegister(window, SHCNRF_ShellLevel | SHCNRF_InterruptLevel | SHCNRF_NewDelivery,
                             SHCNE_ALLEVENTS, kShellMessage, 1, &everything);
  ASSERT_NE(registration, 0u);

  // The first request goes through percent-decoding and the second passes the path as it is; the
  // shell must report the same event and path for both.
  notifyExplorer_1(percentEncoded(file), SHCNE_UPDATEITEM, 0);
  refreshShellItem(file, false);
  refreshShellItem(dir.path(), true);
  const std::vector<std::pair<LONG, std::u16string>> expected = {
      {SHCNE_UPDATEITEM, toWide(file)},
      {SHCNE_UPDATEITEM, toWide(file)},
      {SHCNE_UPDATEDIR, toWide(dir.path())},
  };
  EXPECT_TRUE(eventually([&] {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    // Using >= ends the wait even if extra events arrive; the exact comparison afterwards then
    // fails and also checks the order.
    return shellEvents.size() >= expected.size();
  }));
  EXPECT_EQ(shellEvents, expected);
  // The registration refers to the window, so it is withdrawn while the window still exists.
  SHChangeNotifyDeregister(registration);
  DestroyWindow(window);
}

}  // namespace
}  // namespace vorel
