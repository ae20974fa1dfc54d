/* SPDX-License-Identifier: MIT */
/* tonaq._tonaq: the C library's calls for the module tonaq (__init__.py),
 * which turns images into buffers and statuses into exceptions. Each call
 * makes a context of its own and releases the GIL while it works. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "libtonaq/tonaq.h"

/* A context of these settings, verbose (the Python API's messages are
 * those of -v), or NULL with ValueError set. */
static tq_ctx *new_context(int colours, int sample_factor) {
  tq_options options;
  tq_options_init(&options);
  options.colours = colours;
  options.sample_factor = sample_factor;
  options.verbose = 1;
  if (sample_factor < 1) {
    PyErr_SetString(PyExc_ValueError, "sample_factor must be 1 or greater");
    return NULL;
  }
  tq_ctx *ctx = tq_ctx_new(&options);
  if (!ctx) PyErr_NoMemory();
  return ctx;
}

/* png_to_png(data, colours, sample_factor) -> (status, png or None, messages) */
static PyObject *png_to_png(PyObject *self, PyObject *args) {
  (void)self;
  Py_buffer in;
  int colours, sample_factor;
  if (!PyArg_ParseTuple(args, "y*ii", &in, &colours, &sample_factor)) return NULL;
  tq_ctx *ctx = new_context(colours, sample_factor);
  if (!ctx) {
    PyBuffer_Release(&in);
    return NULL;
  }
  unsigned char *out = NULL;
  size_t out_len = 0;
  int status;
  Py_BEGIN_ALLOW_THREADS
  status = tq_png_to_png(ctx, in.buf, (size_t)in.len, &out, &out_len);
  Py_END_ALLOW_THREADS
  PyBuffer_Release(&in);
  PyObject *result = NULL;
  if (status == 0) {
    result = Py_BuildValue("iy#s", status, (const char *)out, (Py_ssize_t)out_len,
                           tq_ctx_messages(ctx));
  } else {
    result = Py_BuildValue("iOs", status, Py_None, tq_ctx_messages(ctx));
  }
  tq_free(out);
  tq_ctx_free(ctx);
  return result;
}

/* quantize_rgba(pixels, colours, sample_factor, palette, indices)
 *   -> (status, count, messages)
 * pixels: a buffer of shape (h, w, 4), one byte a sample, the samples of a
 * row's pixels next to each other (rows may lie apart); palette: a writable
 * buffer of 1024 bytes; indices: a writable C-contiguous buffer of h * w. */
static PyObject *quantize_rgba(PyObject *self, PyObject *args) {
  (void)self;
  PyObject *pixels_object, *palette_object, *indices_object;
  int colours, sample_factor;
  if (!PyArg_ParseTuple(args, "OiiOO", &pixels_object, &colours, &sample_factor,
                        &palette_object, &indices_object))
    return NULL;
  Py_buffer pixels, palette, indices;
  if (PyObject_GetBuffer(pixels_object, &pixels, PyBUF_STRIDED_RO) != 0) return NULL;
  if (PyObject_GetBuffer(palette_object, &palette, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
    PyBuffer_Release(&pixels);
    return NULL;
  }
  if (PyObject_GetBuffer(indices_object, &indices, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
    PyBuffer_Release(&palette);
    PyBuffer_Release(&pixels);
    return NULL;
  }
  PyObject *result = NULL;
  tq_ctx *ctx = NULL;
  if (pixels.ndim != 3 || pixels.itemsize != 1 || pixels.shape[2] != 4 ||
      pixels.strides[2] != 1 || pixels.strides[1] != 4 || pixels.strides[0] < 0 ||
      pixels.shape[0] > UINT32_MAX || pixels.shape[1] > UINT32_MAX) {
    PyErr_SetString(PyExc_ValueError,
                    "pixels must be rows of RGBA bytes, shape (height, width, 4)");
  } else if (palette.len < 1024 || indices.len < pixels.shape[0] * pixels.shape[1]) {
    PyErr_SetString(PyExc_ValueError, "palette or indices too small");
  } else if ((ctx = new_context(colours, sample_factor)) != NULL) {
    uint32_t height = (uint32_t)pixels.shape[0], width = (uint32_t)pixels.shape[1];
    size_t stride = (size_t)pixels.strides[0];
    /* A single row's stride may be anything; the library wants 4 x width. */
    if (height == 1) stride = 4 * (size_t)width;
    int count = 0, status;
    Py_BEGIN_ALLOW_THREADS
    status = tq_quantize_rgba(ctx, pixels.buf, width, height, stride, palette.buf,
                              &count, indices.buf, (size_t)indices.len);
    Py_END_ALLOW_THREADS
    result = Py_BuildValue("iis", status, count, tq_ctx_messages(ctx));
    tq_ctx_free(ctx);
  }
  PyBuffer_Release(&indices);
  PyBuffer_Release(&palette);
  PyBuffer_Release(&pixels);
  return result;
}

static PyObject *version(PyObject *self, PyObject *args) {
  (void)self;
  (void)args;
  return PyUnicode_FromString(tq_version());
}

static PyObject *strerror_text(PyObject *self, PyObject *args) {
  (void)self;
  int status;
  if (!PyArg_ParseTuple(args, "i", &status)) return NULL;
  return PyUnicode_FromString(tq_strerror(status));
}

static PyMethodDef methods[] = {
    {"png_to_png", png_to_png, METH_VARARGS, "One PNG to a palette PNG."},
    {"quantize_rgba", quantize_rgba, METH_VARARGS, "RGBA rows to a palette and indices."},
    {"version", version, METH_NOARGS, "The text of tonaq -V."},
    {"strerror", strerror_text, METH_VARARGS, "What a status means."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "tonaq._tonaq", NULL, -1, methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__tonaq(void) { return PyModule_Create(&module); }
