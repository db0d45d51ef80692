// Test-only Node module: runs the session inside a real Node host, where Node's own libuv
// and OpenSSL are loaded too, to show that ours are the ones in use and that TLS still
// verifies. Not part of the product. Blocks the script thread while it runs: the server
// it talks to must live in another process.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <node_api.h>
#include <openssl/crypto.h>
#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "db/file_record.h"
#include "session/file_handler_client.h"
#include "session/server_session.h"
#include "util/app_config.h"
#include "util/paths.h"

namespace {

std::string stringArg(napi_env env, napi_value value) {
  size_t length = 0;
  napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  std::string out(length, '\0');
  napi_get_value_string_utf8(env, value, out.data(), length + 1, &length);
  return out;
}

void setString(napi_env env, napi_value object, const char* key, const std::string& text) {
  napi_value value;
  napi_create_string_utf8(env, text.c_str(), text.size(), &value);
  napi_set_named_property(env, object, key, value);
}

void setInt(napi_env env, napi_value object, const char* key, int64_t number) {
  napi_value value;
  napi_create_int64(env, number, &value);
  napi_set_named_property(env, object, key, value);
}

// The file that holds the code at address ("" when none is known).
std::string fileHolding(const void* address) {
#ifdef _WIN32
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    return "";
  }
  std::wstring name(32768, L'\0');
  const DWORD n = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
  return vorel::toUtf8(std::u16string(reinterpret_cast<const char16_t*>(name.data()), n));
#else
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
#endif
}

// The OpenSSL_version the process resolves by name: the global namespace on POSIX; on Windows,
// where nothing is global, the host executable's export (node.exe exports its OpenSSL).
void* hostOpensslVersion() {
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), "OpenSSL_version"));
#else
  return dlsym(RTLD_DEFAULT, "OpenSSL_version");
#endif
}

// versions(): the libuv and OpenSSL versions as this module sees them, and the files that
// hold the OpenSSL code it calls and the OpenSSL the process resolves by name (empty when
// none is visible). The version texts alone cannot tell the two apart when the host carries
// the same release.
napi_value versions(napi_env env, napi_callback_info) {
  napi_value result;
  napi_create_object(env, &result);
  setString(env, result, "uv", uv_version_string());
  setString(env, result, "openssl", OpenSSL_version(OPENSSL_VERSION));
  const auto ownVersion = &OpenSSL_version;
  setString(env, result, "opensslFile", fileHolding(reinterpret_cast<const void*>(ownVersion)));
  void* byName = hostOpensslVersion();
  setString(env, result, "hostOpensslFile", byName != nullptr ? fileHolding(byName) : "");
  setString(env, result, "sameOpenssl", byName == reinterpret_cast<void*>(ownVersion) ? "1" : "0");
  return result;
}

// run(address, caFile, waitMs): connects a session, waits until it is online (at most
// waitMs), renames an item through the file handler, and reports what happened.
napi_value run(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  const std::string address = stringArg(env, argv[0]);
  const std::string caFile = stringArg(env, argv[1]);
  int64_t waitMs = 0;
  napi_get_value_int64(env, argv[2], &waitMs);

  vorel::appConfig().sessionId = "probe";
  vorel::appConfig().fileServerHost = "files.probe";
  vorel::SessionOptions options;
  options.requestTimeout = std::chrono::seconds(5);
  options.client.caFile = caFile;
  options.client.reconnectDelay = std::chrono::milliseconds(100);

  std::mutex mutex;
  std::condition_variable cv;
  int authenticated = 0;
  int renameResult = 1;
  bool online = false;
  {
    auto session = std::make_unique<vorel::ServerSession>(address.c_str(), options);
    session->userId = 1;
    session->connect([&] {
      std::lock_guard<std::mutex> lock(mutex);
      ++authenticated;
      cv.notify_all();
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!vorel::sessionOnline && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    online = vorel::sessionOnline;
    if (online) {
      vorel::FileHandlerClient client(session.get());
      vorel::FileRecord rec;
      rec.fileId = 5;
      rec.fileName = "renamed";
      client.rename(rec, [&](int32_t rc) {
        std::lock_guard<std::mutex> lock(mutex);
        renameResult = rc;
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return renameResult != 1; });
    }
  }
  vorel::sessionOnline = false;

  napi_value result;
  napi_create_object(env, &result);
  napi_value flag;
  napi_get_boolean(env, online, &flag);
  napi_set_named_property(env, result, "online", flag);
  std::lock_guard<std::mutex> lock(mutex);
  setInt(env, result, "authenticated", authenticated);
  setInt(env, result, "renameResult", renameResult);
  return result;
}

// startForever(address, caFile, waitMs): connects a session as the product does (never
// destroyed) and returns whether it came online within waitMs; it keeps running.
napi_value startForever(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  const std::string address = stringArg(env, argv[0]);
  vorel::SessionOptions options;
  options.client.caFile = stringArg(env, argv[1]);
  int64_t waitMs = 0;
  napi_get_value_int64(env, argv[2], &waitMs);
  vorel::appConfig().sessionId = "probe";
  vorel::appConfig().fileServerHost = "files.probe";
  auto* session = new vorel::ServerSession(address.c_str(), options);  // lives until the end
  session->userId = 1;
  session->connect([] {});
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!vorel::sessionOnline && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  napi_value flag;
  napi_get_boolean(env, vorel::sessionOnline.load(), &flag);
  return flag;
}

napi_value init(napi_env env, napi_value exports) {
  napi_property_descriptor properties[] = {
      {"versions", nullptr, versions, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"run", nullptr, run, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"startForever", nullptr, startForever, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, 3, properties);
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
