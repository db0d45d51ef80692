/*
 * Asks the file server for a folder's upload token with one GET request. prepare() builds the URL
 * and attaches the handle; finish() then judges the answer and either stores the token at the
 * manager under the same folder id or keeps the server's error code. finish() returns true on
 * failure too, so the outcome shows in _resultCode, not in the return value.
 */
#include "transfer/batch_token_task.h"

#include <jansson.h>

#include <cstdio>

#include "transfer/curl_options.h"
#include "transfer/json_answer.h"
#include "transfer/transfer_manager.h"
#include "util/app_config.h"
#include "util/log.h"

namespace vorel {

BatchTokenTask::BatchTokenTask(TransferEngine* engine, CURLM* multi, int64_t folderId)
    : Task(engine, multi), _folderId(folderId) {}

BatchTokenTask::~BatchTokenTask() {
  logPrint("_resultCode:%d\n", _resultCode);
  if (handle() != nullptr) {
    logPrint("=================\n");
    releaseHandle();
  }
}

bool BatchTokenTask::prepare(TransferManager*) {
  const AppConfig& config = appConfig();
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s://%s/file/batchUploadCheck.do?folderId=%lld",
                config.useHttps ? "https" : "http", config.fileServerHost.c_str(),
                static_cast<long long>(_folderId));
  _url = buf;
  CURL* c = newHandle(9);
  logPrint("requestUrl:%s\n", maskSecrets(_url).c_str());
  curl_easy_setopt(c, CURLOPT_URL, _url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, answerSeconds());
  collectResponse();
  enableMaskedVerbose(c);
  // Comes last, so that the handle already has its URL, time limit and response collection.
  attach();
  return true;
}

bool BatchTokenTask::finish(TransferManager* manager) {
  static constexpr AnswerTexts kTexts{"batchUploadCheck failed: curlCode=%d----------%s\n",
                                      "batchUploadCheck failed: httpCode=%ld----------%s\n",
                                      "batchUploadCheck json_loads failed: curlCode=%s\n"};
  const long long folder = static_cast<long long>(_folderId);
  const std::optional<JsonAnswer> judged = answerToJudge(kTexts, std::to_string(folder));
  if (!judged) return true;
  const JsonAnswer& answer = *judged;
  if (answer.success()) {
    const char* token = answer.string("uploadToken");
    // A success answer without the token counts as no success: _resultCode is not set to
    // kSucceeded and nothing is stored.
    if (token == nullptr) {
      logPrint("batchUploadCheck answer without a usable uploadToken\n");
      return true;
    }
    _resultCode = kSucceeded;
    logPrint("uploadToken:%lld--%s\n", folder, "***");  // the token itself is never logged
    manager->storeToken(_folderId, token);
    logPrint("===================================\n");
    return true;
  }
  int64_t code = 0;
  // Without an integer "code" in the answer, _resultCode keeps the value it had.
  if (answer.integer("code", &code)) _resultCode = static_cast<int32_t>(code);
  logPrint("batchUploadCheck failed, error code:%d\n", _resultCode);
  return true;
}

}  // namespace vorel
