// SPDX-License-Identifier: MIT
#include "tonaq/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "neuquant32/neuquant32.h"
#include "tonaq/animation.h"
#include "tonaq/exact_colours.h"
#include "tonaq/output_file.h"
#include "tonaq/output_name.h"
#include "tonaq/palette.h"

// Plain C style, as in the PNG layer: a libpng error with no recovery
// point longjmps from inside these steps to run_guarded, so no frame
// between them holds an object with a destructor, and everything a step
// holds is reachable from the context.

namespace tq {

namespace {

// Releases the reader's pixel buffer and its row pointers.
void release_pixels(Context* ctx) {
  rwpng_info* info = &ctx->image;
  ctx->alloc.release(info->row_pointers);
  info->row_pointers = nullptr;
  ctx->alloc.release(info->rgba_data);
  info->rgba_data = nullptr;
}

// Releases the index buffer and, for interlaced output, its row pointers
// (which may be in the record by then).
void release_indices(Context* ctx) {
  rwpng_info* info = &ctx->image;
  png_bytepp& index_rows = ctx->file.index_rows;
  if (index_rows && info->row_pointers == index_rows)
    info->row_pointers = nullptr;
  ctx->alloc.release(index_rows);
  index_rows = nullptr;
  ctx->alloc.release(info->indexed_data);
  info->indexed_data = nullptr;
}

// Fills the colormap with the image's own colours when they fit in
// `colours` and returns their number; otherwise 0, and the network must be
// trained.
int keep_exact_colours(Context* ctx, int colours, int verbose) {
  const rwpng_info* info = &ctx->image;
  uint64_t pixel_count = run_pixel_count(info);
  int found = exact_colours::find(&ctx->exact_colours, info->rgba_data,
                                  pixel_count, colours, ctx->colormap);
  if (found != 0 && verbose) {
    ctx->messages.print("  image has only %d colour%s: kept exactly\n", found,
                        found == 1 ? "" : "s");
    ctx->messages.flush();
  }
  return found;
}

void train_network(Context* ctx, int sample_factor, int colours, int verbose) {
  const rwpng_info* info = &ctx->image;
  nq::Network* net = &ctx->network;
  // The reader allocated exactly this many bytes, so the product fits.
  int64_t length = static_cast<int64_t>(4 * run_pixel_count(info));
  nq::network_init(net, info->rgba_data, length, sample_factor, colours);
  nq::learn(net, verbose, &ctx->messages, ctx->progress);
  nq::network_unbias(net);
  // The palette's alpha levels are levels the pixels have (every frame's,
  // for an animation): an opaque image stays opaque.
  nq::network_snap_alpha(net, nq::alpha_levels_of(info->rgba_data, length));
  nq::network_palette(*net, ctx->colormap);
  nq::build_search_index(net);
}

// One row of indices, or for interlaced output the whole image plus its
// row pointers. False when a size overflows or memory runs out.
bool allocate_indices(Context* ctx) {
  rwpng_info* info = &ctx->image;
  size_t width = info->width;
  if (!info->interlaced) {
    info->indexed_data = static_cast<png_bytep>(ctx->alloc.allocate(width));
    return info->indexed_data != nullptr;
  }
  size_t height = info->height;
  if (height != 0 && width > SIZE_MAX / height) return false;
  if (height > SIZE_MAX / sizeof(png_bytep)) return false;
  info->indexed_data =
      static_cast<png_bytep>(ctx->alloc.allocate(width * height));
  if (!info->indexed_data) return false;
  png_bytepp rows =
      static_cast<png_bytepp>(ctx->alloc.allocate(height * sizeof(png_bytep)));
  ctx->file.index_rows = rows;
  if (!rows) return false;
  for (size_t y = 0; y < height; ++y) rows[y] = info->indexed_data + y * width;
  return true;
}

// One row of indices, from the image's own colours or from the network.
void map_one_row(Context* ctx, const unsigned char* pixels, png_uint_32 width,
                 unsigned char* index_row) {
  if (ctx->file.exact) {
    exact_colours::map_row(ctx->exact_colours, pixels, width,
                           ctx->palette.remap, index_row);
  } else {
    map_row(&ctx->palette, ctx->network, pixels, width, index_row);
  }
}

// Maps every row; without interlacing each row is written at once. Returns
// 0 or the status of the row write that failed (no later row is touched).
int map_and_write_rows(Context* ctx, ProgressSteps* rows) {
  rwpng_info* info = &ctx->image;
  size_t row_bytes = 4 * static_cast<size_t>(info->width);
  for (png_uint_32 y = 0; y < info->height; ++y) {
    const unsigned char* pixels = info->rgba_data + y * row_bytes;
    if (info->interlaced) {
      map_one_row(ctx, pixels, info->width, ctx->file.index_rows[y]);
    } else {
      map_one_row(ctx, pixels, info->width, info->indexed_data);
      int status = rwpng_write_one_row(info);
      if (status != 0) return status;
    }
    rows->advance(1);
  }
  return 0;
}

void report_name_too_long(Context* ctx) {
  ctx->messages.print("  error:  output name for %s is too long\n",
                      ctx->file.input_name);
  ctx->messages.flush();
}

void report_write_error(Context* ctx, const char* what, int error) {
  ctx->messages.print("  error:  cannot write %s: %s\n", what, strerror(error));
  ctx->messages.flush();
}

// Bytes that only fail when the stream is flushed belong to the writer's
// last operation: the whole-image write, or the row write and close.
int final_write_status(const rwpng_info* info) {
  return info->interlaced ? RWPNG_WRITE_ALL_ERROR : RWPNG_WRITE_ROW_ERROR;
}

// The writer's failures carry only libpng's own line; when the stream
// refused the bytes, say why (a full disk, the file-size limit).
void explain_write_failure(Context* ctx, FILE* out, const char* what,
                           int status) {
  bool write_status = status == RWPNG_WRITE_INIT_ERROR ||
                      status == RWPNG_WRITE_ALL_ERROR ||
                      status == RWPNG_WRITE_ROW_ERROR;
  int error = ctx->image.error_errno;
  if (write_status && ferror(out))
    report_write_error(ctx, what, error ? error : EIO);
}

// A hidden name the output file could not remove: a second name of the
// complete output, or the temporary file of one that failed.
void report_leftover(Context* ctx, bool committed) {
  const OutputFile& output = ctx->file.output;
  if (!output.leftover_name()) return;
  ctx->messages.print(
      committed ? "  warning:  cannot remove the second name %s of %s: %s\n"
                : "  warning:  cannot remove the temporary file %s beside "
                  "%s: %s\n",
      output.leftover_name(), ctx->file.output_name,
      strerror(output.leftover_error()));
  ctx->messages.flush();
}

// Replacing, the old file's owner or mode could not be kept: the old file
// stays rather than a new one more open than it.
int report_not_kept(Context* ctx, const char* what) {
  ctx->messages.print("  error:  cannot set the %s of %s: %s\n", what,
                      ctx->file.output_name, strerror(errno));
  ctx->messages.flush();
  return TONAQ_CANNOT_WRITE_OUTPUT;
}

// Everything after the fatal jump: the file ends as a failed one does. The
// writer's libpng structures are the only ones a run holds between the
// layer's operations.
void end_unrecoverably(Context* ctx) {
  rwpng_info* info = &ctx->image;
  if (info->png_ptr) {
    png_structp png_ptr = static_cast<png_structp>(info->png_ptr);
    png_infop info_ptr = static_cast<png_infop>(info->info_ptr);
    png_destroy_write_struct(&png_ptr, &info_ptr);
    info->png_ptr = nullptr;
    info->info_ptr = nullptr;
  }
  end_file(ctx, RWPNG_UNRECOVERABLE);
  ctx->end_status = RWPNG_UNRECOVERABLE;
}

// The arguments of a whole run, for run_guarded.
struct RunArgs {
  const char* input_name;
  const char* out_suffix;
  const char* out_dir;
  int sample_factor;
  int colours;
  int verbose;
  bool force;
  FILE* in;
  FILE* out;
};

// A named input to a named output, through a file that takes the output's
// name only when it is complete.
int run_named(Context* ctx, const void* args) {
  const RunArgs& a = *static_cast<const RunArgs*>(args);
  begin_file(ctx);
  int status =
      start_named_file(ctx, a.input_name, a.out_suffix, a.out_dir, a.force);
  if (status == 0) status = begin_output(ctx, a.force);
  if (status == 0)
    status = convert_image(ctx, a.sample_factor, a.colours, a.verbose);
  if (status == 0) status = commit_output(ctx, a.force);
  end_file(ctx, status);
  return status;
}

int run_stream(Context* ctx, const void* args) {
  const RunArgs& a = *static_cast<const RunArgs*>(args);
  begin_file(ctx);
  ctx->file.in = a.in;
  ctx->file.out = a.out;
  int status = convert_image(ctx, a.sample_factor, a.colours, a.verbose);
  end_file(ctx, status);
  return status;
}

int run_filter(Context* ctx, const void* args) {
  const RunArgs& a = *static_cast<const RunArgs*>(args);
  int status = run_stream(ctx, args);
  if (status != 0) {
    explain_write_failure(ctx, a.out, "standard output", status);
    return status;
  }
  // The writer leaves the last bytes in the stream's buffer: a full disk
  // may only show here.
  int error = flush_stream(a.out);
  if (error != 0) {
    report_write_error(ctx, "standard output", error);
    return final_write_status(&ctx->image);
  }
  return 0;
}

}  // namespace

int run_guarded(Context* ctx, int (*step)(Context* ctx, const void* args),
                const void* args) {
  rwpng_info* info = &ctx->image;
  if (info->fatal_armed) return step(ctx, args);
  if (setjmp(info->fatal_point)) {
    info->fatal_armed = 0;
    info->jmpbuf_armed = 0;
    end_unrecoverably(ctx);
    return RWPNG_UNRECOVERABLE;
  }
  info->fatal_armed = 1;
  int status = step(ctx, args);
  info->fatal_armed = 0;
  return status;
}

void report_output_exists(Context* ctx, const char* output_name) {
  ctx->messages.print("  error:  %s exists; not overwriting\n", output_name);
  ctx->messages.flush();
}

void begin_file(Context* ctx) {
  FileInProgress* file = &ctx->file;
  file->in = nullptr;
  file->out = nullptr;
  file->output_name = nullptr;
  file->input_name = nullptr;
  file->exact = false;
  file->index_rows = nullptr;
  ctx->end_status = 0;
}

int open_input(Context* ctx, const char* input_name) {
  ctx->file.input_name = input_name;
  // A directory is refused here, since fopen accepts one.
  FILE* in = fopen(input_name, "rb");
  struct stat st;
  if (in && (fstat(fileno(in), &st) != 0 || S_ISDIR(st.st_mode))) {
    fclose(in);
    in = nullptr;
  }
  if (!in) {
    // No line end, so the next message runs on: kept because users and
    // scripts may rely on it; pinned by
    // CliRunTest.UnopenableInputsAreCountedAndCreateNothing.
    ctx->messages.print("  error: cannot open %s for reading.", input_name);
    ctx->messages.flush();
    return TONAQ_CANNOT_READ_INPUT;
  }
  ctx->file.in = in;
  return 0;
}

int name_output(Context* ctx, const char* out_suffix, const char* out_dir) {
  ctx->file.output_name = make_output_name(
      &ctx->alloc, &ctx->messages, ctx->file.input_name, out_suffix, out_dir);
  if (ctx->file.output_name) return 0;
  // The command line ends here, with status 1.
  ctx->end_status = 1;
  return TONAQ_CANNOT_WRITE_OUTPUT;
}

int refuse_output(Context* ctx, bool force) {
  const char* output_name = ctx->file.output_name;
  if (output_name_too_long(output_name)) {
    report_name_too_long(ctx);
    return TONAQ_CANNOT_WRITE_OUTPUT;
  }
  if (!force && output_exists(output_name)) {
    report_output_exists(ctx, output_name);
    return TONAQ_OUTPUT_EXISTS;
  }
  return 0;
}

int start_named_file(Context* ctx, const char* input_name,
                     const char* out_suffix, const char* out_dir, bool force) {
  int status = open_input(ctx, input_name);
  if (status == 0) status = name_output(ctx, out_suffix, out_dir);
  if (status == 0) status = refuse_output(ctx, force);
  return status;
}

int begin_output(Context* ctx, bool force) {
  const char* output_name = ctx->file.output_name;
  FILE* out = ctx->file.output.begin(output_name, force);
  if (out) {
    ctx->file.out = out;
    return 0;
  }
  int error = errno;
  if (error == ENAMETOOLONG) {
    report_name_too_long(ctx);
  } else {
    // The fixed line, which users and scripts may rely on, then the
    // reason, as for any failed write.
    ctx->messages.print("  error:  cannot open %s for writing\n", output_name);
    report_write_error(ctx, output_name, error);
  }
  return TONAQ_CANNOT_WRITE_OUTPUT;
}

int read_image(Context* ctx) {
  rwpng_info* info = &ctx->image;
  FILE* in = ctx->file.in;
  ctx->progress.tell(PROGRESS_READING, 0.0);
  rwpng_read_image(in, info);
  if (in != stdin) fclose(in);
  ctx->file.in = nullptr;
  if (info->retval != 0 && info->animation.error[0] != '\0') {
    // The image itself was read; its animation breaks a rule.
    ctx->messages.print("  error:  animation: %s\n", info->animation.error);
    ctx->messages.flush();
    return info->retval;
  }
  if (info->retval != 0) {
    // A fixed text whatever went wrong (the reader's own line says what):
    // kept because users and scripts may rely on it; pinned by
    // CliRunTest.NonPngInputLeavesNoOutputAndCanBeRetried.
    ctx->messages.print("  rwpng_read_image() error\n");
    ctx->messages.flush();
    return info->retval;
  }
  if (!info->rgba_data) {
    // The reader promises pixels with success; never train on nothing.
    // No line end, like open_input's cannot-open message, for the same reason.
    ctx->messages.print("  no pixel data found.");
    release_pixels(ctx);
    return RWPNG_READ_ERROR;
  }
  ctx->progress.tell(PROGRESS_READING, 1.0);
  return 0;
}

int take_pixels(Context* ctx, const uint8_t* rgba, uint32_t width,
                uint32_t height, size_t stride) {
  rwpng_info* info = &ctx->image;
  ctx->progress.tell(PROGRESS_READING, 0.0);
  rwpng_colour_release(&info->colour, &ctx->alloc);
  apng_release(&info->animation, &ctx->alloc);
  info->animation.error[0] = '\0';
  info->width = width;
  info->height = height;
  info->interlaced = 0;
  info->gamma = 0;
  info->channels = 4;
  info->rowbytes = 4 * size_t{width};
  info->png_ptr = info->info_ptr = nullptr;
  info->row_pointers = nullptr;
  info->rgba_data = nullptr;
  // The reader's rules in its order: libpng's for the header, then the
  // pixel limit and the memory for the pixels, each with its line.
  int status = rwpng_check_rgba_header(info, width, height);
  if (status == 0) {
    size_t bytes = info->rowbytes * height;
    bool fits = height == 0 || info->rowbytes <= SIZE_MAX / height;
    if (fits && !rwpng_exceeds_pixel_limit(info, uint64_t{width} * height))
      info->rgba_data = static_cast<png_bytep>(ctx->alloc.allocate(bytes));
    if (!info->rgba_data) {
      ctx->messages.print("palmill readpng:  unable to allocate image data\n");
      status = RWPNG_READ_NO_MEMORY;
    }
  }
  if (status != 0) {
    ctx->messages.print("  rwpng_read_image() error\n");
    ctx->messages.flush();
    return info->retval = status;
  }
  for (uint32_t y = 0; y < height; ++y)
    memcpy(info->rgba_data + y * info->rowbytes, rgba + y * stride,
           info->rowbytes);
  ctx->progress.tell(PROGRESS_READING, 1.0);
  return info->retval = RWPNG_OK;
}

int quantize_image(Context* ctx, int sample_factor, int colours, int verbose) {
  rwpng_info* info = &ctx->image;
  report_animation(info, verbose);
  int palette_colours = keep_exact_colours(ctx, colours, verbose);
  ctx->file.exact = palette_colours != 0;
  if (!ctx->file.exact) {
    train_network(ctx, sample_factor, colours, verbose);
    palette_colours = colours;
  }
  if (order_palette(&ctx->palette, ctx->colormap, palette_colours, verbose,
                    &ctx->messages, info) != 0) {
    release_pixels(ctx);
    return TONAQ_PALETTE_INCONSISTENT;
  }
  return 0;
}

int palette_entries(const Context* ctx, uint8_t palette[1024]) {
  const rwpng_info* info = &ctx->image;
  for (int k = 0; k < info->num_palette; ++k) {
    palette[4 * k] = info->palette[k].red;
    palette[4 * k + 1] = info->palette[k].green;
    palette[4 * k + 2] = info->palette[k].blue;
    palette[4 * k + 3] = k < info->num_trans ? info->trans[k] : 255;
  }
  return info->num_palette;
}

void map_image(Context* ctx, uint8_t* indices, size_t stride) {
  const rwpng_info* info = &ctx->image;
  ProgressSteps rows(ctx->progress, PROGRESS_MAPPING, info->height);
  for (png_uint_32 y = 0; y < info->height; ++y) {
    map_one_row(ctx, info->rgba_data + y * info->rowbytes, info->width,
                indices + y * stride);
    rows.advance(1);
  }
  rows.finish();
}

int write_image(Context* ctx) {
  rwpng_info* info = &ctx->image;
  if (!allocate_indices(ctx)) {
    ctx->messages.print(
        "  insufficient memory for indexed data and/or row pointers\n");
    ctx->messages.flush();
    release_pixels(ctx);
    release_indices(ctx);
    return TONAQ_NO_INDEX_MEMORY;
  }
  if (rwpng_write_image_init(ctx->file.out, info) != 0) {
    ctx->messages.print("  rwpng_write_image_init() error\n");
    ctx->messages.flush();
    release_pixels(ctx);
    release_indices(ctx);
    return info->retval;
  }

  ProgressSteps rows(ctx->progress, PROGRESS_MAPPING, run_row_count(info));
  int status = map_and_write_rows(ctx, &rows);
  // One ending for every image. The reader's row pointers go now, and the
  // pixels too unless frames are still to be mapped from them: before the
  // final write, which needs neither.
  const bool animated = info->animation.present != 0;
  ctx->alloc.release(info->row_pointers);
  info->row_pointers = nullptr;
  if (!animated) release_pixels(ctx);
  if (status == 0 && info->interlaced) {
    info->row_pointers = ctx->file.index_rows;
    // Frames follow the image data, before IEND: the writer stays for them.
    status = animated ? rwpng_write_rows(info) : rwpng_write_all_rows(info);
  }
  if (status == 0) status = write_frames(ctx, info, map_one_row, &rows);
  // Finishes the file; a writer that rwpng_write_all_rows released already
  // has nothing left to do.
  if (status == 0) status = rwpng_write_close(info);
  release_indices(ctx);
  release_pixels(ctx);
  if (status == 0) rows.finish();
  return status;
}

namespace {

// The status and message of an output_commit_result.
int commit_status(Context* ctx, int result, bool force) {
  const char* output_name = ctx->file.output_name;
  switch (result) {
    case OUTPUT_COMMITTED:
      return 0;
    case OUTPUT_WRITE_FAILED:
      report_write_error(ctx, output_name, errno);
      return final_write_status(&ctx->image);
    case OUTPUT_MODE_FAILED:
      return report_not_kept(ctx, "mode");
    case OUTPUT_OWNER_FAILED:
      return report_not_kept(ctx, "owner");
    default:
      if (errno == EEXIST && !force) {
        // The name appeared while we worked; it is left alone.
        report_output_exists(ctx, output_name);
        return TONAQ_OUTPUT_EXISTS;
      }
      if (errno == ENAMETOOLONG) {
        report_name_too_long(ctx);
        return TONAQ_CANNOT_WRITE_OUTPUT;
      }
      ctx->messages.print(
          "  error:  cannot rename the finished output to %s: %s\n",
          output_name, strerror(errno));
      ctx->messages.flush();
      return TONAQ_CANNOT_WRITE_OUTPUT;
  }
}

}  // namespace

int convert_image(Context* ctx, int sample_factor, int colours, int verbose) {
  int status = read_image(ctx);
  if (status == 0) status = quantize_image(ctx, sample_factor, colours, verbose);
  if (status == 0) status = write_image(ctx);
  return status;
}

int commit_output(Context* ctx, bool force) {
  int result = ctx->file.output.commit();
  // Committed or not, the file is closed and nothing of it is left to
  // abandon.
  ctx->file.out = nullptr;
  int status = commit_status(ctx, result, force);
  report_leftover(ctx, result == OUTPUT_COMMITTED);
  return status;
}

void end_file(Context* ctx, int status) {
  FileInProgress* file = &ctx->file;
  if (file->in) {
    if (file->in != stdin) fclose(file->in);
    file->in = nullptr;
  }
  // Only a named output's file has a stream between begin and commit.
  if (file->output.stream()) {
    if (status != RWPNG_UNRECOVERABLE)
      explain_write_failure(ctx, file->out, file->output_name, status);
    file->output.abandon();
    // After libpng's fatal line too: nothing else would tell of the name.
    report_leftover(ctx, false);
  }
  file->out = nullptr;
  release_indices(ctx);
  release_pixels(ctx);
  // The writer's start took the colour chunks; nothing else needs them.
  rwpng_colour_release(&ctx->image.colour, &ctx->alloc);
  apng_release(&ctx->image.animation, &ctx->alloc);
  ctx->alloc.release(file->output_name);
  file->output_name = nullptr;
}

int tonaq_stream(Context* ctx, FILE* in, FILE* out, int sample_factor,
                 int colours, int verbose) {
  RunArgs args{nullptr, nullptr, nullptr, sample_factor, colours, verbose,
               false,   in,      out};
  return run_guarded(ctx, run_stream, &args);
}

int tonaq_filter(Context* ctx, FILE* in, FILE* out, int sample_factor,
                 int colours, int verbose) {
  RunArgs args{nullptr, nullptr, nullptr, sample_factor, colours, verbose,
               false,   in,      out};
  return run_guarded(ctx, run_filter, &args);
}

int tonaq(Context* ctx, const char* input_name, const char* out_suffix,
          const char* out_dir, int sample_factor, int colours, int verbose,
          int using_stdin, int force) {
  if (using_stdin)
    return tonaq_filter(ctx, stdin, stdout, sample_factor, colours, verbose);
  RunArgs args{input_name, out_suffix, out_dir, sample_factor, colours,
               verbose,    force != 0, nullptr, nullptr};
  return run_guarded(ctx, run_named, &args);
}

}  // namespace tq
