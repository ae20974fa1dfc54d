// SPDX-License-Identifier: MIT
#include "tonaq/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/alloc.h"
#include "common/message_stream.h"
#include "neuquant32/neuquant32.h"
#include "tonaq/animation.h"
#include "tonaq/exact_colours.h"
#include "tonaq/output_file.h"
#include "tonaq/output_name.h"
#include "tonaq/palette.h"

namespace tq {

rwpng_info rwpng_image;

namespace {

// The network's colours in training order: entry k belongs to map_index k.
unsigned char colormap[256][4];

// Releases the reader's pixel buffer and its row pointers.
void release_pixels(rwpng_info* info) {
  tq_free(info->row_pointers);
  info->row_pointers = nullptr;
  tq_free(info->rgba_data);
  info->rgba_data = nullptr;
}

// Releases the index buffer and, for interlaced output, its row pointers
// (which may be in the record by then).
void release_indices(rwpng_info* info, png_bytepp* index_rows) {
  if (*index_rows && info->row_pointers == *index_rows)
    info->row_pointers = nullptr;
  tq_free(*index_rows);
  *index_rows = nullptr;
  tq_free(info->indexed_data);
  info->indexed_data = nullptr;
}

// Fills colormap with the image's own colours when they fit in `colours`
// and returns their number; otherwise 0, and the network must be trained.
int keep_exact_colours(const rwpng_info* info, int colours, int verbose) {
  uint64_t pixel_count = run_pixel_count(info);
  int found =
      exact_colours::find(info->rgba_data, pixel_count, colours, colormap);
  if (found != 0 && verbose) {
    fprintf(tq::message_stream(),
            "  image has only %d colour%s: kept exactly\n", found,
            found == 1 ? "" : "s");
    fflush(tq::message_stream());
  }
  return found;
}

void train_network(const rwpng_info* info, int sample_factor, int colours,
                   int verbose) {
  // The reader allocated exactly this many bytes, so the product fits.
  int64_t length = static_cast<int64_t>(4 * run_pixel_count(info));
  nq::network_init(info->rgba_data, length, sample_factor, colours);
  nq::learn(verbose);
  nq::network_unbias();
  // The palette's alpha levels are levels the pixels have (every frame's,
  // for an animation): an opaque image stays opaque.
  nq::network_snap_alpha(nq::alpha_levels_of(info->rgba_data, length));
  nq::network_palette(colormap);
  nq::build_search_index();
}

// One row of indices, or for interlaced output the whole image plus its
// row pointers. False when a size overflows or memory runs out.
bool allocate_indices(rwpng_info* info, png_bytepp* index_rows) {
  size_t width = info->width;
  if (!info->interlaced) {
    info->indexed_data = static_cast<png_bytep>(tq_malloc(width));
    return info->indexed_data != nullptr;
  }
  size_t height = info->height;
  if (height != 0 && width > SIZE_MAX / height) return false;
  if (height > SIZE_MAX / sizeof(png_bytep)) return false;
  info->indexed_data = static_cast<png_bytep>(tq_malloc(width * height));
  if (!info->indexed_data) return false;
  *index_rows = static_cast<png_bytepp>(tq_malloc(height * sizeof(png_bytep)));
  if (!*index_rows) return false;
  for (size_t y = 0; y < height; ++y)
    (*index_rows)[y] = info->indexed_data + y * width;
  return true;
}

// One row of indices, from the image's own colours or from the network.
void map_one_row(const unsigned char* pixels, png_uint_32 width, bool exact,
                 unsigned char* index_row) {
  if (exact) {
    exact_colours::map_row(pixels, width, remap, index_row);
  } else {
    map_row(pixels, width, index_row);
  }
}

// Maps every row; without interlacing each row is written at once. Returns
// 0 or the status of the row write that failed (no later row is touched).
int map_and_write_rows(rwpng_info* info, png_bytepp index_rows, bool exact) {
  size_t row_bytes = 4 * static_cast<size_t>(info->width);
  for (png_uint_32 y = 0; y < info->height; ++y) {
    const unsigned char* pixels = info->rgba_data + y * row_bytes;
    if (info->interlaced) {
      map_one_row(pixels, info->width, exact, index_rows[y]);
      continue;
    }
    map_one_row(pixels, info->width, exact, info->indexed_data);
    int status = rwpng_write_one_row(info);
    if (status != 0) return status;
  }
  return 0;
}

// Everything between a successful read and the last byte handed to the
// writer: keep the image's colours or train, order the palette, map and
// write. Releases the pixels and every buffer of its own on every path;
// returns 0 or a status.
int quantize_and_write(FILE* out, int sample_factor, int colours,
                       int verbose) {
  rwpng_info* info = &rwpng_image;
  report_animation(info, verbose);
  int palette_colours = keep_exact_colours(info, colours, verbose);
  bool exact = palette_colours != 0;
  if (!exact) {
    train_network(info, sample_factor, colours, verbose);
    palette_colours = colours;
  }
  if (order_palette(colormap, palette_colours, verbose, info) != 0) {
    release_pixels(info);
    return TONAQ_PALETTE_INCONSISTENT;
  }

  png_bytepp index_rows = nullptr;
  if (!allocate_indices(info, &index_rows)) {
    fprintf(tq::message_stream(),
            "  insufficient memory for indexed data and/or row pointers\n");
    fflush(tq::message_stream());
    release_pixels(info);
    release_indices(info, &index_rows);
    return TONAQ_NO_INDEX_MEMORY;
  }
  if (rwpng_write_image_init(out, info) != 0) {
    fprintf(tq::message_stream(), "  rwpng_write_image_init() error\n");
    fflush(tq::message_stream());
    release_pixels(info);
    release_indices(info, &index_rows);
    return info->retval;
  }

  int status = map_and_write_rows(info, index_rows, exact);
  if (status == 0 && info->animation.present) {
    // The frames follow the image data, before IEND, and map from the
    // pixels; only the reader's row pointers go now.
    tq_free(info->row_pointers);
    info->row_pointers = nullptr;
    if (info->interlaced) {
      info->row_pointers = index_rows;
      status = rwpng_write_rows(info);
    }
    if (status == 0) status = write_frames(info, map_one_row, exact);
    if (status == 0) status = rwpng_write_close(info);
    release_indices(info, &index_rows);
    release_pixels(info);
    return status;
  }
  // The pixels are no longer needed; free them before the final write.
  release_pixels(info);
  if (status == 0) {
    if (info->interlaced) {
      info->row_pointers = index_rows;
      status = rwpng_write_all_rows(info);
    } else {
      status = rwpng_write_close(info);
    }
  }
  release_indices(info, &index_rows);
  return status;
}

// Reads the image; on failure reports it and returns the reader's status.
int read_image(FILE* in) {
  rwpng_read_image(in, &rwpng_image);
  if (in != stdin) fclose(in);
  if (rwpng_image.retval != 0 && rwpng_image.animation.error[0] != '\0') {
    // The image itself was read; its animation breaks a rule.
    fprintf(tq::message_stream(), "  error:  animation: %s\n",
            rwpng_image.animation.error);
    fflush(tq::message_stream());
    return rwpng_image.retval;
  }
  if (rwpng_image.retval != 0) {
    // A fixed text whatever went wrong (the reader's own line says what):
    // kept because users and scripts may rely on it; pinned by
    // CliRunTest.NonPngInputLeavesNoOutputAndCanBeRetried.
    fprintf(tq::message_stream(), "  rwpng_read_image() error\n");
    fflush(tq::message_stream());
    return rwpng_image.retval;
  }
  if (!rwpng_image.rgba_data) {
    // The reader promises pixels with success; never train on nothing.
    // No line end, like open_input's cannot-open message, for the same reason.
    fprintf(tq::message_stream(), "  no pixel data found.");
    release_pixels(&rwpng_image);
    return RWPNG_READ_ERROR;
  }
  return 0;
}

// Opens the input; a directory is refused here, since fopen accepts one.
FILE* open_input(const char* input_name) {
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
    fprintf(tq::message_stream(), "  error: cannot open %s for reading.",
            input_name);
    fflush(tq::message_stream());
  }
  return in;
}

void report_exists(const char* output_name) {
  fprintf(tq::message_stream(), "  error:  %s exists; not overwriting\n",
          output_name);
  fflush(tq::message_stream());
}

// Bytes that only fail when the stream is flushed belong to the writer's
// last operation: the whole-image write, or the row write and close.
int final_write_status(const rwpng_info* info) {
  return info->interlaced ? RWPNG_WRITE_ALL_ERROR : RWPNG_WRITE_ROW_ERROR;
}

void report_name_too_long(const char* input_name) {
  fprintf(tq::message_stream(), "  error:  output name for %s is too long\n",
          input_name);
  fflush(tq::message_stream());
}

void report_write_error(const char* what, int error) {
  fprintf(tq::message_stream(), "  error:  cannot write %s: %s\n", what,
          strerror(error));
  fflush(tq::message_stream());
}

// The writer's failures carry only libpng's own line; when the stream
// refused the bytes, say why (a full disk, the file-size limit).
void explain_write_failure(FILE* out, const char* what, int status,
                           int error) {
  bool write_status = status == RWPNG_WRITE_INIT_ERROR ||
                      status == RWPNG_WRITE_ALL_ERROR ||
                      status == RWPNG_WRITE_ROW_ERROR;
  if (write_status && ferror(out)) report_write_error(what, error ? error : EIO);
}

// Gives the finished file its name, or reports why not.
int commit_output(FILE* out, const char* input_name, const char* output_name,
                  bool force) {
  switch (output_commit(out, output_name, force)) {
    case OUTPUT_COMMITTED:
      return 0;
    case OUTPUT_WRITE_FAILED:
      report_write_error(output_name, errno);
      return final_write_status(&rwpng_image);
    case OUTPUT_MODE_FAILED:
      // Replacing, the old file's mode could not be kept: the old file
      // stays rather than a new one more open than it.
      fprintf(tq::message_stream(),
              "  error:  cannot set the mode of %s: %s\n", output_name,
              strerror(errno));
      fflush(tq::message_stream());
      return TONAQ_CANNOT_WRITE_OUTPUT;
    default:
      if (errno == EEXIST && !force) {
        // The name appeared while we worked; it is left alone.
        report_exists(output_name);
        return TONAQ_OUTPUT_EXISTS;
      }
      if (errno == ENAMETOOLONG) {
        report_name_too_long(input_name);
        return TONAQ_CANNOT_WRITE_OUTPUT;
      }
      fprintf(tq::message_stream(),
              "  error:  cannot rename the finished output to %s: %s\n",
              output_name, strerror(errno));
      fflush(tq::message_stream());
      return TONAQ_CANNOT_WRITE_OUTPUT;
  }
}

// Opens the output for `output_name`, or reports why not (16) or that it
// exists (15); all before the input is read.
int open_output(const char* input_name, const char* output_name, bool force,
                FILE** out) {
  if (output_name_too_long(output_name)) {
    report_name_too_long(input_name);
    return TONAQ_CANNOT_WRITE_OUTPUT;
  }
  if (!force && output_exists(output_name)) {
    report_exists(output_name);
    return TONAQ_OUTPUT_EXISTS;
  }
  *out = output_begin(output_name, force);
  if (*out) return 0;
  if (errno == ENAMETOOLONG) {
    report_name_too_long(input_name);
  } else {
    fprintf(tq::message_stream(), "  error:  cannot open %s for writing\n",
            output_name);
    fflush(tq::message_stream());
  }
  return TONAQ_CANNOT_WRITE_OUTPUT;
}

// A named input to a named output, through a file that takes the output's
// name only when it is complete.
int run_named(const char* input_name, const char* out_suffix,
              const char* out_dir, int sample_factor, int colours,
              int verbose, bool force) {
  FILE* in = open_input(input_name);
  if (!in) return TONAQ_CANNOT_READ_INPUT;

  char* output_name = make_output_name(input_name, out_suffix, out_dir);
  FILE* out = nullptr;
  int status = open_output(input_name, output_name, force, &out);
  if (status != 0) {
    fclose(in);
    tq_free(output_name);
    return status;
  }

  status = tonaq_stream(in, out, sample_factor, colours, verbose);
  if (status == 0) {
    status = commit_output(out, input_name, output_name, force);
  } else {
    explain_write_failure(out, output_name, status, rwpng_image.error_errno);
    output_abandon(out);
  }
  tq_free(output_name);
  return status;
}

}  // namespace

int tonaq_stream(FILE* in, FILE* out, int sample_factor, int colours,
                 int verbose) {
  int status = read_image(in);
  if (status == 0) status = quantize_and_write(out, sample_factor, colours, verbose);
  // The writer's start took the colour chunks; nothing else needs them.
  rwpng_colour_release(&rwpng_image.colour);
  apng_release(&rwpng_image.animation);
  return status;
}

int tonaq_filter(FILE* in, FILE* out, int sample_factor, int colours,
                 int verbose) {
  int status = tonaq_stream(in, out, sample_factor, colours, verbose);
  if (status != 0) {
    explain_write_failure(out, "standard output", status,
                          rwpng_image.error_errno);
    return status;
  }
  // The writer leaves the last bytes in the stream's buffer: a full disk
  // may only show here.
  int error = fflush(out) != 0 ? errno : 0;
  if (error == 0 && ferror(out)) error = EIO;
  if (error != 0) {
    report_write_error("standard output", error);
    return final_write_status(&rwpng_image);
  }
  return 0;
}

int tonaq(const char* input_name, const char* out_suffix, const char* out_dir,
          int sample_factor, int colours, int verbose, int using_stdin,
          int force) {
  if (using_stdin)
    return tonaq_filter(stdin, stdout, sample_factor, colours, verbose);
  return run_named(input_name, out_suffix, out_dir, sample_factor, colours,
                   verbose, force != 0);
}

}  // namespace tq
