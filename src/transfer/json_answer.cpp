#include "transfer/json_answer.h"

#include "transfer/curl_options.h"
#include "util/log.h"

namespace vorel {

std::optional<JsonAnswer> judgeableAnswer(const AnswerTexts& texts, const std::string& subject,
                                          int32_t curlCode, long httpCode,
                                          const std::string& body) {
  if (curlCode != 0) {
    logPrint(texts.curlFailed, curlCode, subject.c_str());
    return std::nullopt;
  }
  if (texts.bodyBeforeStatus) logPrint("strResp: %s\n", maskSecrets(body).c_str());
  if (httpCode != 200) {
    logPrint(texts.httpFailed, httpCode, subject.c_str());
    return std::nullopt;
  }
  if (!texts.bodyBeforeStatus) logPrint("strResp: %s\n", maskSecrets(body).c_str());
  if (body.empty()) {
    logPrint("strResp is null\n");
    return std::nullopt;
  }
  std::optional<JsonAnswer> answer(std::in_place, body);
  if (!answer->parsed()) {
    logPrint(texts.notJson, maskSecrets(body).c_str());
    return std::nullopt;
  }
  return answer;
}

}  // namespace vorel
