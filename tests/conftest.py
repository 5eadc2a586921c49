import json
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CONFORMANCE = ROOT / "tests" / "data" / "conformance"


# The default run is the quick functional suite, short enough to run after
# every change. Tests marked `complete` (the sanitizer build and its run of
# the suite, the fuzz step, the heaviest hostile inputs) run only with
# --complete, which the CI script passes.
def pytest_addoption(parser):
    parser.addoption(
        "--complete", action="store_true", default=False,
        help="also run the tests marked `complete`: sanitizers, fuzz step, heaviest hostile inputs",
    )


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "complete: slow safety net, run only with --complete (sanitizers, fuzzing, heaviest hostile inputs)"
    )


def pytest_collection_modifyitems(config, items):
    if config.getoption("--complete"):
        return
    skip = pytest.mark.skip(reason="part of the complete run: pass --complete")
    for item in items:
        if item.get_closest_marker("complete") is not None:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def nd():
    import _nomvik_data

    return _nomvik_data


def read_jsonl(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]
