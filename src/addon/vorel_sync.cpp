// The module "addon" and its one script class, VorelSync. Every method checks its arguments
// in a fixed order, converts them, and hands the call to the controller or to a shell
// service. Script thread only; nothing here calls back into the script.
#include <jansson.h>
#include <node_api.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "addon/folder_args.h"
#include "addon/initialize_args.h"
#include "addon/script_args.h"
#include "controller/sync_controller.h"
#include "db/file_record.h"
#include "db/json_forms.h"
#include "engine/storage_handler.h"
#include "util/app_config.h"
#include "util/log.h"
#include "util/shell.h"

namespace vorel::addon {
namespace {

// The native object behind one script instance. It does not own the controller: the
// controller, its threads and databases live until the process ends.
struct VorelSync {
  SyncController* controller = nullptr;
  AccountDB* accountDb = nullptr;
};

// Marks objects made by our constructor, so that a method called on any other object is
// refused instead of unwrapping something that is not ours.
constexpr napi_type_tag kVorelSyncTag = {0x7f2d3c4b5a697887ULL, 0x1e2f3a4b5c6d7e8fULL};

// The process has one configuration and one controller, whatever the number of script
// objects and of environments (Workers) that load the module; a second initialize is refused
// (logged) instead of starting a second engine.
std::atomic<bool> processInitialized{false};

napi_value undefinedValue(napi_env env) {
  napi_value v;
  napi_get_undefined(env, &v);
  return v;
}

// Finds the native object of the call's receiver, or throws "Illegal invocation".
VorelSync* receiver(napi_env env, const ScriptArgs& args) {
  bool tagged = false;
  napi_valuetype type = napi_undefined;
  if (args.self() != nullptr && napi_typeof(env, args.self(), &type) == napi_ok &&
      type == napi_object &&
      napi_check_object_type_tag(env, args.self(), &kVorelSyncTag, &tagged) == napi_ok && tagged) {
    void* native = nullptr;
    if (napi_unwrap(env, args.self(), &native) == napi_ok && native != nullptr) {
      return static_cast<VorelSync*>(native);
    }
  }
  napi_throw_type_error(env, nullptr, "Illegal invocation");
  return nullptr;
}

// The three shell methods print a greeting through the host's console before anything else.
void runHelloScript(napi_env env) {
  napi_value source;
  if (napi_create_string_utf8(env, "console.log('HELLO FROM CPP MODULE')", NAPI_AUTO_LENGTH,
                              &source) != napi_ok) {
    return;
  }
  napi_value result;
  if (napi_run_script(env, source, &result) != napi_ok) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) {
      napi_value ignored;
      napi_get_and_clear_last_exception(env, &ignored);
    }
  }
}

// Runs one method body with its receiver; C++ exceptions never cross into the host.
template <class Body>
napi_value method(napi_env env, napi_callback_info info, Body body) {
  // The call's lines are out when it returns, before the script side writes more of its own.
  struct FlushOnReturn {
    ~FlushOnReturn() { flushLog(); }
  } flush;
  ScriptArgs args;
  if (!args.read(env, info)) return nullptr;
  try {
    VorelSync* self = receiver(env, args);
    if (self == nullptr) return nullptr;
    return body(env, args, *self);
  } catch (const std::exception& e) {
    logPrint("addon: %s\n", e.what());
    napi_throw_error(env, nullptr, e.what());
  } catch (...) {
    napi_throw_error(env, nullptr, "internal error");
  }
  return nullptr;
}

// Checks one argument; on failure throws "<n>: Wrong arguments" and returns false.
bool check(napi_env env, bool ok, int n) {
  if (!ok) throwWrongArguments(env, n);
  return ok;
}

// ---- the methods ---------------------------------------------------------------------------

napi_value Initialize(napi_env env, napi_callback_info info) {
  return method(env, info, [](napi_env env, const ScriptArgs& a, VorelSync& self) -> napi_value {
    for (int pos = 0; pos <= 5; ++pos) {
      if (!check(env, a.isString(pos), pos)) return nullptr;
    }
    // Position 6 is not checked; the seventh check looks at position 7.
    if (!check(env, a.isBoolean(7), 6)) return nullptr;

    // Convert in position order. The unchecked positions go through the host's coercions,
    // which may throw (a Symbol, say): then nothing is stored.
    InitializeArgs values;
    values.accountId = a.text(0);
    values.sessionId = a.text(1);
    values.dataFolder = a.text(2);
    values.markerFileName = a.text(3);
    values.fileServerHost = a.text(4);
    values.sessionServerHost = a.text(5);
    if (!a.coerceInteger32(6)) return nullptr;  // converted, not kept
    (void)a.boolean(7);                         // converted, not kept
    std::optional<int32_t> port = a.coerceInteger32(8);
    if (!port) return nullptr;
    std::optional<int32_t> enterprise = a.coerceInteger32(9);
    if (!enterprise) return nullptr;
    std::optional<bool> https = a.coerceBoolean(10);
    if (!https) return nullptr;
    std::optional<bool> simple = a.coerceBoolean(11);
    if (!simple) return nullptr;
    values.notifierPort = *port;
    values.enterpriseId = *enterprise;
    values.useHttps = *https;
    values.simpleTransfer = *simple;

    if (processInitialized.exchange(true)) {
      logPrint("initialize: the engine is already initialized, call ignored\n");
      return undefinedValue(env);
    }

    AppConfig& config = appConfig();
    storeConfiguration(std::move(values), config);

    // Lives until the process ends: it holds log/debug.log open.
    new DebugLogFile(config.dataFolder);

    // The controller runs until the process ends; the script object does not own it.
    self.controller = new SyncController();
    self.controller->startUp();
    self.accountDb = self.controller->accountDatabase();
    return undefinedValue(env);
  });
}

napi_value StartSync(napi_env env, napi_callback_info info) {
  return method(env, info, [](napi_env env, const ScriptArgs&, VorelSync& self) {
    if (self.controller) self.controller->startSync();
    return undefinedValue(env);
  });
}

napi_value StopSync(napi_env env, napi_callback_info info) {
  return method(env, info, [](napi_env env, const ScriptArgs&, VorelSync& self) {
    if (self.controller) self.controller->stopSync();
    return undefinedValue(env);
  });
}

napi_value AddASync(napi_env env, napi_callback_info info) {
  return method(env, info, [](napi_env env, const ScriptArgs& a, VorelSync& self) -> napi_value {
    if (!check(env, a.isNumber(0), 0)) return nullptr;
    if (!check(env, a.isBoolean(1), 1)) return nullptr;
    for (int pos = 2; pos <= 4; ++pos) {
      if (!check(env, a.isString(pos), pos)) return nullptr;
    }
    if (!check(env, a.isNumber(5), 5)) return nullptr;

    const int32_t syncId = a.integer32(0);
    const bool local2Remote = a.boolean(1);
    const std::string folderInfo = a.text(2);
    const std::string localPath = a.text(3);
    const std::string excludeList = a.text(4);
    const int64_t createTime = a.integer(5);

    logPrint("strInfo:%s\n", folderInfo.c_str());
    FileRecord root;
    {
      // Text that does not parse gives a default record.
      JsonPtr info = parseJsonAny(folderInfo.c_str());
      root = recordFromServerJson(info.get());
    }
    logPrint("actions:%d\n", root.actions);
    const std::vector<int64_t> excludeIds = parseExcludeIds(excludeList);
    logPrint("syncId:%d\nlocal2Remote:%d\nlocalPath:%s\n", syncId, local2Remote ? 1 : 0,
             localPath.c_str());
    if (self.controller) {
      // The completion is never called: a created folder is announced by an alert.
      self.controller->addASync(syncId, local2Remote, root, localPath, excludeIds, createTime,
                                [] {});
    }
    return undefinedValue(env);
  });
}

// removeASync, startASync and stopASync: one sync-folder id (32 bits).
template <void (SyncController::*Command)(int32_t)>
napi_value FolderCommand(napi_env env, napi_callback_info info) {
  return method(env, info, [](napi_env env, const ScriptArgs& a, VorelSync& self) -> napi_value {
    if (!check(env, a.isNumber(0), 0)) return nullptr;
    const int32_t syncId = a.integer32(0);
    if (self.controller) (self.controller->*Command)(syncId);
    return undefinedValue(env);
  });
}

// createAnItem, removeAnItem and newVersion: one absolute local path, handed to the engine
// whose folder holds it.
template <void (StorageHandler::*Event)(const std::string&)>
napi_value ItemMethod(napi_env env, napi_callback_info info) {
  return method(env, info, [](napi_env env, const ScriptArgs& a, VorelSync& self) -> napi_value {
    if (!check(env, a.isString(0), 0)) return nullptr;
    const std::string path = a.text(0);
    if (self.controller) {
      self.controller->dispatchItemEvent(
          path, [&path](StorageHandler& engine) { (engine.*Event)(path); });
    }
    return undefinedValue(env);
  });
}

napi_value RenameAnItem(napi_env env, napi_callback_info info) {
  return method(env, info, [](napi_env env, const ScriptArgs& a, VorelSync& self) -> napi_value {
    if (!check(env, a.isString(0), 0)) return nullptr;
    if (!check(env, a.isString(1), 1)) return nullptr;
    const std::string oldPath = a.text(0), newPath = a.text(1);
    if (self.controller) self.controller->renameAnItem(oldPath, newPath);
    return undefinedValue(env);
  });
}

napi_value Touch(napi_env env, napi_callback_info info) {
  return method(env, info, [](napi_env env, const ScriptArgs& a, VorelSync& self) -> napi_value {
    // Not checked: a missing argument coerces to NaN, which gives 0.
    std::optional<int32_t> state = a.coerceInteger32(0);
    if (!state) return nullptr;
    if (self.controller) self.controller->touch(*state);
    return undefinedValue(env);
  });
}

napi_value SettingChanged(napi_env env, napi_callback_info info) {
  return method(env, info, [](napi_env env, const ScriptArgs&, VorelSync& self) {
    logPrint("settingChanged...\n");
    if (self.controller) self.controller->settingChanged();
    return undefinedValue(env);
  });
}

// The shell methods work at any time, before initialize too, and greet first.
napi_value NotifyExplorer1(napi_env env, napi_callback_info info) {
  return method(env, info, [](napi_env env, const ScriptArgs& a, VorelSync&) -> napi_value {
    runHelloScript(env);
    if (!check(env, a.isString(0), 0)) return nullptr;
    if (!check(env, a.isNumber(1), 1)) return nullptr;
    if (!check(env, a.isString(2), 2)) return nullptr;
    notifyExplorer_1(a.text(0), a.integer32(1), decimalValue(a.text(2)));
    return undefinedValue(env);
  });
}

napi_value SetFileAttrReadOnly(napi_env env, napi_callback_info info) {
  return method(env, info, [](napi_env env, const ScriptArgs& a, VorelSync&) -> napi_value {
    runHelloScript(env);
    if (!check(env, a.isString(0), 0)) return nullptr;
    if (!check(env, a.isNumber(1), 1)) return nullptr;
    (void)setReadOnly(a.text(0), a.integer32(1) != 0);
    return undefinedValue(env);
  });
}

napi_value FileIsLocked(napi_env env, napi_callback_info info) {
  return method(env, info, [](napi_env env, const ScriptArgs& a, VorelSync&) -> napi_value {
    runHelloScript(env);
    if (!check(env, a.isString(0), 0)) return nullptr;
    napi_value result;
    napi_create_int32(env, isFileLocked(a.text(0)) ? 1 : 0, &result);
    return result;
  });
}

// ---- the class -----------------------------------------------------------------------------

void finalizeNative(napi_env, void* data, void*) { delete static_cast<VorelSync*>(data); }

napi_value Construct(napi_env env, napi_callback_info info) {
  napi_value newTarget = nullptr;
  if (napi_get_new_target(env, info, &newTarget) != napi_ok || newTarget == nullptr) {
    // Called as a plain function: nothing is made.
    return undefinedValue(env);
  }
  napi_value self;
  if (napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr) != napi_ok) return nullptr;
  auto native = std::make_unique<VorelSync>();
  // The wrap's finalizer deletes the native object when the script object is collected; the
  // controller it points to is not touched.
  if (napi_wrap(env, self, native.get(), finalizeNative, nullptr, nullptr) != napi_ok) {
    napi_throw_error(env, nullptr, "VorelSync: cannot wrap the native object");
    return nullptr;
  }
  (void)native.release();  // the wrap owns it from here on
  napi_type_tag_object(env, self, &kVorelSyncTag);
  return self;
}

// The constructor of each environment stays referenced for the life of that environment.
void deleteConstructorRef(napi_env env, void* data, void*) {
  napi_delete_reference(env, static_cast<napi_ref>(data));
}

// The steps of registration that concern the whole process. Each environment that loads the
// module (the main thread, every Worker) registers it, but setvbuf is only valid before the
// stream's first output, and setlocale is not thread-safe and would give numbers the user's
// decimal comma again while another thread formats them: they run once, for the first.
void initializeProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Diagnostic lines go out whole and within milliseconds, also when standard output is a
    // pipe to the host application: a process that ends with one of its exit codes keeps them.
    bufferLogOutput();
    const char* locale = std::setlocale(LC_ALL, "");
    logPrint("locName:%s\n", locale != nullptr ? locale : "(null)");
    // Numbers keep the C form whatever the user's locale: the settings are parsed with atof
    // and the status texts formatted with %f, and a decimal comma would misread "1.5" as 1.
    std::setlocale(LC_NUMERIC, "C");
  });
}

// Methods as a function template's prototype has them: a script side may replace or wrap one.
constexpr napi_property_attributes kMethod =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

napi_value Register(napi_env env, napi_value exports) {
  initializeProcess();

  // Registration order is part of the interface.
  const napi_property_descriptor methods[] = {
      {"initialize", nullptr, Initialize, nullptr, nullptr, nullptr, kMethod, nullptr},
      {"startSync", nullptr, StartSync, nullptr, nullptr, nullptr, kMethod, nullptr},
      {"stopSync", nullptr, StopSync, nullptr, nullptr, nullptr, kMethod, nullptr},
      {"addASync", nullptr, AddASync, nullptr, nullptr, nullptr, kMethod, nullptr},
      {"removeASync", nullptr, FolderCommand<&SyncController::removeASync>, nullptr, nullptr,
       nullptr, kMethod, nullptr},
      {"startASync", nullptr, FolderCommand<&SyncController::startASync>, nullptr, nullptr, nullptr,
       kMethod, nullptr},
      {"stopASync", nullptr, FolderCommand<&SyncController::stopASync>, nullptr, nullptr, nullptr,
       kMethod, nullptr},
      {"createAnItem", nullptr, ItemMethod<&StorageHandler::createAnItem>, nullptr, nullptr,
       nullptr, kMethod, nullptr},
      {"removeAnItem", nullptr, ItemMethod<&StorageHandler::removeAnItem>, nullptr, nullptr,
       nullptr, kMethod, nullptr},
      {"renameAnItem", nullptr, RenameAnItem, nullptr, nullptr, nullptr, kMethod, nullptr},
      {"touch", nullptr, Touch, nullptr, nullptr, nullptr, kMethod, nullptr},
      {"newVersion", nullptr, ItemMethod<&StorageHandler::newVersion>, nullptr, nullptr, nullptr,
       kMethod, nullptr},
      {"settingChanged", nullptr, SettingChanged, nullptr, nullptr, nullptr, kMethod, nullptr},
      {"notifyExplorer1", nullptr, NotifyExplorer1, nullptr, nullptr, nullptr, kMethod, nullptr},
      {"setFileAttrReadOnly", nullptr, SetFileAttrReadOnly, nullptr, nullptr, nullptr, kMethod,
       nullptr},
      {"fileIsLocked", nullptr, FileIsLocked, nullptr, nullptr, nullptr, kMethod, nullptr},
  };
  napi_value constructor;
  if (napi_define_class(env, "VorelSync", NAPI_AUTO_LENGTH, Construct, nullptr,
                        sizeof(methods) / sizeof(methods[0]), methods, &constructor) != napi_ok) {
    return nullptr;
  }
  napi_ref ref;
  if (napi_create_reference(env, constructor, 1, &ref) == napi_ok) {
    napi_set_instance_data(env, ref, deleteConstructorRef, nullptr);
  }
  if (napi_set_named_property(env, exports, "VorelSync", constructor) != napi_ok) return nullptr;
  flushLog();
  return exports;
}

}  // namespace
}  // namespace vorel::addon

NAPI_MODULE(addon, vorel::addon::Register)
