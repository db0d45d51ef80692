// BatchTokenTask: fetches the upload token of one upload batch (the server folder the batch
// goes into) with "/file/batchUploadCheck.do", so that the batch's small new files can ask for
// an instant upload. Used like every Task, on the engine's task thread.
#pragma once

#include <cstdint>

#include "transfer/task.h"

namespace vorel {

class BatchTokenTask : public Task {
 public:
  BatchTokenTask(TransferEngine* engine, CURLM* multi, int64_t folderId);
  ~BatchTokenTask() override;

  int64_t id() const override { return 0; }
  bool batchId(int64_t*) const override { return false; }
  int32_t kind() const override { return TASK_KIND_BATCH_TOKEN; }
  bool prepare(TransferManager* manager) override;
  // Stores the token at the manager on success; always true.
  bool finish(TransferManager* manager) override;

 private:
  const int64_t _folderId;
};

}  // namespace vorel
