"""Builds the extension module lkm._core with the project's CMake build, so
that pip installs the engine the programs are built from.

LKM_BUILD_JOBS sets the parallel build jobs (default 2)."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(local_kernel_machines VERSION (\S+)", text).group(1)


class cmake_build_ext(build_ext):
    """Configures and builds the module target with CMake, for the
    interpreter that runs pip, and puts it where setuptools packs it."""

    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            [
                "cmake", "-S", str(ROOT), "-B", str(build_dir),
                "-DCMAKE_BUILD_TYPE=Release",
                "-DLKM_BUILD_TESTS=OFF",
                "-DLKM_BUILD_BENCH=OFF",
                f"-DLKM_PYTHON={sys.executable}",
            ],
            check=True,
        )
        jobs = os.environ.get("LKM_BUILD_JOBS", "2")
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_core", "-j", jobs], check=True)
        built = list((build_dir / "python" / "lkm").glob("_core*.so"))
        if len(built) != 1:
            raise RuntimeError(f"the CMake build made no single lkm._core module: {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=project_version(),
    ext_modules=[Extension("lkm._core", sources=[])],
    cmdclass={"build_ext": cmake_build_ext},
)
