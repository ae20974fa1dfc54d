# SPDX-License-Identifier: MIT
"""The Python module tonaq against the command line (TONAQ_BIN): quantize,
convert and quantize_rgba on the shared PNG files and on images made here,
numpy arrays of every layout, Pillow images, the README's example, and the
time of four threads against one (printed, never asserted)."""

import glob
import io
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy
from PIL import Image

import tonaq

TONAQ = os.environ["TONAQ_BIN"]
SOURCE = pathlib.Path(os.environ["TONAQ_SOURCE_DIR"])
SHARED = pathlib.Path(os.environ.get("TONAQ_SHARED_DIR", SOURCE / ".." / "shared"))


def command_line(data, colours=256, sample_factor=3):
    """(status, output bytes, messages) of `tonaq -v -n N -s S < data`."""
    run = subprocess.run([TONAQ, "-v", "-n", str(colours), "-s", str(sample_factor)],
                         input=data, capture_output=True, check=False)
    return run.returncode, run.stdout, run.stderr.decode()


def png_of(pixels):
    """An RGBA PNG of an (h, w, 4) uint8 array."""
    buffer = io.BytesIO()
    Image.fromarray(numpy.ascontiguousarray(pixels), "RGBA").save(buffer, "PNG")
    return buffer.getvalue()


def command_line_rgba(pixels, colours=256, sample_factor=3):
    """The command line's palette (n, 4) and indices for those pixels."""
    status, out, messages = command_line(png_of(pixels), colours, sample_factor)
    assert status == 0, messages
    image = Image.open(io.BytesIO(out))
    assert image.mode == "P"
    rgb = numpy.array(image.getpalette(), dtype=numpy.uint8).reshape(-1, 3)
    alphas = image.info.get("transparency", b"")
    if isinstance(alphas, int):
        alphas = bytes([255] * alphas + [0])
    # Pillow may pad the palette: PLTE's length says how many entries.
    plte_at = out.index(b"PLTE")
    count = int.from_bytes(out[plte_at - 4:plte_at], "big") // 3
    palette = numpy.full((count, 4), 255, dtype=numpy.uint8)
    palette[:, :3] = rgb[:count]
    palette[:len(alphas), 3] = numpy.frombuffer(alphas, dtype=numpy.uint8)[:count]
    return palette, numpy.array(image), messages


def shared_files():
    files = sorted(glob.glob(str(SHARED / "corpus" / "*" / "*.png")))
    return [f for f in files if "/large/" not in f]


def picture(height=23, width=37, seed=5):
    """RGBA pixels with gradients, noise, translucency and transparent
    pixels whose colours no viewer shows."""
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:height, 0:width]
    pixels = numpy.stack([x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1),
                          (x * y) % 256, 255 - (x % 7) * 30], axis=-1).astype(numpy.uint8)
    pixels = pixels ^ rng.integers(0, 16, pixels.shape, dtype=numpy.uint8)
    pixels[::5, ::3, 3] = 0
    return pixels


class Conversions(unittest.TestCase):
    def test_quantize_and_convert_give_the_command_lines_bytes_and_messages(self):
        files = shared_files()
        if not files:
            print("note: the shared PNG files are absent; images made here only")
        inputs = [pathlib.Path(f).read_bytes() for f in files]
        inputs += [png_of(picture()), b"", b"not a PNG at all"]
        for colours, sample_factor in [(256, 3), (300, 10)]:
            for data in inputs:
                status, out, messages = command_line(data, colours, sample_factor)
                result = tonaq.convert(data, colours, sample_factor)
                self.assertEqual(result.messages, messages)
                self.assertEqual(result.status == 0, status == 0)
                if status == 0:
                    self.assertEqual(result.png, out)
                    self.assertEqual(tonaq.quantize(data, colours=colours,
                                                    sample_factor=sample_factor), out)
                else:
                    self.assertIsNone(result.png)
                    with self.assertRaises(tonaq.Error) as caught:
                        tonaq.quantize(data, colours, sample_factor)
                    self.assertEqual(caught.exception.status, result.status)
                    self.assertEqual(caught.exception.messages, messages)
        self.assertEqual(tonaq.convert(b"GIF89a").status, 21)
        # Any bytes-like input.
        data = png_of(picture())
        self.assertEqual(tonaq.quantize(bytearray(data)), tonaq.quantize(memoryview(data)))

    def test_a_sample_factor_below_1_raises_value_error(self):
        for call in (lambda: tonaq.quantize(b"", sample_factor=0),
                     lambda: tonaq.convert(b"", sample_factor=-3),
                     lambda: tonaq.quantize_rgba(picture(), sample_factor=0)):
            with self.assertRaises(ValueError):
                call()

    def test_version_is_the_release(self):
        self.assertEqual(tonaq.__version__, os.environ["TONAQ_VERSION"])


class Rgba(unittest.TestCase):
    def test_quantize_rgba_gives_the_command_lines_palette_and_indices(self):
        cases = [picture(), picture(1, 1), picture(40, 3, seed=2),
                 numpy.tile(numpy.array([[[9, 8, 7, 255], [200, 0, 0, 128]]],
                                        dtype=numpy.uint8), (6, 5, 1))]
        for pixels in cases:
            for colours, sample_factor in [(256, 3), (16, 1)]:
                palette, indices, _ = command_line_rgba(pixels, colours, sample_factor)
                got_palette, got_indices = tonaq.quantize_rgba(pixels, colours, sample_factor)
                self.assertEqual(got_palette.dtype, numpy.uint8)
                self.assertEqual(got_palette.shape, palette.shape)
                numpy.testing.assert_array_equal(got_palette, palette)
                self.assertEqual(got_indices.dtype, numpy.uint8)
                self.assertEqual(got_indices.shape, pixels.shape[:2])
                numpy.testing.assert_array_equal(got_indices, indices)

    def test_every_numpy_layout_gives_the_packed_arrays_result(self):
        pixels = picture(30, 41)
        want = tonaq.quantize_rgba(pixels, 32)
        wide = numpy.zeros((60, 100, 4), dtype=numpy.uint8)
        wide[:30, :41] = pixels
        stepped = numpy.zeros((90, 123, 4), dtype=numpy.uint8)
        stepped[::3, ::3] = pixels
        channels_apart = numpy.zeros((30, 41, 8), dtype=numpy.uint8)
        channels_apart[:, :, ::2] = pixels
        # Every row the same, then rows overlapping by all but one pixel:
        # rows closer than 4 x width bytes apart.
        one_row = picture(1, 41)
        repeated_row = numpy.broadcast_to(one_row, (30, 41, 4))
        want_repeated = tonaq.quantize_rgba(numpy.ascontiguousarray(repeated_row), 32)
        strip = picture(1, 41 + 29)[0]
        overlapping = numpy.lib.stride_tricks.as_strided(
            strip, shape=(30, 41, 4), strides=(4, 4, 1), writeable=False)
        want_overlapping = tonaq.quantize_rgba(numpy.ascontiguousarray(overlapping), 32)
        layouts = {
            "padded rows": wide[:30, :41],
            "steps": stepped[::3, ::3],
            "Fortran order": numpy.asfortranarray(pixels),
            "rows upside down": numpy.ascontiguousarray(pixels[::-1])[::-1],
            "channels apart": channels_apart[:, :, ::2],
            "read-only": numpy.frombuffer(pixels.tobytes(), dtype=numpy.uint8).reshape(pixels.shape),
        }
        cases = [(name, view, pixels, want) for name, view in layouts.items()]
        cases += [("rows broadcast", repeated_row, numpy.ascontiguousarray(repeated_row),
                   want_repeated),
                  ("rows overlapping", overlapping, numpy.ascontiguousarray(overlapping),
                   want_overlapping)]
        for name, view, packed, want_here in cases:
            with self.subTest(name):
                numpy.testing.assert_array_equal(view, packed)
                palette, indices = tonaq.quantize_rgba(view, 32)
                numpy.testing.assert_array_equal(palette, want_here[0])
                numpy.testing.assert_array_equal(indices, want_here[1])

    def test_pillow_images_are_converted_to_rgba(self):
        pixels = picture(20, 30)
        rgba = Image.fromarray(pixels, "RGBA")
        images = {"RGBA": rgba, "RGB": rgba.convert("RGB"), "L": rgba.convert("L"),
                  "P": rgba.convert("P"), "LA": rgba.convert("LA")}
        for mode, image in images.items():
            with self.subTest(mode):
                as_rgba = numpy.asarray(image.convert("RGBA"))
                palette, indices, _ = command_line_rgba(as_rgba, 64)
                got_palette, got_indices = tonaq.quantize_rgba(image, colours=64)
                numpy.testing.assert_array_equal(got_palette, palette)
                numpy.testing.assert_array_equal(got_indices, indices)

    def test_unusable_images_raise(self):
        for bad in (numpy.zeros((4, 4, 3), numpy.uint8), numpy.zeros((4, 4, 4), numpy.uint16),
                    numpy.zeros((0, 4, 4), numpy.uint8), numpy.zeros((16,), numpy.uint8)):
            with self.assertRaises(ValueError):
                tonaq.quantize_rgba(bad)


class Readme(unittest.TestCase):
    def test_the_python_example_runs(self):
        example = readme_block("### Python", 1)
        with tempfile.TemporaryDirectory() as folder:
            photo = pathlib.Path(folder) / "photo.png"
            photo.write_bytes((SOURCE / "sample" / "sample.png").read_bytes())
            scope = {}
            cwd = os.getcwd()
            os.chdir(folder)
            try:
                exec(compile(example, "README.md", "exec"), scope)
            finally:
                os.chdir(cwd)
            status, out, _ = command_line(photo.read_bytes(), 64)
            self.assertEqual((pathlib.Path(folder) / "photo-kv8.png").read_bytes(), out)
            self.assertEqual(scope["indices"].shape, (96, 128))


def readme_block(heading, index):
    """The index-th indented code block of the README's subsection."""
    lines = (SOURCE / "README.md").read_text().split("\n")
    start = lines.index(heading)
    blocks, block = [], None
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        if line.startswith("    ") or (block is not None and line == ""):
            if block is None:
                block = []
            block.append(line[4:])
        elif block is not None:
            blocks.append("\n".join(block).strip("\n") + "\n")
            block = None
    if block is not None:
        blocks.append("\n".join(block).strip("\n") + "\n")
    return blocks[index]


class Threads(unittest.TestCase):
    def test_four_threads_against_one(self):
        """Four threads, a copy of the photograph each, against one thread
        converting the four copies in turn: each result the command line's,
        the best of three times of each printed (a figure, not a check)."""
        photo = SHARED / "bench" / "kodim03.png"
        if not photo.exists():
            self.skipTest("shared photograph bench/kodim03.png absent")
        data = photo.read_bytes()
        want = command_line(data)[1]
        copies = [bytes(data) for _ in range(4)]

        def one_thread():
            return [tonaq.quantize(copy) for copy in copies]

        def four_threads():
            results = [None] * 4

            def work(k):
                results[k] = tonaq.quantize(copies[k])

            threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return results

        times = {}
        for name, run in (("one", one_thread), ("four", four_threads)):
            best = None
            for _ in range(3):
                start = time.perf_counter()
                results = run()
                elapsed = time.perf_counter() - start
                self.assertEqual(results, [want] * 4)
                best = elapsed if best is None else min(best, elapsed)
            times[name] = best
        one, four = times["one"], times["four"]
        print(f"\nfour copies of {photo.name}: one thread {one:.3f} s, four threads "
              f"{four:.3f} s, {four / one:.2f}x the time (best of 3; CPU: {cpu_name()}, "
              f"{os.cpu_count()} cores, load average {load_average()})")


def load_average():
    try:
        return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "unknown"


def cpu_name():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().split("\n"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


if __name__ == "__main__":
    unittest.main(verbosity=2)
