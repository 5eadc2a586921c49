"""Behaviour under load: many threads at once, many calls in one process, and
a second interpreter in the same process."""

import gc
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def _relations():
    rows = [
        {"observation_id": "o1", "sample_id": "plot-001", "source_id": "nir", "group_id": "g1"},
        {"observation_id": "o2", "sample_id": "plot-001", "source_id": "soil", "group_id": "g1"},
        {"observation_id": "o3", "sample_id": "plot-002", "group_id": "g2"},
        {"observation_id": "o4", "sample_id": "plot-003", "augmented": True, "origin_id": "o3"},
    ]
    return json.dumps({"rows": rows})


def _folds():
    return json.dumps(
        {
            "id": "fs",
            "sample_ids": ["plot-001", "plot-002", "plot-003"],
            "folds": [
                {"fold_id": "f1", "train_sample_ids": ["plot-002", "plot-003"], "validation_sample_ids": ["plot-001"]},
                {"fold_id": "f2", "train_sample_ids": ["plot-001"], "validation_sample_ids": ["plot-002", "plot-003"]},
            ],
        }
    )


@pytest.fixture(scope="module")
def calls(nd):
    """(function, arguments) pairs over every exported function, valid and
    invalid documents alike."""
    schema = (EXAMPLES / "schema.json").read_text()
    spec = (EXAMPLES / "model_input.json").read_text()
    registry = (EXAMPLES / "registry.json").read_text()
    request = (EXAMPLES / "request.json").read_text()
    plan = nd.plan_model_input_json(schema, spec, registry, request)
    relations, folds = _relations(), _folds()
    envelope = nd.build_coordinator_data_plan_envelope_json(schema, plan)
    broken = ["", "{", "[1,]", '{"id":"a b"}', "null", '"\\ud800"', "[" * 1000]
    out = [
        (nd.version, ()),
        (nd.contract_manifest_json, ()),
        (nd.builtin_data_models_json, ()),
        (nd.builtin_representations_json, ()),
        (nd.builtin_adapter_registry_json, ()),
        (nd.tabular_numeric_model_input_spec_json, ()),
        (nd.validate_dataset_schema_json, (schema,)),
        (nd.dataset_schema_fingerprint_json, (schema,)),
        (nd.validate_model_input_spec_json, (spec,)),
        (nd.validate_adapter_registry_json, (registry,)),
        (nd.plan_model_input_json, (schema, spec, registry, request)),
        (nd.validate_data_plan_json, (plan,)),
        (nd.data_plan_fingerprint_json, (plan,)),
        (nd.validate_sample_relation_table_json, (relations,)),
        (nd.sample_relation_table_fingerprint_json, (relations,)),
        (nd.validate_fold_set_json, (folds,)),
        (nd.fold_set_fingerprint_json, (folds,)),
        (nd.validate_fold_set_against_sample_relations_json, (folds, relations)),
        (nd.build_coordinator_data_plan_envelope_json, (schema, plan, relations)),
        (nd.validate_coordinator_data_plan_envelope_json, (envelope,)),
    ]
    for fn, args in list(out):
        if args:
            for bad in broken:
                out.append((fn, (bad,) * len(args)))
            out.append((fn, (5,) * len(args)))
    return out


def outcome(fn, args):
    try:
        return ("ok", fn(*args))
    except Exception as e:  # the comparison is the point: class, text and descriptor
        return (type(e).__name__, str(e), getattr(e, "descriptor_json", None))


def test_every_exported_function_is_exercised(nd, calls):
    names = {fn.__name__ for fn, _ in calls}
    assert names == {n for n in nd.__all__ if not n.startswith("Nomvik")}


def test_valid_documents_pass(calls):
    # The fixture's first twenty calls are the valid ones.
    for fn, args in calls[:20]:
        assert outcome(fn, args)[0] == "ok", fn.__name__


def test_threads_get_the_single_threaded_results(calls):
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
