# SPDX-License-Identifier: MIT
"""Builds the extension tonaq._tonaq through the project's CMake.

The version is the project's (CMakeLists.txt). The build goes to
build-python/ of the checkout; JOBS limits CMake's jobs (default: all
cores)."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(tonaq VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build_dir),
             "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
             "-DTONAQ_BUILD_BENCHMARKS=OFF", "-DTONAQ_PYTHON_EXTENSION=ON",
             f"-DPython3_EXECUTABLE={sys.executable}"],
            check=True, stdout=subprocess.DEVNULL)
        jobs = os.environ.get("JOBS", str(os.cpu_count() or 1))
        subprocess.run(
            ["cmake", "--build", str(build_dir), "--target", "tonaq_python",
             "-j", jobs], check=True, stdout=subprocess.DEVNULL)
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build_dir / "python" / "_tonaq.so", target)


setup(
    version=project_version(),
    packages=["tonaq"],
    package_dir={"": "python"},
    ext_modules=[Extension("tonaq._tonaq", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-python"},
             "egg_info": {"egg_base": "build-python"}},
)
