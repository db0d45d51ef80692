// Test-only Node module for the Windows build: the shell services and the file test of util/
// as a script sees them inside a real node.exe (test/win/). Arguments are not checked beyond
// what the tests pass.
#include <node_api.h>

#include <string>

#include "util/paths.h"
#include "util/shell.h"

namespace {

// Node is asked twice: with a null buffer it reports only the byte length, then it fills the
// string. The size passed is length + 1 because Node also writes a terminator, which lands on the
// string's own. A value that is not a string leaves length at 0 and gives an empty string.
std::string stringArg(napi_env env, napi_value value) {
  size_t length = 0;
  napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  std::string s(length, '\0');
  napi_get_value_string_utf8(env, value, s.data(), length + 1, &length);
  return s;
}

napi_value boolean(napi_env env, bool b) {
  napi_value v;
  napi_get_boolean(env, b, &v);
  return v;
}

// N is deduced from the caller's array, so the array's size decides how many arguments are
// fetched. Node fills the slots of arguments the script left out with undefined.
template <size_t N>
void args(napi_env env, napi_callback_info info, napi_value (&argv)[N]) {
  size_t argc = N;
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
}

napi_value fileIsLocked(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  args(env, info, argv);
  return boolean(env, vorel::isFileLocked(stringArg(env, argv[0])));
}

napi_value setReadOnly(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  args(env, info, argv);
  bool readOnly = false;
  // If the second argument is not a boolean, the call leaves readOnly at false and the mark is
  // removed.
  napi_get_value_bool(env, argv[1], &readOnly);
  return boolean(env, vorel::setReadOnly(stringArg(env, argv[0]), readOnly));
}

napi_value hidden(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  args(env, info, argv);
  vorel::PathStat st;
  // st is read only after statPath returned 0, so a path that cannot be examined gives false, just
  // like a visible one.
  return boolean(env, vorel::statPath(stringArg(env, argv[0]), &st) == 0 && st.hidden == 1);
}

napi_value notifyExplorer(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  args(env, info, argv);
  int32_t eventId = 0;
  napi_get_value_int32(env, argv[1], &eventId);
  // The tag is fixed at 0, and an empty string from the script takes the branch that refreshes
  // Explorer's windows. The null returned below reaches the script as undefined.
  vorel::notifyExplorer_1(stringArg(env, argv[0]), eventId, 0);
  return nullptr;
}

napi_value init(napi_env env, napi_value exports) {
  const napi_property_descriptor methods[] = {
      {"fileIsLocked", nullptr, fileIsLocked, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"setReadOnly", nullptr, setReadOnly, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"hidden", nullptr, hidden, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"notifyExplorer", nullptr, notifyExplorer, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof methods / sizeof methods[0], methods);
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
