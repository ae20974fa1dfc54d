# SPDX-License-Identifier: MIT
"""tonaq: PNG images to 8-bit palette PNGs that keep alpha.

quantize(data) gives exactly the bytes of `tonaq -v -n colours -s
sample_factor < in > out`; convert(data) the same as a Result that also
carries the messages and the status; quantize_rgba(image) the palette and
the indices the command line writes for an RGBA PNG of the image's pixels.
Messages are the command line's standard error with -v. The work runs
without the GIL.
"""

from . import _tonaq

__all__ = ["quantize", "convert", "quantize_rgba", "Error", "Result", "__version__"]

# "tonaq 0.5" is the first line of the -V text.
__version__ = _tonaq.version().split("\n", 1)[0].split(" ", 1)[1]


class Error(Exception):
    """A conversion failed: .status is the command line's per-file status
    (21 not a PNG, 25 damaged, 24 no memory, ...), .messages its -v text."""

    def __init__(self, status, messages):
        super().__init__(f"{_tonaq.strerror(status)} (status {status})")
        self.status = status
        self.messages = messages


class Result:
    """What convert gives: .png (bytes, or None when it failed), .messages
    (the -v text) and .status (0, or the per-file status)."""

    __slots__ = ("png", "messages", "status")

    def __init__(self, png, messages, status):
        self.png = png
        self.messages = messages
        self.status = status

    def __repr__(self):
        size = "None" if self.png is None else f"<{len(self.png)} bytes>"
        return f"Result(png={size}, status={self.status})"


def convert(data, colours=256, sample_factor=3):
    """One PNG file's bytes to a Result; never raises for a bad image.
    A sample factor below 1 raises ValueError."""
    status, png, messages = _tonaq.png_to_png(data, colours, sample_factor)
    return Result(png, messages, status)


def quantize(data, colours=256, sample_factor=3):
    """One PNG file's bytes to the palette PNG's bytes; raises Error."""
    result = convert(data, colours, sample_factor)
    if result.status != 0:
        raise Error(result.status, result.messages)
    return result.png


def _rgba_rows(image, numpy):
    """The pixels as an array of shape (h, w, 4) whose rows the library
    can read in place: a Pillow image converted to RGBA, an array copied
    only when the library cannot take its layout: pixels not packed within
    a row, rows upside down, or rows closer than a row's bytes apart
    (broadcast or overlapping)."""
    if hasattr(image, "convert") and hasattr(image, "mode"):
        if image.mode != "RGBA":
            image = image.convert("RGBA")
        return numpy.asarray(image)
    pixels = numpy.asarray(image)
    if pixels.dtype != numpy.uint8 or pixels.ndim != 3 or pixels.shape[2] != 4:
        raise ValueError("image must be a Pillow image or a uint8 array of shape (h, w, 4)")
    height, width = pixels.shape[0], pixels.shape[1]
    rows_apart = height <= 1 or pixels.strides[0] >= 4 * width
    if pixels.strides[2] != 1 or pixels.strides[1] != 4 or pixels.strides[0] < 0 \
            or not rows_apart:
        pixels = numpy.ascontiguousarray(pixels)
    return pixels


def quantize_rgba(image, colours=256, sample_factor=3):
    """A Pillow image or a uint8 numpy array (h, w, 4) of RGBA pixels, any
    strides, to (palette, indices): a uint8 array (n, 4) of RGBA entries in
    the output's order and a uint8 array (h, w). Raises Error."""
    import numpy

    pixels = _rgba_rows(image, numpy)
    height, width = pixels.shape[0], pixels.shape[1]
    if height == 0 or width == 0:
        raise ValueError("image has no pixels")
    palette = numpy.zeros((256, 4), dtype=numpy.uint8)
    indices = numpy.empty((height, width), dtype=numpy.uint8)
    status, count, messages = _tonaq.quantize_rgba(
        pixels, colours, sample_factor, palette, indices)
    if status != 0:
        raise Error(status, messages)
    return palette[:count].copy(), indices
