// SPDX-License-Identifier: MIT
// One context: everything the conversion of one file reads and changes.
//
// The caller (the entry, the C API, a batch) makes a context, the run
// passes it down, and every layer works on its own part of it: the
// allocator and its accounting, the message sink and the progress hook,
// the image record (libpng's jump buffers included), the network with its
// search table and chosen kernel, the palette ordering and the mapping
// memo, the exact-colour table, and the file in progress. Two contexts
// share no mutable memory, so conversions on two threads run at once; one
// context serves one thread at a time, and may convert any number of files
// one after another. What stays process-wide is fixed for the process: the
// CPU's features and so which kernels can run, and the signal clean-up of
// unfinished output files.
//
// A context is made with context_new and given back with context_free,
// never copied; the parts below are its own and no caller keeps a pointer
// into it beyond a call. All of it starts as all zero bytes but the output
// file, which context_new constructs in place.
#ifndef TONAQ_TONAQ_CONTEXT_H_
#define TONAQ_TONAQ_CONTEXT_H_

#include <cstdio>

#include "common/alloc.h"
#include "common/message_sink.h"
#include "common/progress.h"
#include "neuquant32/neuquant32.h"
#include "png_io/png_io.h"
#include "tonaq/exact_colours.h"
#include "tonaq/output_file.h"
#include "tonaq/palette.h"

namespace tq {

// The file in progress: what the run's steps hold between them, so that
// every ending, the fatal one included, releases it.
struct FileInProgress {
  // The input until it is read: in filter mode the caller's stream (stdin
  // on the command line), closed when read unless it is stdin.
  FILE* in;
  FILE* out;               // the output being written (stdout in filter mode)
  // The named output's file, reused file after file; its stream is `out`
  // from begin_output until the output is committed or abandoned.
  OutputFile output;
  char* output_name;       // from the allocator; null in filter mode
  const char* input_name;  // the caller's text
  bool exact;              // the image's own colours are the palette
  png_bytepp index_rows;   // interlaced output's row pointers
};

struct Context {
  Allocator alloc;
  MessageSink messages;
  Progress progress;
  // The image between the file and the network. Its alloc and messages
  // point at the context's own.
  rwpng_info image;
  // The network's colours in training order, or the image's own colours:
  // entry k belongs to map_index k.
  unsigned char colormap[256][4];
  FileInProgress file;
  // Non-zero when the conversion ended where the command line ends the
  // process, with this exit status: 1 for no memory for an output name, 99
  // for a libpng error with no recovery point. The entry then ends the
  // process with it; the C API returns it.
  int end_status;
  nq::Network network;
  exact_colours::Table exact_colours;
  Palette palette;
};

// A context whose messages go to standard error and whose allocator fails
// nothing; null when there is no memory for it. Nothing is cleared when it
// is made beyond what the system gives as zero, so a context costs nothing
// up front for the parts a file never touches.
Context* context_new();
// Releases the kept messages and the context; null is ignored.
void context_free(Context* ctx);

}  // namespace tq

#endif  // TONAQ_TONAQ_CONTEXT_H_
