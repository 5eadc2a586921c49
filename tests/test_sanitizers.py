"""The safety nets, run with --complete (as CI does): every fuzz target built with the
address and undefined-behaviour sanitizers and run for a short while, and the
Python test suite run against an extension built with the same sanitizers.

Both need tools beyond the normal build (clang with its fuzzer runtime, the
compiler's sanitizer runtimes). When those cannot be had these tests fail
rather than skip: a safety net that silently stops running hides the
regressions it exists to catch."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
FUZZ = ROOT / "fuzz"
ASAN_BUILD = ROOT / "build" / "sanitized"
# Seconds each fuzz target runs here; fuzz/run_all.sh with a larger figure is
# the long run done by hand.
FUZZ_SECONDS = int(os.environ.get("NOMVIK_DATA_FUZZ_SECONDS", "10"))
# Set in the environment of the suite that runs against the sanitized build,
# so that the few tests measuring the process's memory (which the sanitizer's
# quarantine inflates) know where they are, and so that this file does not
# start itself again.
SANITIZED = os.environ.get("NOMVIK_DATA_SANITIZED") == "1"

pytestmark = [
    pytest.mark.complete,
    pytest.mark.skipif(SANITIZED, reason="already inside the sanitized run"),
]


def _tail(text, n=6000):
    return text[-n:]


def test_every_fuzz_target_builds_and_survives_a_short_run():
    targets = sorted(p.stem for p in (FUZZ / "targets").glob("fuzz_*.cpp")) + ["fuzz_json"]
    run = subprocess.run(
        ["bash", str(FUZZ / "run_all.sh"), str(FUZZ_SECONDS)],
        capture_output=True, text=True, timeout=900,
    )
    report = run.stdout + run.stderr
    assert run.returncode == 0, _tail(report)
    # Every target ran and reported executions, not only the ones that built.
    for name in targets:
        line = next((l for l in run.stdout.splitlines() if l.startswith(name + " ")), None)
        assert line is not None, f"{name} did not run:\n" + _tail(report)
        assert "status 0 " in line and "executions ?" not in line, line


def _compiler():
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if cxx is None:
        pytest.fail("no C++ compiler for the sanitized build")
    return cxx


def _runtime(cxx, name):
    """The path of a sanitizer runtime library of the compiler, or a failure
    naming what is missing."""
    out = subprocess.run([cxx, f"-print-file-name={name}"], capture_output=True, text=True).stdout.strip()
    if not out or not os.path.isabs(out) or not os.path.exists(out):
        pytest.fail(f"{cxx} has no {name}; install the compiler's sanitizer runtime (e.g. Debian's libasan8)")
    return os.path.realpath(out)


@pytest.fixture(scope="module")
def sanitized_extension():
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.fail("cmake is needed for the sanitized build")
    cxx = _compiler()
    flags = "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    configure = subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(ASAN_BUILD), *generator,
         f"-DCMAKE_CXX_COMPILER={cxx}", "-DCMAKE_BUILD_TYPE=Sanitized",
         f"-DCMAKE_CXX_FLAGS_SANITIZED={flags}",
         "-DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined",
         "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined",
         "-DNOMVIK_DATA_BUILD_PYTHON=ON", "-DNOMVIK_DATA_BUILD_TESTS=OFF",
         f"-DPython_EXECUTABLE={sys.executable}"],
        capture_output=True, text=True,
    )
    assert configure.returncode == 0, _tail(configure.stdout + configure.stderr)
    build = subprocess.run([cmake, "--build", str(ASAN_BUILD), "-j", str(os.cpu_count() or 2)],
                           capture_output=True, text=True)
    assert build.returncode == 0, _tail(build.stdout + build.stderr)
    # Installed into a prefix of its own, so that the suite sees the same
    # layout (module and its stubs) as an installed package.
    site = ASAN_BUILD / "site"
    install = subprocess.run([cmake, "--install", str(ASAN_BUILD), "--prefix", str(site)],
                             capture_output=True, text=True)
    assert install.returncode == 0, _tail(install.stdout + install.stderr)
    # The package's Python files join its compiled modules (installed under
    # site/nomvik_data), so that `nomvik_data` is one package, as in a wheel:
    # with the source tree's copy on the path as well, Python would take that
    # one and miss the compiled modules beside the others.
    shutil.copytree(ROOT / "python" / "nomvik_data", site / "nomvik_data", dirs_exist_ok=True)
    modules = list(site.glob("_nomvik_data*.so"))
    assert len(modules) == 1, modules
    # The extension really carries the instrumentation.
    assert b"__asan_report" in modules[0].read_bytes() and b"__ubsan_handle" in modules[0].read_bytes()
    env = dict(os.environ)
    env.update(
        {
            # The interpreter is not instrumented, so the runtime must be
            # loaded before anything else; CPython leaks by design at exit,
            # so leak detection stays off (bench/leak_check.py covers leaks).
            "LD_PRELOAD": _runtime(cxx, "libasan.so"),
            "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1",
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
            # Every Python object through malloc, so that overruns of what the
            # extension creates are seen too.
            "PYTHONMALLOC": "malloc",
            "PYTHONPATH": os.pathsep.join([str(site), env.get("PYTHONPATH", "")]),
            "NOMVIK_DATA_SANITIZED": "1",
        }
    )
    return modules[0], env


def test_the_sanitized_extension_is_the_one_loaded(sanitized_extension):
    module, env = sanitized_extension
    run = subprocess.run(
        [sys.executable, "-c", "import _nomvik_data; print(_nomvik_data.__file__); print(_nomvik_data.version())"],
        capture_output=True, text=True, env=env, timeout=120,
    )
    assert run.returncode == 0, run.stderr
    path, version = run.stdout.split()
    assert pathlib.Path(path).resolve() == module.resolve()
    assert version


def test_the_python_suite_passes_under_the_sanitizers(sanitized_extension):
    _, env = sanitized_extension
    # Everything but the meta tests: this file, the C++ programs (built and
    # run on their own by test_core_cpp.py), the installed C++ library (its C
    # program runs under the sanitizers in that file's own test) and the
    # cluster tests (worker processes orchestrated from Python; the compiled
    # code they reach is what test_arrow.py runs here).
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--complete", str(ROOT / "tests"),
         "--ignore", str(ROOT / "tests" / "test_sanitizers.py"),
         "--ignore", str(ROOT / "tests" / "test_core_cpp.py"),
         "--ignore", str(ROOT / "tests" / "test_cpp_library.py"),
         "--ignore", str(ROOT / "tests" / "test_dask.py")],
        capture_output=True, text=True, env=env, cwd=str(ROOT), timeout=1800,
    )
    report = run.stdout + run.stderr
    assert run.returncode == 0, _tail(report, 12000)
    assert "AddressSanitizer" not in report and "runtime error:" not in report, _tail(report, 12000)
    assert " passed" in run.stdout.splitlines()[-1], run.stdout[-2000:]
