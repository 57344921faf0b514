/*
 * Builds the application context from the asset table, either on the calling thread or on a thread
 * with a fixed stack size that the caller waits for. The context keeps a pointer to the table, so
 * the table must outlive it.
 */
#include "desktop/context.h"

#include <pthread.h>

#include <cstdlib>
#include <optional>

namespace kovra_desktop::context {

using kovra_core::KovraError;
using kovra_core::error::ErrorCode;

kovra_core::Result<AppContext> build(const assets::AssetTable& table) {
  AppContext ctx;
  ctx.assets = &table;
  const assets::Entry* index = assets::find(table, "/index.html");
  if (!index) return KovraError(ErrorCode::Internal, "the page has no /index.html");
  // Decompressed just to prove that the entry document is intact: the output is dropped, and an
  // error ends the build here.
  KOVRA_TRY(assets::decompress(*index));
  if (const assets::Entry* icon = assets::find(table, kIconPath)) {
    ctx.default_icon_png = KOVRA_TRY(assets::decompress(*icon));
  }
  return ctx;
}

namespace {

struct Job {
  const assets::AssetTable* table;
  std::optional<kovra_core::Result<AppContext>> result;
};

void* run_job(void* data) {
  auto* job = static_cast<Job*>(data);
  job->result.emplace(build(*job->table));
  return nullptr;
}

}  // namespace

kovra_core::Result<AppContext> build_on_own_thread(const assets::AssetTable& table) {
  Job job{&table, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attr, &run_job, &job) != 0) {
    std::abort();
  }
  pthread_attr_destroy(&attr);
  // The thread works on `job` in this stack frame, so the join must precede the return.
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace kovra_desktop::context
