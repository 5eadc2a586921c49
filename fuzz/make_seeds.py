"""Gathers the documents the tests use into fuzz/corpus/docs/<target>/.

The seeds are the documents the Python tests hand to the extension: the test
suite runs in this process with every exported function wrapped so that it
records its text arguments, and each recorded call becomes a seed of the
targets that read those documents (documents of one call joined by the byte
0x00 for the targets that take several). The examples/ documents are added
too. Seeds are named by their content, so a rerun adds only new ones.

    PYTHONPATH=<dir of _nomvik_data>:python python3 fuzz/make_seeds.py
"""

import hashlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
OUT = HERE / "corpus" / "docs"
# Seeds larger than this are left out: the fuzzer's inputs are capped far
# below it, and hostile-size documents belong to tests/test_hostile.py.
MAX_SEED = 64 * 1024

# function -> [(target, argument indexes joined with 0x00)]
ROUTES = {
    "validate_dataset_schema_json": [("fuzz_schema", (0,))],
    "dataset_schema_fingerprint_json": [("fuzz_schema", (0,))],
    "validate_model_input_spec_json": [("fuzz_model_input", (0,))],
    "validate_adapter_registry_json": [("fuzz_registry", (0,))],
    "validate_data_plan_json": [("fuzz_data_plan", (0,))],
    "data_plan_fingerprint_json": [("fuzz_data_plan", (0,))],
    "validate_sample_relation_table_json": [("fuzz_relations", (0,))],
    "sample_relation_table_fingerprint_json": [("fuzz_relations", (0,))],
    "validate_fold_set_json": [("fuzz_fold_set", (0,))],
    "fold_set_fingerprint_json": [("fuzz_fold_set", (0,))],
    "validate_coordinator_data_plan_envelope_json": [("fuzz_envelope", (0,))],
    "plan_model_input_json": [
        ("fuzz_planner", (0, 1, 2, 3)),
        ("fuzz_schema", (0,)),
        ("fuzz_model_input", (1,)),
        ("fuzz_registry", (2,)),
        ("fuzz_request", (3,)),
    ],
    "validate_fold_set_against_sample_relations_json": [
        ("fuzz_fold_relations", (0, 1)),
        ("fuzz_fold_set", (0,)),
        ("fuzz_relations", (1,)),
    ],
    "build_coordinator_data_plan_envelope_json": [
        ("fuzz_envelope_parts", (0, 1, 2)),
        ("fuzz_schema", (0,)),
        ("fuzz_data_plan", (1,)),
        ("fuzz_relations", (2,)),
    ],
}
# Outputs that are documents of another target.
OUTPUTS = {
    "plan_model_input_json": "fuzz_data_plan",
    "build_coordinator_data_plan_envelope_json": "fuzz_envelope",
    "builtin_adapter_registry_json": "fuzz_registry",
    "tabular_numeric_model_input_spec_json": "fuzz_model_input",
}

written = {}


def add(target, data):
    if len(data) > MAX_SEED:
        return
    d = OUT / target
    d.mkdir(parents=True, exist_ok=True)
    path = d / hashlib.sha1(data).hexdigest()
    if not path.exists():
        path.write_bytes(data)
    written[target] = written.get(target, 0) + 1


def encode(arg):
    if isinstance(arg, str):
        try:
            return arg.encode("utf-8")
        except UnicodeEncodeError:
            return None
    return None


def wrap(module, name, fn):
    def recorder(*args, **kwargs):
        try:
            result = fn(*args, **kwargs)
        except BaseException:
            result = None
            raise
        finally:
            texts = [encode(a) for a in args]
            for target, indexes in ROUTES.get(name, ()):
                if all(i < len(texts) and texts[i] is not None for i in indexes):
                    add(target, b"\0".join(texts[i] for i in indexes))
        if name in OUTPUTS and isinstance(result, str):
            add(OUTPUTS[name], result.encode("utf-8"))
        return result

    recorder.__name__ = name
    return recorder


class Recorder:
    """pytest plugin: wraps the module's functions before any test runs."""

    def pytest_configure(self, config):
        import _nomvik_data

        for name in list(getattr(_nomvik_data, "__all__", [])):
            fn = getattr(_nomvik_data, name)
            if callable(fn) and not isinstance(fn, type):
                setattr(_nomvik_data, name, wrap(_nomvik_data, name, fn))


def main():
    import pytest

    tests = ROOT / "tests"
    # Only the suites that hand documents to the extension; the meta suites
    # (C++ builds, sanitizers, hostile sizes, threads) add nothing here.
    skip = {"test_core_cpp.py", "test_sanitizers.py", "test_hostile.py", "test_reliability.py"}
    files = [str(p) for p in sorted(tests.glob("test_*.py")) if p.name not in skip]
    pytest.main(["-q", "-p", "no:cacheprovider", "-x", "--co"] if "--collect" in sys.argv else
                ["-q", "-p", "no:cacheprovider", *files], plugins=[Recorder()])
    ex = ROOT / "examples"
    import _nomvik_data as nd

    docs = {p: (ex / p).read_bytes() for p in ("schema.json", "model_input.json", "registry.json", "request.json")}
    add("fuzz_schema", docs["schema.json"])
    add("fuzz_model_input", docs["model_input.json"])
    add("fuzz_registry", docs["registry.json"])
    add("fuzz_request", docs["request.json"])
    add("fuzz_planner", b"\0".join(docs[p] for p in ("schema.json", "model_input.json", "registry.json", "request.json")))
    for target, count in sorted(written.items()):
        print(f"{target}: {len(list((OUT / target).iterdir()))} seeds ({count} recorded)")


if __name__ == "__main__":
    main()
