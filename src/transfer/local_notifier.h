// The process-wide sender of alerts and error names to the script side's local server.
// postAlert and postError may be called from any thread and return at once; one worker sends
// the requests strictly in posting order. Created once by the controller's start-up and never
// destroyed (its worker may still run while the host exits).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorel {

class ThreadPool;

class LocalNotifier {
 public:
  // Makes the one notifier for notifierPort and installs it as the sender of the error names
  // of reportError. A second call returns the notifier made by the first.
  static LocalNotifier& create(int32_t notifierPort);
  // The notifier, or null before create.
  static LocalNotifier* instance();

  void postAlert(const std::string& text, const std::string& action, int32_t taskId);
  void postError(const std::string& err);

  const char* url() const { return baseUrl_; }

 private:
  explicit LocalNotifier(int32_t notifierPort);

  char baseUrl_[80] = {};             // constant after construction
  std::unique_ptr<ThreadPool> pool_;  // one worker; never shut down
};

// The entry points the rest of the system uses: they go to the notifier once it exists and
// are only logged before that.
void postAlert(const std::string& text, const std::string& action, int32_t taskId);
void postError(const std::string& err);

}  // namespace vorel
