/* SPDX-License-Identifier: MIT */
/* A C program of a library user, built against the installed tonaq.pc:
 *   caller [-t THREADS] [-r ROUNDS] COLOURS SAMPLE_FACTOR VERBOSE OUTDIR FILE...
 * reads every FILE, then converts them ROUNDS times over (1 by default)
 * with tq_png_to_png on THREADS threads (1 by default), each with a
 * context of its own that takes the next file not yet taken, and writes
 * OUTDIR/N.png (on success), OUTDIR/N.err (the messages), OUTDIR/N.log
 * (the log's pieces, joined) and OUTDIR/N.status of the first round, N
 * counting the files from 1. On standard output, one line: the
 * conversions, the threads, the seconds they took and the files a second.
 * Exits 0 when every call returned, 3 when a later round gave another
 * result than the first, 2 on a usage or a file error of its own. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <tonaq.h>

struct text {
  char *data;
  size_t len;
};

/* One file: its bytes, then what its call gave. */
struct job {
  const unsigned char *in; /* the file's bytes, shared by its rounds */
  size_t in_len;
  int status;
  unsigned char *out;
  size_t out_len;
  struct text messages;
  struct text log;
};

struct work {
  struct job *jobs;
  int count;
  int next; /* the next job to take, under lock */
  pthread_mutex_t lock;
  const tq_options *options;
  int failed; /* a thread could not make its context */
};

/* The log of the call in progress on one thread. */
struct log_stream {
  FILE *stream;
};

static void keep_log(void *user, const char *piece) {
  struct log_stream *log = user;
  fputs(piece, log->stream);
}

static int read_file(const char *path, unsigned char **data, size_t *len) {
  FILE *f = fopen(path, "rb");
  if (!f) return 0;
  size_t capacity = 1 << 16;
  *data = malloc(capacity);
  *len = 0;
  size_t n;
  while (*data && (n = fread(*data + *len, 1, capacity - *len, f)) > 0) {
    *len += n;
    if (*len == capacity) *data = realloc(*data, capacity *= 2);
  }
  fclose(f);
  return *data != NULL;
}

static int write_file(const char *dir, int number, const char *suffix,
                      const void *data, size_t len) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%d.%s", dir, number, suffix);
  FILE *f = fopen(path, "wb");
  if (!f) return 0;
  size_t written = fwrite(data, 1, len, f);
  return fclose(f) == 0 && written == len;
}

/* OUTDIR/N.err, .log, .status and, on success, .png of one call. */
static int write_result(const char *dir, int number, const struct job *job) {
  char status_text[16];
  int status_len = snprintf(status_text, sizeof status_text, "%d\n", job->status);
  return job->messages.data &&
         write_file(dir, number, "err", job->messages.data, job->messages.len) &&
         write_file(dir, number, "log", job->log.data, job->log.len) &&
         write_file(dir, number, "status", status_text, (size_t)status_len) &&
         (job->status != 0 || write_file(dir, number, "png", job->out, job->out_len));
}

static int take_job(struct work *work) {
  pthread_mutex_lock(&work->lock);
  int k = work->next < work->count ? work->next++ : -1;
  pthread_mutex_unlock(&work->lock);
  return k;
}

static void *convert_files(void *arg) {
  struct work *work = arg;
  struct log_stream log = {NULL};
  tq_options options = *work->options;
  options.log = keep_log;
  options.user = &log;
  tq_ctx *ctx = tq_ctx_new(&options);
  if (!ctx) {
    pthread_mutex_lock(&work->lock);
    work->failed = 1;
    pthread_mutex_unlock(&work->lock);
    return NULL;
  }
  for (int k; (k = take_job(work)) >= 0;) {
    struct job *job = &work->jobs[k];
    log.stream = open_memstream(&job->log.data, &job->log.len);
    job->status = tq_png_to_png(ctx, job->in, job->in_len, &job->out,
                                &job->out_len);
    fclose(log.stream);
    const char *messages = tq_ctx_messages(ctx);
    job->messages.len = strlen(messages);
    job->messages.data = malloc(job->messages.len + 1);
    if (job->messages.data) memcpy(job->messages.data, messages, job->messages.len + 1);
  }
  tq_ctx_free(ctx);
  return NULL;
}

static double seconds_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int same_text(const struct text *a, const struct text *b) {
  return a->len == b->len && (a->len == 0 || memcmp(a->data, b->data, a->len) == 0);
}

/* Whether two calls on the same file gave the same. */
static int same_result(const struct job *a, const struct job *b) {
  return a->status == b->status && a->out_len == b->out_len &&
         (a->out_len == 0 || memcmp(a->out, b->out, a->out_len) == 0) &&
         a->messages.data && b->messages.data &&
         same_text(&a->messages, &b->messages) && same_text(&a->log, &b->log);
}

int main(int argc, char **argv) {
  int threads = 1, rounds = 1;
  int first = 1;
  for (; first + 1 < argc && argv[first][0] == '-'; first += 2) {
    if (strcmp(argv[first], "-t") == 0) threads = atoi(argv[first + 1]);
    else if (strcmp(argv[first], "-r") == 0) rounds = atoi(argv[first + 1]);
    else threads = 0;
  }
  if (argc - first < 4 || threads < 1 || rounds < 1) {
    fprintf(stderr, "usage: caller [-t THREADS] [-r ROUNDS] COLOURS SAMPLE_FACTOR VERBOSE OUTDIR FILE...\n");
    return 2;
  }
  tq_options options;
  tq_options_init(&options);
  options.colours = atoi(argv[first]);
  options.sample_factor = atoi(argv[first + 1]);
  options.verbose = atoi(argv[first + 2]);
  const char *outdir = argv[first + 3];

  const int files = argc - first - 4;
  struct work work = {NULL, files * rounds, 0, PTHREAD_MUTEX_INITIALIZER, &options, 0};
  work.jobs = calloc(work.count ? (size_t)work.count : 1, sizeof *work.jobs);
  if (!work.jobs) return 2;
  for (int k = 0; k < files; ++k) {
    unsigned char *in = NULL;
    if (!read_file(argv[first + 4 + k], &in, &work.jobs[k].in_len)) {
      fprintf(stderr, "caller: cannot read %s\n", argv[first + 4 + k]);
      return 2;
    }
    for (int r = 0; r < rounds; ++r) {
      work.jobs[r * files + k].in = in;
      work.jobs[r * files + k].in_len = work.jobs[k].in_len;
    }
  }

  pthread_t *ids = calloc((size_t)threads, sizeof *ids);
  if (!ids) return 2;
  double start = seconds_now();
  for (int t = 0; t < threads; ++t)
    if (pthread_create(&ids[t], NULL, convert_files, &work) != 0) return 2;
  for (int t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
  double elapsed = seconds_now() - start;
  if (work.failed) {
    fprintf(stderr, "caller: tq_ctx_new failed\n");
    return 2;
  }
  printf("%d files on %d thread%s: %.3f s, %.1f files a second\n", work.count,
         threads, threads == 1 ? "" : "s", elapsed,
         elapsed > 0 ? work.count / elapsed : 0.0);

  int differ = 0;
  for (int k = files; k < work.count; ++k) {
    if (same_result(&work.jobs[k], &work.jobs[k % files])) continue;
    fprintf(stderr, "caller: %s: round %d gives another result than round 1\n",
            argv[first + 4 + k % files], k / files + 1);
    differ = 1;
  }
  int ok = 1;
  for (int k = 0; k < work.count; ++k) {
    struct job *job = &work.jobs[k];
    if (k < files) ok = ok && write_result(outdir, k + 1, job);
    tq_free(job->out);
    if (k < files) free((void *)job->in);
    free(job->messages.data);
    free(job->log.data);
  }
  free(work.jobs);
  free(ids);
  if (!ok) {
    fprintf(stderr, "caller: cannot write into %s\n", outdir);
    return 2;
  }
  return differ ? 3 : 0;
}
