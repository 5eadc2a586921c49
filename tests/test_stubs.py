"""The type stubs against the module they describe, and under mypy --strict."""

import ast
import inspect
import pathlib
import re
import subprocess
import sys

import pytest

import nomvik_data

ROOT = pathlib.Path(__file__).resolve().parent.parent
TYPING = pathlib.Path(__file__).resolve().parent / "typing"

ATTRIBUTES = {
    "category": "str",
    "code": "str",
    "severity": "str",
    "remediation_hint": "str",
    "context": "dict[str, Any]",
    "context_json": "str",
    "descriptor_json": "str",
    "path": "str | None",
    "offset": "int | None",
}
RUNTIME_TYPES = {"str": str, "dict[str, Any]": dict, "str | None": (str, type(None)), "int | None": (int, type(None))}


def stub_paths():
    import _nomvik_data

    return {
        "binding": ROOT / "binding" / "_nomvik_data.pyi",
        "installed": pathlib.Path(_nomvik_data.__file__).with_name("_nomvik_data.pyi"),
        "installed-stubs": pathlib.Path(_nomvik_data.__file__).parent / "_nomvik_data-stubs" / "__init__.pyi",
    }


@pytest.fixture(scope="module", params=["binding", "installed", "installed-stubs"])
def stub(request):
    path = stub_paths()[request.param]
    assert path.is_file(), f"{path} is missing"
    return ast.parse(path.read_text(encoding="utf-8"))


def stub_all(tree):
    for node in tree.body:
        if isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            if any(isinstance(t, ast.Name) and t.id == "__all__" for t in targets):
                return ast.literal_eval(node.value)
    raise AssertionError("the stub declares no literal __all__")


def stub_functions(tree):
    return [node for node in tree.body if isinstance(node, ast.FunctionDef)]


def stub_classes(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def test_all_lists_the_module_names_in_order(nd, stub):
    assert stub_all(stub) == list(nd.__all__)


def test_functions_come_in_registration_order(nd, stub):
    assert [f.name for f in stub_functions(stub)] == list(nd.__all__[4:])


def test_function_signatures_match_the_text_signatures(nd, stub):
    for fn in stub_functions(stub):
        runtime = inspect.signature(getattr(nd, fn.name))
        args = fn.args
        assert not args.posonlyargs and not args.kwonlyargs and args.vararg is None and args.kwarg is None, fn.name
        assert [a.arg for a in args.args] == list(runtime.parameters), fn.name
        for param in runtime.parameters.values():
            assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD, fn.name
        # Defaults line up with the last parameters.
        stub_defaults = [ast.literal_eval(d) for d in args.defaults]
        runtime_defaults = [p.default for p in runtime.parameters.values() if p.default is not inspect.Parameter.empty]
        assert stub_defaults == runtime_defaults, fn.name
        with_default = len(args.args) - len(args.defaults)
        for n, a in enumerate(args.args):
            expected = "str" if n < with_default else "str | None"
            assert ast.unparse(a.annotation) == expected, (fn.name, a.arg)
        # Validators return nothing; every other function returns text.
        expected_return = "None" if fn.name.startswith("validate_") else "str"
        assert ast.unparse(fn.returns) == expected_return, fn.name


def test_every_function_says_what_it_returns_and_raises(stub):
    for fn in stub_functions(stub):
        doc = ast.get_docstring(fn)
        assert doc, f"{fn.name} has no docstring"
        if fn.args.args:
            # Whatever reads a document can fail on it: the docstring names
            # the classes and codes a caller would catch.
            assert re.search(r"Nomvik\w*Error", doc), fn.name
            assert re.search(r'"[a-z_]+_(error|validation|violation|mismatch)"', doc), fn.name


def test_package_modules_document_their_public_functions():
    # Read as source, so that a module whose optional dependencies are
    # missing here is still checked.
    package = pathlib.Path(nomvik_data.__file__).parent
    for path in sorted(package.glob("*.py")):
        tree = ast.parse(path.read_text(encoding="utf-8"))
        try:
            public = set(stub_all(tree))
        except AssertionError:
            continue  # no __all__: not an API module (the command line)
        for node in tree.body:
            if isinstance(node, ast.FunctionDef) and node.name in public:
                assert ast.get_docstring(node), f"{path.name}: {node.name} has no docstring"


def test_exception_classes_match_the_module(nd, stub):
    classes = stub_classes(stub)
    assert list(classes) == list(nd.__all__[:4])
    for name, node in classes.items():
        runtime_bases = [b.__name__ for b in getattr(nd, name).__bases__]
        assert [ast.unparse(b) for b in node.bases] == runtime_bases, name
    annotations = {
        node.target.id: ast.unparse(node.annotation)
        for node in classes["NomvikDataError"].body
        if isinstance(node, ast.AnnAssign)
    }
    assert annotations == ATTRIBUTES


@pytest.mark.parametrize(
    "call, args, cls",
    [
        ("validate_dataset_schema_json", ("",), "NomvikDataCompatibilityError"),
        ("validate_fold_set_json", ('{"id":" ","sample_ids":[],"folds":[]}',), "NomvikDataContractError"),
    ],
)
def test_raised_errors_carry_every_typed_attribute(nd, call, args, cls):
    with pytest.raises(getattr(nd, cls)) as info:
        getattr(nd, call)(*args)
    for name, annotation in ATTRIBUTES.items():
        assert isinstance(getattr(info.value, name), RUNTIME_TYPES[annotation]), name


def test_package_reexports_the_module_objects(nd):
    assert nomvik_data.__all__ == list(nd.__all__)
    for name in nd.__all__:
        assert getattr(nomvik_data, name) is getattr(nd, name), name
    assert nomvik_data.__version__ == nd.version()


# ---- mypy --strict on the installed package

_FINDING = re.compile(r"^(?P<path>.+?):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")
_EXPECT = re.compile(r"# expect: (?P<codes>[a-z, -]+)$")


def run_mypy(work, *targets):
    # Run outside the repository so that only the installed package is found.
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--show-error-codes", "--no-error-summary",
         "--hide-error-context", "--no-color-output", "--cache-dir", str(work / "cache"),
         "--python-executable", sys.executable, *targets],
        cwd=work, capture_output=True, text=True,
    )
    assert proc.returncode in (0, 1), proc.stderr + proc.stdout
    findings = {}
    for row in proc.stdout.splitlines():
        if ": note: " in row:
            continue
        match = _FINDING.match(row)
        assert match, f"unexpected mypy output: {row}"
        key = pathlib.Path(match["path"]).name
        findings.setdefault(key, set()).add((int(match["line"]), match["code"]))
    return findings


@pytest.fixture(scope="module")
def mypy_findings(tmp_path_factory):
    pytest.importorskip("mypy")
    work = tmp_path_factory.mktemp("mypy")
    findings = run_mypy(work, str(TYPING / "usage.py"), str(TYPING / "misuse.py"))
    # The package's own modules (the command line) are checked as installed.
    findings.update(run_mypy(work, "-p", "nomvik_data"))
    return findings


@pytest.mark.parametrize("name", ["usage.py", "cli.py", "__main__.py"])
def test_mypy_strict_accepts(mypy_findings, name):
    assert mypy_findings.get(name, set()) == set()


def test_mypy_strict_rejects_each_marked_misuse(mypy_findings):
    expected = set()
    lines = (TYPING / "misuse.py").read_text(encoding="utf-8").splitlines()
    for n, line in enumerate(lines, start=1):
        match = _EXPECT.search(line)
        if match:
            expected |= {(n, code.strip()) for code in match["codes"].split(",")}
    assert expected, "misuse.py marks no line"
    assert mypy_findings.get("misuse.py", set()) == expected
