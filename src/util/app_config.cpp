/*
 * The first call builds the defaults; later calls return the same object.
 */
#include "util/app_config.h"

namespace vorel {

AppConfig& appConfig() {
  static AppConfig* const config = new AppConfig();
  return *config;
}

}  // namespace vorel
