// SPDX-License-Identifier: MIT
#include "tonaq/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <png.h>
#include <zlib.h>

#include "getopt/getopt.h"
#include "tonaq/batch_jobs.h"
#include "tonaq/context.h"
#include "tonaq/run.h"

namespace tq {

namespace {

const char kOptionString[] = "hVvfn:s:d:e:";
// The most colours an indexed PNG holds, whatever the default of -n.
enum { kMaxColours = 256, kMaxExitStatus = 255 };

// The help text names the default suffix, not the one in effect. Its
// wording and spelling ("ovewriting") are kept because users and scripts
// may rely on them; pinned by Cli.OptionsEndBeforeAnyRun.
const char kUsage[] =
    "  usage:  tonaq [-vfhV][-e extension][-d dir][-s sample factor]"
    "[-n colours][input files]\n"
    "  options:\n"
    "     -v Verbose mode. Prints status messages.\n"
    "     -f Force ovewriting of files.\n"
    "     -s Sample factor. The neuquant algorithm samples pixels stepping by "
    "this value.\n"
    "     -n Number of colours the quantized image is to contain. "
    "Range: 2 to 256. Defaults to 256.\n"
    "     input files: The png files to be processed. Defaults to standard "
    "input if not specified.\n"
    "\n"
    "     -e Specify the new extension for quantized files. Default -kv8.png\n"
    "     -d Directory to put quantized images into.\n"
    "     -V Print version number and library versions.\n"
    "     -h Print this help.\n"
    "\n"
    "  Quantizes a 32-bit RGBA PNG image to an 8 bit RGBA palette PNG\n"
    "  using the neuquant algorithm. The output file name is the input file "
    "name\n"
    "  extended with \"-kv8.png\"\n";

void print_usage(MessageSink* messages) {
  messages->put(kUsage);
  messages->flush();
}

}  // namespace

void print_version(MessageSink* messages) {
  messages->print("tonaq %s\n", TONAQ_VERSION);
  messages->print("   Compiled with libpng %s; using libpng %s.\n",
                  PNG_LIBPNG_VER_STRING, png_get_libpng_ver(nullptr));
  messages->print("   Compiled with zlib %s; using zlib %s.\n", ZLIB_VERSION,
                  zlibVersion());
  messages->flush();
}

namespace {

// Reports a '?' from the scanner, which has printed its own line already.
void print_bad_option(MessageSink* messages, int c) {
  // Printable is 32..126, as isprint in the C locale. A byte above 127 comes
  // as a negative signed byte; it is shown as its unsigned byte value in hex
  // (0xe9 as \xe9), not as a sign-extended int.
  if (c >= 32 && c <= 126) {
    messages->print("  unknown option or missing argument `-%c'.\n", c);
  } else {
    messages->print("  unknown option character `\\x%x'.\n",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
  }
  messages->flush();
}

}  // namespace

int clamp_colours(MessageSink* messages, int requested) {
  if (requested > kMaxColours) {
    messages->print(
        "  -n option requested %d colors.\n"
        "  PNG indexed images cannot contain more than 256 colours.\n"
        "  Setting the number of colours to 256!\n",
        requested);
    messages->flush();
    return kMaxColours;
  }
  // Below 2 gives one colour, though the usage says 2 to 256: kept because
  // users and scripts may rely on it; pinned by Cli.OptionsEndBeforeAnyRun
  // and Convert.OneColourMapsEveryPixelToIndexZero.
  if (requested < 2) {
    messages->print(
        "  -n option requested %d colors, which is silly.\n"
        "  Setting number of colors to the minimum value of 1!\n",
        requested);
    messages->flush();
    return 1;
  }
  return requested;
}

namespace {

// Reads the options into `settings`, leaving `scanner` at the first
// operand. Returns -1 to go on with the batch, or the exit status when an
// option ends the program (-h, -V, a usage error).
int read_options(MessageSink* messages, opt::Scanner* scanner, int argc,
                 char** argv, RunSettings* settings) {
  for (;;) {
    int code = scanner->getopt(argc, argv, kOptionString);
    switch (code) {
      case -1:
        return -1;
      case 'v':
        settings->verbose = 1;
        break;
      case 'f':
        settings->force = 1;
        break;
      case 'n':
        settings->colours =
            clamp_colours(messages, parse_int_saturating(scanner->option_arg));
        break;
      case 's':
        settings->sample_factor = parse_int_saturating(scanner->option_arg);
        break;
      case 'd':
        settings->out_dir = scanner->option_arg;
        break;
      case 'e':
        settings->out_suffix = scanner->option_arg;
        break;
      case 'h':
        print_usage(messages);
        return 0;
      case 'V':
        print_version(messages);
        return 0;
      case '?':
        print_bad_option(messages, scanner->bad_option_char);
        print_usage(messages);
        return 1;
      default:  // ':' used as an option character
        print_usage(messages);
        return 1;
    }
  }
}

const char* plural(int n) { return n == 1 ? "" : "s"; }

}  // namespace

void report_start(MessageSink* messages, const char* input_name) {
  messages->print("  quantizing: %s \n", input_name);
  messages->flush();
}

bool sample_factor_valid(MessageSink* messages, int sample_factor) {
  if (sample_factor >= 1) return true;
  messages->put("  sample factor must be 1 or greater. Default is 3.\n");
  messages->flush();
  return false;
}

namespace {

// Runs one input and tells whether it failed.
bool run_failed(Context* ctx, const char* input_name,
                const RunSettings& settings, int using_stdin) {
  if (settings.verbose) report_start(&ctx->messages, input_name);
  return tonaq(ctx, input_name, settings.out_suffix, settings.out_dir,
               settings.sample_factor, settings.colours, settings.verbose,
               using_stdin, settings.force) != 0;
}

}  // namespace

void print_summary(MessageSink* messages, int failures, int runs) {
  if (failures > 0) {
    messages->print(
        "There were errors quantizing %d file%s out of a total of %d "
        "file%s.\n",
        failures, plural(failures), runs, plural(runs));
  } else {
    messages->print("No errors detected while quantizing %d image%s.\n", runs,
                    plural(runs));
  }
  messages->flush();
}

namespace {

// Every file allocates and releases the same few hundred KiB of libpng and
// zlib state. glibc would give that back to the system after each file and
// fault it in again for the next, a tenth of the time of a small image.
// Blocks of 128 KiB and more (the pixel buffers) are still mapped and
// unmapped on their own, so the memory held between files stays small.
void keep_freed_memory_for_the_next_file() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
#endif
}

// A closed standard descriptor would be taken by the next file opened, and
// messages or image data meant for it would land in that file. Each closed
// one is opened on /dev/null: standard output read-only, so that image data
// written to it in filter mode fails as on the closed descriptor instead of
// vanishing with a success. Should /dev/null be missing, the root directory
// (read-only) holds the place just as well.
void occupy_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int flags = fd == STDERR_FILENO ? O_WRONLY : O_RDONLY;
    // The lower descriptors are open by now, so open() returns `fd`.
    if (open("/dev/null", flags) < 0) open("/", O_RDONLY | O_DIRECTORY);
  }
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

int parse_int_saturating(const char* text) {
  while (is_space(*text)) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  // Digits beyond the range only keep the value pinned past it.
  long long magnitude = 0;
  const long long limit = static_cast<long long>(INT_MAX) + 1;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (magnitude <= limit) magnitude = magnitude * 10 + (*text - '0');
  }
  if (negative)
    return magnitude >= limit ? INT_MIN : static_cast<int>(-magnitude);
  return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

namespace {

// The end of a batch: the summary with -v, and the exit status.
int batch_status(Context* ctx, const RunSettings& settings, int failures,
                 int runs) {
  if (settings.verbose) print_summary(&ctx->messages, failures, runs);
  // A status is 8 bits wide: 256 failures must not read as success.
  return failures > kMaxExitStatus ? kMaxExitStatus : failures;
}

// The batch on the context: every file operand, or standard input, one
// after another; or the file operands `jobs` at once, with the same result,
// where the program can (`parallel`). Returns the exit status.
int run_batch(Context* ctx, const opt::Scanner& scanner, int argc, char** argv,
              const RunSettings& settings, ParallelFiles parallel, int jobs) {
  if (scanner.option_index == argc) {
    int failures = run_failed(ctx, "stdin", settings, 1) ? 1 : 0;
    if (ctx->end_status != 0) return ctx->end_status;
    return batch_status(ctx, settings, failures, 1);
  }
  const int files = argc - scanner.option_index;
  BatchResult result;
  if (parallel && jobs > 1 && files > 1 &&
      parallel(settings, argv + scanner.option_index, files, jobs, &result)) {
    if (result.end_status != 0) return result.end_status;
    return batch_status(ctx, settings, result.failures, files);
  }
  int failures = 0;
  for (int i = scanner.option_index; i < argc; ++i) {
    if (run_failed(ctx, argv[i], settings, 0)) ++failures;
    // The file ended the program (see run.h): no later file, no summary.
    if (ctx->end_status != 0) return ctx->end_status;
  }
  return batch_status(ctx, settings, failures, files);
}

// How many files at once TONAQ_JOBS asks for, where the program can
// convert several; a bad value is said before anything else.
int jobs_asked(MessageSink* messages, ParallelFiles parallel) {
  if (!parallel) return 1;
  const char* value = getenv("TONAQ_JOBS");
  JobsSetting setting = read_jobs_setting(value);
  if (!setting.valid) {
    messages->print(
        "  warning:  TONAQ_JOBS=%s is not a number of jobs; converting one "
        "file at a time\n",
        value);
    messages->flush();
  }
  return setting.jobs;
}

}  // namespace

int tonaq_entry(Context* ctx, int argc, char** argv, ParallelFiles parallel) {
  occupy_closed_standard_descriptors();
  // Past the file-size limit a write then fails with EFBIG, which fails that
  // file alone, instead of the signal ending the whole batch.
  signal(SIGXFSZ, SIG_IGN);
  MessageSink* messages = &ctx->messages;
  const int jobs = jobs_asked(messages, parallel);
  opt::Scanner scanner(messages);
  RunSettings settings;
  int status = read_options(messages, &scanner, argc, argv, &settings);
  if (status >= 0) return status;

  // Checked only now, so -h or -V anywhere still wins over a bad -s.
  if (!sample_factor_valid(messages, settings.sample_factor)) return 1;

  keep_freed_memory_for_the_next_file();
  return run_batch(ctx, scanner, argc, argv, settings, parallel, jobs);
}

int tonaq_main(int argc, char** argv, ParallelFiles parallel) {
  Context* ctx = context_new();
  if (!ctx) {
    // Nothing has run yet: no context, no sink but standard error's own.
    MessageSink standard_error;
    standard_error.print("  error:  out of memory\n");
    return 1;
  }
  int status = tonaq_entry(ctx, argc, argv, parallel);
  context_free(ctx);
  return status;
}

}  // namespace tq
