"""Behaviour under load: many threads at once, many calls in one process, and
a second interpreter in the same process."""

import gc
import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import pytest

from call_table import big_relations, every_call, large_calls, valid_calls


@pytest.fixture(scope="module")
def calls(nd):
    """(function, arguments) pairs over every exported function, valid and
    failing documents alike."""
    return every_call(nd)


def outcome(fn, args):
    try:
        return ("ok", fn(*args))
    except Exception as e:  # the comparison is the point: class, text and descriptor
        return (type(e).__name__, str(e), getattr(e, "descriptor_json", None))


def test_every_exported_function_is_exercised(nd, calls):
    names = {fn.__name__ for fn, _ in calls}
    assert names == {n for n in nd.__all__ if not n.startswith("Nomvik")}


def test_valid_documents_pass(nd):
    for fn, args in valid_calls(nd):
        assert outcome(fn, args)[0] == "ok", fn.__name__


@pytest.fixture(scope="module")
def call_sets(nd, calls):
    """Small documents, which the core reads while the calling thread keeps
    the interpreter lock, and large ones, read with the lock handed over."""
    return {"small": calls, "large": large_calls(nd)}


@pytest.mark.parametrize("size", ["small", "large"])
def test_threads_get_the_single_threaded_results(call_sets, size):
    calls = call_sets[size]
    expected = [outcome(fn, args) for fn, args in calls]
    results = [None] * 8
    barrier = threading.Barrier(8)

    def worker(k):
        barrier.wait()
        mine = []
        for _ in range(5):
            # Each thread walks the calls from a different start.
            order = calls[k:] + calls[:k]
            got = [outcome(fn, args) for fn, args in order]
            mine.append(got[len(calls) - k :] + got[: len(calls) - k])
        results[k] = mine

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for per_thread in results:
        for run in per_thread:
            assert run == expected


def test_other_threads_run_while_the_core_works(nd):
    # With a switch interval far longer than the test, the interpreter never
    # takes the lock from a running thread: the main thread runs again only
    # when the worker gives the lock up. It must get to run while the worker
    # is still inside the call, not only after the call returned.
    table = big_relations(40000)
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        seen = []
        for _ in range(5):  # the scheduler may wake the main thread late
            returned = threading.Event()

            def worker():
                nd.validate_sample_relation_table_json(table)
                returned.set()

            t = threading.Thread(target=worker)
            t.start()
            seen.append(returned.is_set())
            t.join()
            if not seen[-1]:
                break
    finally:
        sys.setswitchinterval(previous)
    assert seen[-1] is False, "the main thread never ran while the call was in the core"


def _rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


@pytest.mark.skipif(not pathlib.Path("/proc/self/status").exists(), reason="needs /proc")
def test_repeated_calls_hold_no_memory(calls):
    def run(rounds):
        for _ in range(rounds):
            for fn, args in calls:
                outcome(fn, args)

    run(20)  # warm up caches of the interpreter and the allocator
    gc.collect()
    blocks, objects, rss = sys.getallocatedblocks(), len(gc.get_objects()), _rss_kib()
    run(200)
    gc.collect()
    # A leak of one object or a few bytes per call would show as thousands
    # of blocks and megabytes here.
    assert sys.getallocatedblocks() - blocks < 500
    assert len(gc.get_objects()) - objects < 200
    # Under the address sanitizer freed blocks sit in its quarantine, so the
    # resident size grows whatever the extension does; the counts above
    # still hold there.
    if os.environ.get("NOMVIK_DATA_SANITIZED") != "1":
        assert _rss_kib() - rss < 4096


def test_a_second_interpreter_is_refused_cleanly():
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import _nomvik_data
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import _nomvik_data")
        except interpreters.RunFailedError as e:
            print("refused:", e)
        else:
            print("imported")
        interpreters.destroy(interp)
        print(_nomvik_data.version())
        """
    )
    if sys.version_info >= (3, 12):
        pytest.skip("the sub-interpreter module used here exists on 3.11")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("refused: <class 'ImportError'>: _nomvik_data can only be imported by one interpreter")
    assert lines[-1] == "0.2.13"


def test_reimport_in_the_same_interpreter_works():
    code = "import sys, importlib, _nomvik_data; del sys.modules['_nomvik_data']; " \
           "m = importlib.import_module('_nomvik_data'); print(m.version(), m.NomvikDataError is _nomvik_data.NomvikDataError)"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["0.2.13", "True"]
