"""Builds the core's C++ test programs and runs each one."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "core-tests"
PROGRAMS = sorted(p.stem for p in (ROOT / "core" / "tests").glob("test_*.cpp"))


def _cmake():
    exe = shutil.which("cmake")
    if exe is None:
        pytest.fail("cmake is needed to build the C++ tests")
    return exe


@pytest.fixture(scope="session")
def built_tests():
    cmake = _cmake()
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(BUILD), *generator,
         "-DNOMVIK_DATA_BUILD_PYTHON=OFF", "-DNOMVIK_DATA_BUILD_TESTS=ON",
         f"-DPython_EXECUTABLE={sys.executable}"],
        check=True, capture_output=True, text=True,
    )
    jobs = str(os.cpu_count() or 2)
    build = subprocess.run([cmake, "--build", str(BUILD), "-j", jobs], capture_output=True, text=True)
    if build.returncode != 0:
        pytest.fail("C++ test build failed:\n" + build.stdout[-4000:] + build.stderr[-4000:])
    return BUILD / "core" / "tests"


@pytest.mark.parametrize("program", PROGRAMS)
def test_cpp_program(built_tests, program):
    run = subprocess.run([str(built_tests / program)], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-8000:]
