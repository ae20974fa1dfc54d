/* SPDX-License-Identifier: MIT */
/* A C program of a library user, built against the installed tonaq.pc:
 *   caller COLOURS SAMPLE_FACTOR VERBOSE OUTDIR FILE...
 * converts each FILE with tq_png_to_png and writes OUTDIR/N.png (on
 * success), OUTDIR/N.err (the messages), OUTDIR/N.log (the log's pieces,
 * joined) and OUTDIR/N.status, N counting the files from 1. Exits 0 when
 * every call returned, 2 on a usage or a file error of its own. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tonaq.h>

struct log_text {
  char *text;
  size_t len;
  FILE *stream;
};

static void keep_log(void *user, const char *piece) {
  struct log_text *log = user;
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

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: caller COLOURS SAMPLE_FACTOR VERBOSE OUTDIR FILE...\n");
    return 2;
  }
  struct log_text log = {NULL, 0, NULL};
  tq_options options;
  tq_options_init(&options);
  options.colours = atoi(argv[1]);
  options.sample_factor = atoi(argv[2]);
  options.verbose = atoi(argv[3]);
  options.log = keep_log;
  options.user = &log;
  tq_ctx *ctx = tq_ctx_new(&options);
  if (!ctx) {
    fprintf(stderr, "caller: tq_ctx_new failed\n");
    return 2;
  }
  for (int i = 5; i < argc; ++i) {
    int number = i - 4;
    unsigned char *in = NULL, *out = NULL;
    size_t in_len = 0, out_len = 0;
    if (!read_file(argv[i], &in, &in_len)) {
      fprintf(stderr, "caller: cannot read %s\n", argv[i]);
      return 2;
    }
    log.stream = open_memstream(&log.text, &log.len);
    int status = tq_png_to_png(ctx, in, in_len, &out, &out_len);
    fclose(log.stream);
    char status_text[16];
    int status_len = snprintf(status_text, sizeof status_text, "%d\n", status);
    const char *messages = tq_ctx_messages(ctx);
    int ok = write_file(argv[4], number, "err", messages, strlen(messages)) &&
             write_file(argv[4], number, "log", log.text, log.len) &&
             write_file(argv[4], number, "status", status_text, status_len) &&
             (status != 0 || write_file(argv[4], number, "png", out, out_len));
    tq_free(out);
    free(in);
    free(log.text);
    log.text = NULL;
    if (!ok) {
      fprintf(stderr, "caller: cannot write into %s\n", argv[4]);
      return 2;
    }
  }
  tq_ctx_free(ctx);
  return 0;
}
