// SPDX-License-Identifier: MIT
#include "tonaq/file_batch.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/alloc.h"
#include "common/message_sink.h"
#include "tonaq/batch_jobs.h"
#include "tonaq/batch_plan.h"
#include "tonaq/cleanup_registry.h"
#include "tonaq/context.h"
#include "tonaq/output_file.h"
#include "tonaq/output_name.h"
#include "tonaq/run.h"

namespace tq {

// Every file in flight may hold a hidden temporary name at once.
static_assert(kMaxBatchWorkers <= kCleanupSlots);

namespace {

class FileWorker final : public BatchWorker {
 public:
  FileWorker(Context* ctx, const RunSettings& settings, char* const* files,
             const FileBatchHooks* hooks)
      : ctx_(ctx), settings_(settings), files_(files), hooks_(hooks) {}

  void convert(int file) override {
    ctx_->messages.clear();
    if (hooks_ && hooks_->before_file)
      hooks_->before_file(ctx_, file, hooks_->user);
    if (settings_.verbose) report_start(&ctx_->messages, files_[file]);
    input_ = files_[file];
    refusable_ = false;
    status_ = run_guarded(ctx_, convert_step, this);
  }

  FileOutcome finish(int) override {
    run_guarded(ctx_, finish_step, this);
    print_kept_messages();
    return {status_ != 0, ctx_->end_status};
  }

  void abandon(int) override {
    // A converted file still holds its output; a failed one ended already.
    // Of the file only a hidden name its removal leaves is said.
    ctx_->messages.clear();
    if (status_ == 0) end_file(ctx_, 0);
    print_kept_messages();
  }

 private:
  // Prints the file's messages whole to standard error and forgets them;
  // a text cut short for want of memory says so after what was kept.
  void print_kept_messages() {
    MessageSink standard_error;  // as new: standard error
    standard_error.put(ctx_->messages.text());
    if (ctx_->messages.lost_text())
      standard_error.put(
          "  warning:  some messages of this file were lost for want of "
          "memory\n");
    standard_error.flush();
    ctx_->messages.clear();
  }

  // The steps of one after another up to the naming of the output; a file
  // that fails is ended at once. Run under the context's fatal point, so
  // no object with a destructor lives here.
  static int convert_step(Context* ctx, const void* args) {
    FileWorker* self =
        const_cast<FileWorker*>(static_cast<const FileWorker*>(args));
    const RunSettings& s = self->settings_;
    const bool force = s.force != 0;
    begin_file(ctx);
    int status =
        start_named_file(ctx, self->input_, s.out_suffix, s.out_dir, force);
    if (status == 0 && !force) {
      // Past the refusal, the name fits in PATH_MAX (output_name_too_long).
      strcpy(self->output_name_, ctx->file.output_name);
      self->refusable_ = true;
    }
    if (status == 0) status = begin_output(ctx, force);
    if (status == 0)
      status = convert_image(ctx, s.sample_factor, s.colours, s.verbose);
    if (status != 0) end_file(ctx, status);
    return status;
  }

  // The file's turn. One after another, a name that exists now existed at
  // the file's start, after every earlier file: the file is refused there,
  // before anything else is done or printed. Otherwise the converted
  // output takes its name.
  static int finish_step(Context* ctx, const void* args) {
    FileWorker* self =
        const_cast<FileWorker*>(static_cast<const FileWorker*>(args));
    if (self->refusable_ && output_exists(self->output_name_)) {
      ctx->messages.clear();
      if (self->settings_.verbose) report_start(&ctx->messages, self->input_);
      // Removing the converted output may leave its hidden name, which is
      // said: it is all that shows of the work done.
      if (self->status_ == 0) end_file(ctx, TONAQ_OUTPUT_EXISTS);
      ctx->end_status = 0;
      report_output_exists(ctx, self->output_name_);
      self->status_ = TONAQ_OUTPUT_EXISTS;
      return self->status_;
    }
    if (self->status_ == 0) {
      self->status_ = commit_output(ctx, self->settings_.force != 0);
      end_file(ctx, self->status_);
    }
    return self->status_;
  }

  Context* const ctx_;
  const RunSettings& settings_;
  char* const* const files_;
  const FileBatchHooks* const hooks_;
  const char* input_ = nullptr;
  int status_ = 0;          // the file's status so far
  bool refusable_ = false;  // passed the refusal, without -f: output_name_
  char output_name_[PATH_MAX];
};

// The output names the run will make, for the plan; null where one cannot
// be made (the run then says so itself). Released with release_names.
char** output_names(const RunSettings& settings, char* const* files, int count,
                    Allocator* alloc) {
  char** names = static_cast<char**>(calloc(count, sizeof(char*)));
  if (!names) return nullptr;
  MessageSink unheard;
  unheard.keep_in_memory();
  for (int i = 0; i < count; ++i)
    names[i] = make_output_name(alloc, &unheard, files[i], settings.out_suffix,
                                settings.out_dir);
  unheard.release();
  return names;
}

void release_names(char** names, int count, Allocator* alloc) {
  if (!names) return;
  for (int i = 0; i < count; ++i) alloc->release(names[i]);
  free(names);
}

// Which files wait for every earlier one, in a new array (free it), or
// null when there is no memory for it.
bool* plan(const RunSettings& settings, char* const* files, int count) {
  Allocator alloc;
  char** names = output_names(settings, files, count, &alloc);
  bool* waits = static_cast<bool*>(malloc(count * sizeof(bool)));
  bool planned = names && waits &&
                 plan_batch(files, names, count, settings.force != 0, waits);
  release_names(names, count, &alloc);
  if (!planned) {
    free(waits);
    return nullptr;
  }
  return waits;
}

// The workers and their contexts, as many as can be made up to `wanted`.
class Workers {
 public:
  Workers(int wanted, const RunSettings& settings, char* const* files,
          const FileBatchHooks* hooks) {
    for (count_ = 0; count_ < wanted; ++count_) {
      Context* ctx = context_new();
      if (!ctx) break;
      ctx->messages.keep_in_memory();
      // Not `new`, which would bring in the C++ runtime library.
      void* block = malloc(sizeof(FileWorker));
      if (!block) {
        context_free(ctx);
        break;
      }
      workers_[count_] = new (block) FileWorker(ctx, settings, files, hooks);
      interfaces_[count_] = workers_[count_];
      contexts_[count_] = ctx;
    }
  }
  ~Workers() {
    for (int w = 0; w < count_; ++w) {
      workers_[w]->~FileWorker();
      free(workers_[w]);
      context_free(contexts_[w]);
    }
  }
  int count() const { return count_; }
  BatchWorker* const* all() const { return interfaces_; }

 private:
  int count_ = 0;
  FileWorker* workers_[kMaxBatchWorkers];
  BatchWorker* interfaces_[kMaxBatchWorkers];
  Context* contexts_[kMaxBatchWorkers];
};

}  // namespace

bool convert_files_at_once(const RunSettings& settings, char* const* files,
                           int count, int jobs, BatchResult* result) {
  return convert_files_at_once(settings, files, count, jobs, result, nullptr);
}

bool convert_files_at_once(const RunSettings& settings, char* const* files,
                           int count, int jobs, BatchResult* result,
                           const FileBatchHooks* hooks) {
  bool* waits = plan(settings, files, count);
  if (!waits) return false;
  Workers workers(batch_workers(jobs, count), settings, files, hooks);
  bool ran = workers.count() > 0;
  if (ran) *result = run_batch(count, workers.all(), workers.count(), waits);
  free(waits);
  return ran;
}

}  // namespace tq
