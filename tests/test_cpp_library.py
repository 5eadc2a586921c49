"""The core as an installed library for C++ and C programs: configured, built
and installed into a temporary prefix, the example programs of examples/cpp
built against that prefix from outside the source tree, and the C library
compared call by call with the extension module."""

import ctypes
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from call_table import BROKEN, FOLDS, LEAKING_FOLDS, RELATIONS, valid_calls

# Configuring, building and installing the library a second time, and the
# example programs against it, is a large share of the quick suite's time;
# the complete run (CI) carries it.
pytestmark = pytest.mark.complete

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
HEADER = ROOT / "c_api" / "include" / "nomvik_data.h"


def _tool(name):
    exe = shutil.which(name)
    if exe is None:
        pytest.fail(f"{name} is needed to build and use the installed library")
    return exe


def _run(cmd, **kw):
    run = subprocess.run(cmd, capture_output=True, text=True, **kw)
    assert run.returncode == 0, f"{cmd}\n{run.stdout[-4000:]}{run.stderr[-4000:]}"
    return run


def _generator():
    return ["-G", "Ninja"] if shutil.which("ninja") else []


def _install(build, prefix, *defines):
    cmake = _tool("cmake")
    _run([cmake, "-S", str(ROOT), "-B", str(build), *_generator(), "-DNOMVIK_DATA_BUILD_PYTHON=OFF",
          "-DNOMVIK_DATA_BUILD_TESTS=OFF", *defines])
    _run([cmake, "--build", str(build), "-j", "2"])
    _run([cmake, "--install", str(build), "--prefix", str(prefix)])
    return prefix


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    # The build directory stays in the tree so that a second run is quick;
    # the prefix is new each time, so the install rules run whole.
    return _install(ROOT / "build" / "cpp-library", tmp_path_factory.mktemp("prefix"))


@pytest.fixture(scope="module")
def libdir(prefix):
    found = sorted(prefix.glob("lib*/libnomvik_data.so")) + sorted(prefix.glob("lib*/*/libnomvik_data.so"))
    assert len(found) == 1, found
    return found[0].parent


@pytest.fixture(scope="module")
def programs(prefix, libdir, tmp_path_factory):
    """The examples built with CMake's package config, and the C example built
    once more with nothing but the compiler and pkg-config."""
    cmake = _tool("cmake")
    out = tmp_path_factory.mktemp("examples")
    _run([cmake, "-S", str(EXAMPLES / "cpp"), "-B", str(out), *_generator(), f"-DCMAKE_PREFIX_PATH={prefix}"])
    _run([cmake, "--build", str(out)])
    flags = _run([_tool("pkg-config"), "--cflags", "--libs", "nomvik_data_c"],
                 env={**os.environ, "PKG_CONFIG_PATH": str(libdir / "pkgconfig")}).stdout.split()
    by_hand = out / "check_folds_pkgconfig"
    _run([_tool("cc"), "-std=c11", "-Wall", "-Wextra", "-Werror", str(EXAMPLES / "cpp" / "check_folds.c"),
          "-o", str(by_hand), *flags, f"-Wl,-rpath,{libdir}"])
    return {"c++": out / "check_folds", "c": out / "check_folds_c", "c via pkg-config": by_hand}


PROGRAMS = ["c++", "c", "c via pkg-config"]


def test_install_lays_out_headers_libraries_and_package_files(prefix, libdir, nd):
    assert (prefix / "include" / "nomvik_data.h").is_file()
    assert (prefix / "include" / "nomvik_data" / "api.hpp").is_file()
    assert (libdir / "libnomvik_data_core.a").is_file()
    config = libdir / "cmake" / "nomvik_data"
    assert (config / "nomvik_data-config.cmake").is_file()
    version_file = (config / "nomvik_data-config-version.cmake").read_text()
    assert f'set(PACKAGE_VERSION "{nd.version()}")' in version_file
    for pc in ("nomvik_data.pc", "nomvik_data_c.pc"):
        assert f"Version: {nd.version()}" in (libdir / "pkgconfig" / pc).read_text()
    # The installed version header carries the same version as the module.
    header = (prefix / "include" / "nomvik_data" / "version.hpp").read_text()
    assert f'kVersion = "{nd.version()}"' in header


PUBLIC_HEADERS = sorted(p.name for p in (ROOT / "core" / "include" / "nomvik_data").glob("*.hpp"))


def test_install_puts_only_the_public_headers_in_the_prefix(prefix):
    installed = sorted(p.name for p in (prefix / "include" / "nomvik_data").iterdir())
    assert installed == sorted(PUBLIC_HEADERS + ["version.hpp"])
    # The umbrella header names every other public header.
    umbrella = (prefix / "include" / "nomvik_data" / "nomvik_data.hpp").read_text()
    included = set(re.findall(r'#include "nomvik_data/([a-z_0-9]+\.hpp)"', umbrella))
    assert included == set(installed) - {"nomvik_data.hpp"}


@pytest.mark.parametrize("header", PUBLIC_HEADERS + ["version.hpp"])
def test_each_installed_header_compiles_alone(prefix, header, tmp_path):
    # Only the prefix is on the include path: a header that leans on one that
    # was not installed, or on one its includer happened to include first,
    # fails here.
    source = tmp_path / "one_header.cpp"
    source.write_text(f"#include <nomvik_data/{header}>\n#include <nomvik_data/{header}>\nint main() {{ return 0; }}\n")
    _run([_tool("c++"), "-std=c++20", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", f"-I{prefix / 'include'}",
          str(source)])


def _fingerprint_lines(nd, schema, relations, folds):
    return [
        f"nomvik_data {nd.version()}",
        "documents valid",
        "folds keep groups and origins apart",
        f"schema {nd.dataset_schema_fingerprint_json(schema)}",
        f"relations {nd.sample_relation_table_fingerprint_json(relations)}",
        f"folds {nd.fold_set_fingerprint_json(folds)}",
    ]


@pytest.mark.parametrize("program", PROGRAMS)
def test_examples_check_and_fingerprint_the_example_documents(programs, program, nd):
    paths = [EXAMPLES / name for name in ("schema.json", "relations.json", "folds.json")]
    run = subprocess.run([str(programs[program]), *map(str, paths)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    texts = [p.read_text() for p in paths]
    assert run.stdout.splitlines() == _fingerprint_lines(nd, *texts)


def _failure(nd, fn, *args):
    with pytest.raises(nd.NomvikDataError) as info:
        fn(*args)
    return info.value


SCHEMA = (EXAMPLES / "schema.json").read_text()
BAD_SCHEMA = json.dumps({**json.loads(SCHEMA), "dataset_id": ""})


# Each case: the three documents, and the call whose error the program must
# report (the first failing check of the programs' fixed order).
FAILURES = {
    "leaking folds": ((SCHEMA, RELATIONS, LEAKING_FOLDS),
                      lambda nd: (nd.validate_fold_set_against_sample_relations_json, LEAKING_FOLDS, RELATIONS)),
    "schema breaks a rule": ((BAD_SCHEMA, RELATIONS, FOLDS),
                             lambda nd: (nd.validate_dataset_schema_json, BAD_SCHEMA)),
    "unreadable relations": ((SCHEMA, '{"rows":[', FOLDS),
                             lambda nd: (nd.validate_sample_relation_table_json, '{"rows":[')),
}


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("case", FAILURES)
def test_examples_report_the_first_failure(programs, program, case, nd, tmp_path):
    docs, expected_call = FAILURES[case]
    paths = []
    for name, text in zip(("schema.json", "relations.json", "folds.json"), docs):
        (tmp_path / name).write_text(text)
        paths.append(str(tmp_path / name))
    run = subprocess.run([str(programs[program]), *paths], capture_output=True, text=True, timeout=60)
    err = _failure(nd, *expected_call(nd))
    assert run.returncode == 1
    if program == "c++":
        assert run.stderr == f"error: {err.code}: {err}\n"
    else:
        assert run.stderr == f"error: {err.code}: {err.descriptor_json}\n"


@pytest.mark.parametrize("program", PROGRAMS)
def test_examples_refuse_a_missing_file(programs, program, tmp_path):
    run = subprocess.run([str(programs[program]), str(tmp_path / "none.json"), "x", "y"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 2
    assert "cannot read" in run.stderr and run.stdout == ""


# ---------------------------------------------------------------------------
# The C library through ctypes


def _declared_functions():
    return sorted(set(re.findall(r"\b(nomvikdata_\w+)\(", HEADER.read_text())))


def test_the_c_library_exports_exactly_its_declared_functions(libdir):
    nm = _tool("nm")
    out = _run([nm, "-D", "--defined-only", str(libdir / "libnomvik_data.so")]).stdout
    exported = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert exported == _declared_functions()


@pytest.fixture(scope="module")
def clib(libdir):
    lib = ctypes.CDLL(str(libdir / "libnomvik_data.so"))
    lib.nomvikdata_result_text.restype = ctypes.c_void_p
    lib.nomvikdata_result_text.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]
    for name in ("nomvikdata_result_ok", "nomvikdata_result_free", "nomvikdata_result_error_code",
                 "nomvikdata_result_error_category"):
        getattr(lib, name).argtypes = [ctypes.c_void_p]
    lib.nomvikdata_result_error_code.restype = ctypes.c_char_p
    lib.nomvikdata_result_error_category.restype = ctypes.c_char_p
    lib.nomvikdata_version.restype = ctypes.c_char_p
    return lib


def _c_call(lib, name, *texts):
    """Calls one C function with (pointer, length) pairs (None for a null
    pointer with length 0, or a (None, n) pair) and returns (ok, text,
    category, code), freeing the result."""
    fn = getattr(lib, "nomvikdata_" + name)
    fn.restype = ctypes.c_void_p
    args = []
    keep = []
    for t in texts:
        if isinstance(t, tuple):
            args += [None, ctypes.c_size_t(t[1])]
            continue
        data = None if t is None else t.encode()
        keep.append(data)
        args += [data, ctypes.c_size_t(0 if data is None else len(data))]
    result = fn(*args)
    assert result is not None
    try:
        length = ctypes.c_size_t(99)
        ptr = lib.nomvikdata_result_text(result, ctypes.byref(length))
        text = ctypes.string_at(ptr, length.value).decode()
        assert ctypes.string_at(ptr + length.value, 1) == b"\0"
        return (bool(lib.nomvikdata_result_ok(result)), text,
                lib.nomvikdata_result_error_category(result).decode(), lib.nomvikdata_result_error_code(result).decode())
    finally:
        lib.nomvikdata_result_free(result)


def _python_outcome(fn, args, nd):
    try:
        out = fn(*args)
    except nd.NomvikDataError as e:
        return (False, e.descriptor_json, e.category, e.code)
    return (True, "" if out is None else out, "", "")


def _calls(nd):
    """Every operation on valid documents, then on each readable broken text
    in every position."""
    valid = [(fn, args) for fn, args in valid_calls(nd) if fn is not nd.version]
    broken = [b for b in BROKEN if isinstance(b, str) and b.isascii()]
    out = list(valid)
    for fn, args in valid:
        for bad in broken:
            for i in range(len(args)):
                out.append((fn, args[:i] + (bad,) + args[i + 1:]))
    return out


def test_every_c_function_answers_as_the_module_does(clib, nd):
    called = set()
    for fn, args in _calls(nd):
        name = fn.__name__
        c_args = args
        if name == "build_coordinator_data_plan_envelope_json" and len(args) == 2:
            c_args = args + (None,)
        called.add("nomvikdata_" + name)
        assert _c_call(clib, name, *c_args) == _python_outcome(fn, args, nd), (name, args)
    operations = {f for f in _declared_functions() if not f.startswith("nomvikdata_result_")} - {"nomvikdata_version"}
    assert called == operations
    assert clib.nomvikdata_version().decode() == nd.version()


def test_c_functions_refuse_a_null_text_with_a_length(clib):
    ok, text, category, code = _c_call(clib, "validate_fold_set_against_sample_relations_json", FOLDS, (None, 3))
    assert (ok, category, code) == (False, "data", "data_contract_validation")
    assert json.loads(text)["context"] == {
        "detail": "argument `sample_relations_json` is a null pointer with a non-zero length"}
    # Null with length 0 is the empty text: a reading error, as for "".
    ok, text, _, code = _c_call(clib, "validate_fold_set_json", None)
    assert (ok, code) == (False, "serialization_error")
    assert json.loads(text)["message"] == "serialization error: EOF while parsing a value at line 1 column 0"


def test_c_result_accessors_accept_null(clib):
    clib.nomvikdata_result_free(None)
    assert clib.nomvikdata_result_ok(None) == 0
    length = ctypes.c_size_t(7)
    assert ctypes.string_at(clib.nomvikdata_result_text(None, ctypes.byref(length))) == b""
    assert length.value == 0


def test_texts_with_embedded_nul_are_taken_by_length(clib, nd):
    # The length, not a NUL, ends the text: a NUL inside it is a reading
    # error at its place, as in the module.
    doc = FOLDS[:10] + "\0" + FOLDS[10:]
    assert _c_call(clib, "validate_fold_set_json", doc) == _python_outcome(nd.validate_fold_set_json, (doc,), nd)


# ---------------------------------------------------------------------------
# The C program under the address sanitizer (leaks included), library and
# program both instrumented.


@pytest.mark.complete
def test_c_program_runs_clean_under_address_sanitizer(tmp_path_factory, nd, request):
    if not request.config.getoption("--complete", default=False):
        pytest.skip("part of the complete run: pass --complete")
    cc = _tool("cc")
    flags = "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
    prefix = _install(ROOT / "build" / "cpp-library-asan", tmp_path_factory.mktemp("asan-prefix"),
                      "-DCMAKE_BUILD_TYPE=Sanitized", f"-DCMAKE_CXX_FLAGS_SANITIZED={flags}",
                      "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined")
    lib = next(prefix.glob("lib*/libnomvik_data.so"))
    program = tmp_path_factory.mktemp("asan") / "check_folds_c"
    _run([cc, "-std=c11", *flags.split(), str(EXAMPLES / "cpp" / "check_folds.c"), "-o", str(program),
          f"-I{prefix / 'include'}", f"-L{lib.parent}", "-lnomvik_data", f"-Wl,-rpath,{lib.parent}"])
    env = {**os.environ, "ASAN_OPTIONS": "detect_leaks=1:halt_on_error=1:abort_on_error=1",
           "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"}
    work = tmp_path_factory.mktemp("asan-docs")
    for case, (docs, _) in [("valid", ((SCHEMA, RELATIONS, FOLDS), None)), *FAILURES.items()]:
        paths = []
        for name, text in zip(("schema.json", "relations.json", "folds.json"), docs):
            (work / name).write_text(text)
            paths.append(str(work / name))
        run = subprocess.run([str(program), *paths], capture_output=True, text=True, env=env, timeout=300)
        assert run.returncode == (0 if case == "valid" else 1), (case, run.stderr[-6000:])
        assert "Sanitizer" not in run.stderr, (case, run.stderr[-6000:])
