"""The command line, run as a subprocess on the examples and on broken files."""

import io
import json
import pathlib
import shutil
import subprocess
import sys

import pytest

from nomvik_data import cli, plan_view

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
PLAN_DOCS = ("schema.json", "model_input.json", "registry.json", "request.json")


def run(*args, stdin=b"", cwd=EXAMPLES):
    proc = subprocess.run(
        [sys.executable, "-m", "nomvik_data", *map(str, args)],
        input=stdin, capture_output=True, cwd=cwd,
    )
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


def text(name):
    return (EXAMPLES / name).read_text(encoding="utf-8")


@pytest.fixture(scope="module")
def plan_text(nd):
    return nd.plan_model_input_json(*map(text, PLAN_DOCS))


@pytest.fixture
def plan_file(tmp_path, plan_text):
    path = tmp_path / "plan.json"
    path.write_text(plan_text, encoding="utf-8")
    return path


def write(tmp_path, name, content):
    path = tmp_path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    return path


# ---- success on the examples: stdout is the library's own result

@pytest.mark.parametrize(
    "args, expected",
    [
        (("fingerprint", "schema", "schema.json"), lambda nd: nd.dataset_schema_fingerprint_json(text("schema.json"))),
        (("fingerprint", "relations", "relations.json"),
         lambda nd: nd.sample_relation_table_fingerprint_json(text("relations.json"))),
        (("fingerprint", "folds", "folds.json"), lambda nd: nd.fold_set_fingerprint_json(text("folds.json"))),
        (("plan", *PLAN_DOCS), lambda nd: nd.plan_model_input_json(*map(text, PLAN_DOCS))),
        (("plan", "--tabular-spec", "schema.json", "registry.json", "request.json"),
         lambda nd: nd.plan_model_input_json(text("schema.json"), nd.tabular_numeric_model_input_spec_json(),
                                             text("registry.json"), text("request.json"))),
        (("plan", "--builtin-registry", "schema.json", "model_input.json", "request.json"),
         lambda nd: nd.plan_model_input_json(text("schema.json"), text("model_input.json"),
                                             nd.builtin_adapter_registry_json(), text("request.json"))),
        (("plan", "schema.json", "request.json", "--tabular-spec", "--builtin-registry"),
         lambda nd: nd.plan_model_input_json(text("schema.json"), nd.tabular_numeric_model_input_spec_json(),
                                             nd.builtin_adapter_registry_json(), text("request.json"))),
        (("catalog", "models"), lambda nd: nd.builtin_data_models_json()),
        (("catalog", "representations"), lambda nd: nd.builtin_representations_json()),
        (("catalog", "adapters"), lambda nd: nd.builtin_adapter_registry_json()),
        (("catalog", "tabular-spec"), lambda nd: nd.tabular_numeric_model_input_spec_json()),
        (("manifest",), lambda nd: nd.contract_manifest_json()),
        (("check-folds", "folds.json", "relations.json"), lambda nd: "ok: folds.json against relations.json"),
        (("--version",), lambda nd: nd.version()),
    ],
)
def test_prints_the_library_result(nd, args, expected):
    assert run(*args) == (0, expected(nd) + "\n", "")


@pytest.mark.parametrize("with_relations", [False, True])
def test_envelope_build_then_validate(nd, tmp_path, plan_file, plan_text, with_relations):
    extra = ["relations.json"] if with_relations else []
    code, out, err = run("envelope", "build", "schema.json", plan_file, *extra)
    relations = text("relations.json") if with_relations else None
    assert (code, err) == (0, "")
    assert out == nd.build_coordinator_data_plan_envelope_json(text("schema.json"), plan_text, relations) + "\n"
    envelope = write(tmp_path, "envelope.json", out)
    assert run("envelope", "validate", envelope) == (0, f"ok: {envelope}\n", "")


@pytest.mark.parametrize(
    "kind, name",
    [
        ("schema", "schema.json"),
        ("model-input", "model_input.json"),
        ("registry", "registry.json"),
        ("relations", "relations.json"),
        ("folds", "folds.json"),
    ],
)
def test_validate_each_example(kind, name):
    assert run("validate", kind, name) == (0, f"ok: {name}\n", "")


def test_validate_reads_standard_input():
    assert run("validate", "folds", "-", stdin=(EXAMPLES / "folds.json").read_bytes()) == (0, "ok: <stdin>\n", "")


def test_console_script_is_installed():
    script = shutil.which("nomvik-data", path=str(pathlib.Path(sys.executable).parent))
    if script is None:
        pytest.skip("the console script is not next to this interpreter")
    proc = subprocess.run([script, "validate", "schema", "schema.json"], capture_output=True, text=True, cwd=EXAMPLES)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "ok: schema.json\n", "")


@pytest.mark.parametrize(
    "args",
    [("plan", "--pretty", *PLAN_DOCS), ("catalog", "models", "--pretty"), ("manifest", "--pretty")],
)
def test_pretty_only_adds_white_space(args):
    code, compact, _ = run(*[a for a in args if a != "--pretty"])
    code, pretty, err = run(*args)
    assert (code, err) == (0, "")
    assert pretty != compact and "\n  " in pretty
    assert json.loads(pretty) == json.loads(compact)
    assert pretty_to_compact(pretty) == compact


def pretty_to_compact(text):
    """Drop the white space outside strings."""
    out, in_string, escaped = [], False, False
    for c in text:
        if in_string:
            out.append(c)
            in_string = escaped or c != '"'
            escaped = not escaped and c == "\\"
        elif c == '"':
            out.append(c)
            in_string = True
        elif c not in " \n":
            out.append(c)
    return "".join(out) + "\n"


@pytest.mark.parametrize(
    "compact, pretty",
    [
        ("{}", "{}"),
        ("[]", "[]"),
        ('{"a":[],"b":{}}', '{\n  "a": [],\n  "b": {}\n}'),
        ('[1,0.00001,1e+16,-0.0,null]', "[\n  1,\n  0.00001,\n  1e+16,\n  -0.0,\n  null\n]"),
        ('{"k{,:}":"v]\\",[x"}', '{\n  "k{,:}": "v]\\",[x"\n}'),
        ('["\\\\","a"]', '[\n  "\\\\",\n  "a"\n]'),
        ('{"a":{"b":[true]}}', '{\n  "a": {\n    "b": [\n      true\n    ]\n  }\n}'),
    ],
)
def test_indent_json_keeps_strings_and_numbers(compact, pretty):
    assert cli.indent_json(compact) == pretty


# ---- failures: one clear line, the offending line with a caret, the exit status

SCHEMA_SYNTAX = '{\n  "dataset_id": "x"\n  "sample_ids": []\n}\n'
FOLDS_DUPLICATE = '{"id": "f", "sample_ids": ["a", "b", "a"], "folds": []}'
FOLDS_BAD_ID = '{"id": "f",\n "sample_ids": ["a", "b c"], "folds": []}'


@pytest.mark.parametrize(
    "args, files, status, stderr",
    [
        pytest.param(
            ("validate", "schema", "bad.json"), {"bad.json": SCHEMA_SYNTAX}, 2,
            "bad.json: $.dataset_id: error[serialization_error]: serialization error: expected `,` or `}` at line 3 column 3\n"
            '3 |   "sample_ids": []\n'
            "  |   ^\n",
            id="syntax-is-unreadable",
        ),
        pytest.param(
            ("validate", "folds", "bad.json"), {"bad.json": FOLDS_BAD_ID}, 1,
            "bad.json: $.sample_ids[1]: error[serialization_error]: serialization error: invalid identifier `b c`: "
            "identifier contains unsupported characters at line 2 column 27\n"
            '2 |  "sample_ids": ["a", "b c"], "folds": []}\n'
            "  |                           ^\n",
            id="shape-is-a-contract-failure",
        ),
        pytest.param(
            ("validate", "folds", "bad.json"), {"bad.json": FOLDS_DUPLICATE}, 1,
            "bad.json: $.folds: error[data_contract_validation]: data contract validation failed: fold set contains no folds\n",
            id="rule",
        ),
        pytest.param(
            ("fingerprint", "folds", "bad.json"), {"bad.json": '{"id": "f", "sample_ids": ["a"], "folds": ['
                                                   '{"fold_id": "f1", "train_sample_ids": [], '
                                                   '"validation_sample_ids": ["a", "a"]}]}'}, 1,
            "bad.json: $.folds[0].validation_sample_ids[1]: error[data_contract_validation]: data contract validation "
            "failed: fold `f1` validation_sample_ids contains duplicate sample `a`\n",
            id="fingerprint-refuses-invalid",
        ),
        pytest.param(
            ("validate", "schema", "missing.json"), {}, 2,
            "error[unreadable_input]: cannot read missing.json: No such file or directory\n",
            id="missing-file",
        ),
        pytest.param(
            ("validate", "schema", "latin1.json"), {"latin1.json": b'{"dataset_id": "caf\xe9"}'}, 2,
            "error[unreadable_input]: cannot read latin1.json: not UTF-8 text (byte 19 is 0xe9)\n",
            id="not-utf8",
        ),
        pytest.param(
            ("fingerprint", "schema", "."), {}, 2,
            "error[unreadable_input]: cannot read .: Is a directory\n",
            id="directory-where-a-file-is-needed",
        ),
        pytest.param(
            ("validate", "schema", "empty"), {"empty/notes.txt": "x"}, 2,
            "error[unreadable_input]: no *.json documents found in empty\n",
            id="directory-without-documents",
        ),
    ],
)
def test_failures(tmp_path, args, files, status, stderr):
    for name, content in files.items():
        write(tmp_path, name, content)
    code, _, err = run(*args, cwd=tmp_path)
    assert (code, err) == (status, stderr)


@pytest.mark.parametrize(
    "content, status",
    [
        pytest.param('{"dataset_id": 1e400}', 2, id="number-out-of-range"),
        pytest.param('{"dataset_id": NaN}', 2, id="nan-is-not-json"),
        pytest.param('{"dataset_id": "\\ud800"}', 2, id="lone-surrogate-escape"),
        pytest.param("[" * 128 + "]" * 128, 2, id="nested-past-the-limit"),
        pytest.param('{"a": 1} x', 2, id="trailing-characters"),
        pytest.param("[" * 127 + "]" * 127, 1, id="nested-to-the-limit-is-json-of-the-wrong-shape"),
        pytest.param('{"dataset_id": "\\ud83d\\ude00"}', 1, id="surrogate-pair-is-json"),
        pytest.param('{"dataset_id": 10000000000000000000000}', 1, id="huge-integer-is-json"),
        # A message that reads like a syntax fault does not make one.
        pytest.param('{"dataset_id": "x", "sample_ids": ["expected value"]}', 1, id="identifier-text-is-no-syntax"),
    ],
)
def test_exit_status_judges_the_document(tmp_path, content, status):
    write(tmp_path, "doc.json", content)
    code, _, err = run("validate", "schema", "doc.json", cwd=tmp_path)
    assert code == status, err
    assert " error[serialization_error]: " in err.splitlines()[0]


ONE_LINE_ROWS = 3000


def one_line_relations(bad_row, member, value):
    rows = [{"observation_id": f"obs-{k}", "sample_id": f"plot-{k}", "group_id": "south"}
            for k in range(ONE_LINE_ROWS)]
    rows[bad_row][member] = value
    return json.dumps({"rows": rows}, separators=(",", ":"))


@pytest.mark.parametrize(
    "member, value, path, points_at",
    [
        ("sample_id", "plot 7", "$.rows[2500].sample_id", '"'),
        # Found on the `[`, placed as the message places it: on the byte before.
        ("augmented", [1], "$.rows[2500].augmented", ":"),
        ("group_id", 5, "$.rows[2500].group_id", "5"),
    ],
)
def test_one_line_document_caret_points_at_the_byte(nd, tmp_path, member, value, path, points_at):
    content = one_line_relations(2500, member, value)
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        nd.validate_sample_relation_table_json(content)
    assert (info.value.path, content.encode()[info.value.offset:info.value.offset + 1].decode()) == (path, points_at)
    write(tmp_path, "relations.json", content)
    code, _, err = run("validate", "relations", "relations.json", cwd=tmp_path)
    line, window, caret = err.splitlines()
    assert code == 1
    assert line == f"relations.json: {path}: error[serialization_error]: {info.value}"
    assert window.startswith("1 | ...") and window.endswith("...") and len(window) == len("1 | ") + 86
    # The caret sits under the very byte the offset names, inside the window.
    assert window[caret.index("^")] == points_at
    assert window[caret.index("^") - 8:caret.index("^") + 8] in content


def test_rule_failure_on_a_one_line_document_names_the_row(tmp_path):
    content = one_line_relations(2999, "group_id", "north")
    content = content.replace('"sample_id":"plot-2999"', '"sample_id":"plot-12"')
    write(tmp_path, "relations.json", content)
    code, _, err = run("validate", "relations", "relations.json", cwd=tmp_path)
    assert (code, err) == (1, "relations.json: $.rows[2999].group_id: error[data_contract_validation]: data contract "
                              "validation failed: sample `plot-12` appears with conflicting groups `south` and "
                              "`north`\n")


def test_validate_reports_failed_documents_on_stdout(tmp_path):
    write(tmp_path, "bad.json", FOLDS_DUPLICATE)
    assert run("validate", "folds", "bad.json", cwd=tmp_path)[1] == "failed: bad.json\n"


@pytest.mark.parametrize(
    "replace, broken, validator",
    [
        ("schema.json", '{"dataset_id": 1}', "validate_dataset_schema_json"),
        ("model_input.json", '{"ports": [{"name": "x"}]}', "validate_model_input_spec_json"),
        ("registry.json", '{"adapters": 5}', "validate_adapter_registry_json"),
        ("request.json", '{"id": "x"', None),
    ],
)
def test_plan_names_the_document_at_fault(nd, tmp_path, replace, broken, validator):
    for name in PLAN_DOCS:
        shutil.copy(EXAMPLES / name, tmp_path / name)
    write(tmp_path, replace, broken)
    if validator is None:
        # The request has no check of its own: its reading error comes from planning.
        expected = "serialization error: EOF while parsing an object at line 1 column 10"
    else:
        with pytest.raises(nd.NomvikDataCompatibilityError) as info:
            getattr(nd, validator)(broken)
        expected = str(info.value)
    code, out, err = run("plan", *PLAN_DOCS, cwd=tmp_path)
    assert (code, out) == (2 if validator is None else 1, "")
    assert err.splitlines()[0].startswith(f"{replace}: $")
    assert err.splitlines()[0].endswith(f": error[serialization_error]: {expected}")
    assert err.splitlines()[1] == "1 | " + broken


def test_plan_usage_errors():
    for args in (
        ("plan", "--tabular-spec", *PLAN_DOCS),
        ("plan", "schema.json", "request.json"),
        ("plan", "--builtin-registry", "--tabular-spec", "schema.json", "registry.json", "request.json"),
    ):
        code, out, err = run(*args)
        assert (code, out) == (2, ""), args
        assert "plan takes SCHEMA, SPEC (or --tabular-spec), REGISTRY (or --builtin-registry) and REQUEST" in err


@pytest.mark.parametrize("fmt", ["table", "dot", "mermaid"])
@pytest.mark.parametrize(
    "args, registry",
    [
        pytest.param(PLAN_DOCS, lambda nd: text("registry.json"), id="files"),
        pytest.param(("--builtin-registry", "--tabular-spec", "schema.json", "request.json"),
                     lambda nd: nd.builtin_adapter_registry_json(), id="builtins"),
    ],
)
def test_plan_formats_draw_the_plan(nd, plan_text, fmt, args, registry):
    drawn = getattr(plan_view, f"plan_{fmt}")(plan_text, registry(nd))
    assert run("plan", "--format", fmt, *args) == (0, drawn + "\n", "")


def test_plan_format_json_is_the_default(plan_text):
    assert run("plan", "--format", "json", *PLAN_DOCS) == run("plan", *PLAN_DOCS) == (0, plan_text + "\n", "")
    code, out, err = run("plan", "--format", "svg", *PLAN_DOCS)
    assert (code, out) == (2, "") and "invalid choice: 'svg'" in err


@pytest.mark.parametrize(
    "args",
    [(), ("validate",), ("validate", "request", "x.json"), ("fingerprint", "model-input", "x.json"),
     ("catalog", "everything"), ("envelope",), ("manifest", "--json"), ("check-folds", "folds.json")],
)
def test_usage_errors_exit_2(args):
    code, out, err = run(*args)
    assert (code, out) == (2, "")
    assert err.startswith("usage: nomvik-data")


def test_standard_input_is_read_once():
    code, out, err = run("check-folds", "-", "-", stdin=(EXAMPLES / "folds.json").read_bytes())
    assert (code, out) == (2, "")
    assert err == "error[unreadable_input]: standard input (-) can be read only once per command\n"


# ---- fold checks and envelopes that break their contracts

def leaking_relations():
    """plot-005 gets an augmented scan derived from a plot-001 scan: the
    augmentation origin is then on both sides of each fold."""
    table = json.loads(text("relations.json"))
    table["rows"].append({"observation_id": "plot-005.nir.copy", "sample_id": "plot-005", "source_id": "nir",
                          "origin_id": "plot-001.nir.r1", "augmented": True})
    return json.dumps(table)


@pytest.mark.parametrize(
    "relations, stderr",
    [
        pytest.param(
            leaking_relations(),
            "folds.json: $.folds[0].validation_sample_ids[0]: error[relation_boundary_violation]: relation boundary "
            "violation (origin): fold `hold-out-north` leaks augmentation origin `plot-001.nir.r1` across "
            "train/validation\n",
            id="origin-leak",
        ),
        pytest.param(
            text("relations.json").replace('"sample_id": "plot-006", "source_id": "soil", "group_id": "south"',
                                           '"sample_id": "plot-006", "source_id": "soil", "group_id": "north"'),
            "relations.json: $.rows[ROW].group_id: error[data_contract_validation]: data contract validation failed: "
            "sample `plot-006` appears with conflicting groups `south` and `north`\n",
            id="relations-invalid-on-their-own",
        ),
    ],
)
def test_check_folds_failures(tmp_path, relations, stderr):
    assert relations != text("relations.json")
    shutil.copy(EXAMPLES / "folds.json", tmp_path / "folds.json")
    write(tmp_path, "relations.json", relations)
    # The later of the conflicting rows is the one named.
    rows = json.loads(relations)["rows"]
    row = max(k for k, r in enumerate(rows) if r["sample_id"] == "plot-006" and r.get("group_id"))
    assert run("check-folds", "folds.json", "relations.json", cwd=tmp_path) == (
        1, "", stderr.replace("ROW", str(row)))


def test_envelope_with_a_tampered_plan_fingerprint(nd, tmp_path, plan_text):
    envelope = json.loads(nd.build_coordinator_data_plan_envelope_json(text("schema.json"), plan_text))
    real = envelope["plan_fingerprint"]
    envelope["plan_fingerprint"] = ("0" if real[0] != "0" else "1") + real[1:]
    path = write(tmp_path, "envelope.json", json.dumps(envelope))
    code, out, err = run("envelope", "validate", path)
    assert (code, out) == (1, f"failed: {path}\n")
    assert err == (f"{path}: $.plan_fingerprint: error[fingerprint_mismatch]: plan fingerprint mismatch: "
                   f"expected {envelope['plan_fingerprint']}, actual {real}\n")


def test_envelope_build_rejects_relations_outside_the_schema(tmp_path, plan_file):
    table = {"rows": [{"observation_id": "o1", "sample_id": "plot-999"}]}
    relations = write(tmp_path, "relations.json", json.dumps(table))
    code, out, err = run("envelope", "build", "schema.json", plan_file, relations)
    assert (code, out) == (1, "")
    assert err == ("$.rows[0].sample_id: error[data_contract_validation]: data contract validation failed: "
                   "relation references undeclared sample `plot-999`\n")


# ---- many documents at once, and --json

def test_validate_many_exits_with_the_worst_status(tmp_path):
    shutil.copy(EXAMPLES / "folds.json", tmp_path / "good.json")
    write(tmp_path, "sub/rule.json", FOLDS_DUPLICATE)
    write(tmp_path, "sub/deeper/syntax.json", "{")
    write(tmp_path, "sub/readme.txt", "not a document")
    code, out, err = run("validate", "folds", ".", cwd=tmp_path)
    assert code == 2
    assert out == ("ok: ./good.json\n"
                   "failed: ./sub/deeper/syntax.json\n"
                   "failed: ./sub/rule.json\n")
    assert len(err.splitlines()) == 4  # the syntax error and its excerpt, then the rule
    assert err.splitlines()[0].startswith("./sub/deeper/syntax.json: $: error[serialization_error]: ")
    assert err.splitlines()[-1].startswith("./sub/rule.json: $.folds: error[data_contract_validation]: ")
    # Without the unreadable one the worst is a contract failure.
    (tmp_path / "sub/deeper/syntax.json").unlink()
    assert run("validate", "folds", "good.json", "sub", cwd=tmp_path)[:2] == (
        1, "ok: good.json\nfailed: sub/rule.json\n")


@pytest.fixture
def mixed_folder(tmp_path):
    """Documents of every outcome, more of them than threads: good ones, rule
    failures, a syntax error, text that is not UTF-8, one in a subfolder.
    Half of them are padded past the size from which the library validates
    without holding the interpreter lock, so threads overlap in the core."""
    for k in range(6):
        pad = " " * 20000 * (k % 2)
        write(tmp_path, f"good{k}.json", text("folds.json") + pad)
        write(tmp_path, f"rule{k}.json", FOLDS_DUPLICATE + pad)
    write(tmp_path, "syntax.json", "{")
    write(tmp_path, "latin1.json", b'{"id":"\xe9"}')
    (tmp_path / "sub").mkdir()
    shutil.copy(EXAMPLES / "folds.json", tmp_path / "sub" / "good.json")
    return tmp_path


@pytest.mark.parametrize("jobs", ["2", "3", "8"])
def test_jobs_report_as_one_thread_does(mixed_folder, jobs):
    # Standard input twice: read at its first place, refused at the second.
    folds = (EXAMPLES / "folds.json").read_bytes()
    serial = run("validate", "folds", "-", ".", "-", cwd=mixed_folder, stdin=folds)
    assert serial[0] == 2 and serial[1].count("failed: ") == 9
    assert serial[1].startswith("ok: <stdin>\n") and serial[1].endswith("failed: <stdin>\n")
    assert run("validate", "--jobs", jobs, "folds", "-", ".", "-", cwd=mixed_folder, stdin=folds) == serial
    assert run("envelope", "validate", "-j", jobs, ".", cwd=mixed_folder)[1] == \
        run("envelope", "validate", ".", cwd=mixed_folder)[1]


@pytest.mark.parametrize("jobs", ["0", "-1", "two", "", "257", "1e3"])
def test_jobs_must_be_a_sensible_number(jobs):
    code, out, err = run("validate", "--jobs", jobs, "folds", "folds.json")
    assert (code, out) == (2, "")
    assert f"argument -j/--jobs: expected a number of threads from 1 to 256, got {jobs!r}" in err


class FakeTerminal(io.StringIO):
    def __init__(self, tty):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


def screen(text):
    """What a terminal shows after `text`: a carriage return goes back to
    the start of the line, later characters overwrite earlier ones."""
    lines, line, col = [], [], 0
    for c in text:
        if c == "\n":
            lines.append("".join(line).rstrip())
            line, col = [], 0
        elif c == "\r":
            col = 0
        else:
            line[col:col + 1] = [c]
            col += 1
    return lines + ["".join(line).rstrip()]


@pytest.mark.parametrize("tty", [True, False])
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_progress_line_only_on_a_terminal(mixed_folder, monkeypatch, capsys, tty, jobs):
    monkeypatch.setattr(cli.Progress, "DELAY", 0.0)
    monkeypatch.setattr(cli.Progress, "REDRAW", 0.0)
    monkeypatch.chdir(mixed_folder)
    stderr = FakeTerminal(tty)
    monkeypatch.setattr(sys, "stderr", stderr)
    assert cli.main(["validate", "-j", jobs, "folds", "."]) == 2
    written = stderr.getvalue()
    reports = run("validate", "folds", ".", cwd=mixed_folder)[2]
    if not tty:
        assert written == reports
        return
    # Drawn after every file, the last time with every file done, and gone
    # from the screen at the end: only the reports are left.
    drawn = [part.strip() for part in written.split("\r") if "files/s" in part]
    assert drawn[-1].startswith("15/15 files, 8 failed, ")
    assert [int(d.split("/")[0]) for d in drawn] == list(range(1, 16))
    assert screen(written) == screen(reports)
    assert capsys.readouterr().out.count("\n") == 15


@pytest.mark.parametrize(
    "events, expected",
    [
        pytest.param([(0.2, 0, 10)], [], id="not-before-the-delay"),
        pytest.param([(0.2, 0, 10), (2.0, 1, 2_999_990)], ["\r2/9 files, 1 failed, 1.0 files/s, 1.5 MB/s"],
                     id="after-the-delay"),
        pytest.param([(1.0, 0, 0), (1.05, 0, 0), (1.2, 0, 0)],
                     ["\r1/9 files, 0 failed, 1.0 files/s, 0.0 MB/s", "\r3/9 files, 0 failed, 2.5 files/s, 0.0 MB/s"],
                     id="redraws-at-most-every-tenth-of-a-second"),
        pytest.param([(1.0, 0, 123_000_000), (2.0, 0, 0)],
                     ["\r1/9 files, 0 failed, 1.0 files/s, 123.0 MB/s", "\r2/9 files, 0 failed, 1.0 files/s, 61.5 MB/s "],
                     id="a-shorter-line-covers-the-longer"),
    ],
)
def test_progress_drawing(events, expected):
    now = [0.0]
    out = FakeTerminal(True)
    progress = cli.Progress(out, 9, delay=0.5, clock=lambda: now[0])
    drawn = []
    for at, failed, size in events:
        now[0] = at
        progress.advance(bool(failed), size)
        drawn.append(out.getvalue())
        out.seek(0)
        out.truncate()
    assert [d for d in drawn if d] == expected
    progress.clear()
    shown = len(expected[-1]) - 1 if expected else 0
    assert out.getvalue() == ("\r" + " " * shown + "\r" if expected else "")


@pytest.mark.parametrize(
    "content, call",
    [
        pytest.param(FOLDS_DUPLICATE, "validate_fold_set_json", id="rule"),
        pytest.param(SCHEMA_SYNTAX, "validate_dataset_schema_json", id="syntax"),
    ],
)
def test_json_errors_print_the_descriptor(nd, tmp_path, content, call):
    path = write(tmp_path, "doc.json", content)
    kind = {"validate_fold_set_json": "folds", "validate_dataset_schema_json": "schema"}[call]
    with pytest.raises(nd.NomvikDataError) as info:
        getattr(nd, call)(content)
    code, _, err = run("validate", kind, path, "--json")
    assert code == cli.exit_status(info.value, cli.Document(str(path), content))
    # The descriptor as the library wrote it, then the error's place.
    assert err.startswith(info.value.descriptor_json[:-1] + ",")
    got = json.loads(err)
    assert list(got) == ["category", "code", "severity", "message", "remediation_hint", "context", "path", "offset"]
    assert (got["path"], got["offset"]) == (info.value.path, info.value.offset)


def test_json_describes_unreadable_input(tmp_path):
    code, _, err = run("fingerprint", "folds", "nope.json", "--json", cwd=tmp_path)
    assert code == 2
    assert json.loads(err) == {
        "category": "input", "code": "unreadable_input", "severity": "error",
        "message": "cannot read nope.json: No such file or directory",
        "remediation_hint": "Check the path and that the file is UTF-8 JSON text.", "context": {},
    }


def test_positions_count_bytes_of_the_file_as_is(nd, tmp_path):
    # A lone carriage return is not a line break for the reader; reading the
    # file with newline translation would move the error to another line.
    content = '{"id": "f",\r "sample_ids": ["é", "a"],\r\n "folds": []}'
    with pytest.raises(nd.NomvikDataCompatibilityError) as info:
        nd.validate_fold_set_json(content)
    message = str(info.value)
    assert " at line 1 column " in message
    column = int(message.rsplit(" ", 1)[1])
    path = write(tmp_path, "folds.json", content)
    code, _, err = run("validate", "folds", path)
    assert code == 1
    assert err.splitlines() == [
        f"{path}: $.sample_ids[0]: error[serialization_error]: {message}",
        '1 | {"id": "f",? "sample_ids": ["é", "a"],',  # the CR of CR LF is not shown
        "  | " + " " * len(content.encode()[: column - 1].decode()) + "^",
    ]


# ---- the excerpt itself

@pytest.mark.parametrize(
    "line_text, at, shown, caret_at",
    [
        pytest.param("abc", 0, "abc", 0, id="first-byte"),
        pytest.param("abc", 1, "abc", 1, id="middle"),
        pytest.param("abc", 3, "abc", 3, id="the-line-break-is-past-the-end"),
        pytest.param("é€x", 5, "é€x", 2, id="multi-byte-characters-before"),
        pytest.param("\tx", 1, " x", 1, id="tab-is-one-column"),
        pytest.param("x" * 100 + "!" + "y" * 100, 100, "..." + "x" * 40 + "!" + "y" * 39 + "...", 43, id="cut-both"),
        pytest.param("x" * 30 + "!" + "y" * 100, 30, "x" * 30 + "!" + "y" * 49 + "...", 30, id="cut-right"),
        pytest.param("y" * 100 + "!", 100, "..." + "y" * 79 + "!", 82, id="cut-left"),
    ],
)
def test_excerpt(line_text, at, shown, caret_at):
    # `at` counts bytes of the line; the line starts after "first\n".
    rows = cli.excerpt("first\n" + line_text + "\nlast", len(b"first\n") + at)
    assert rows == ["2 | " + shown, "  | " + " " * caret_at + "^"]


@pytest.mark.parametrize(
    "text, offset, rows",
    [
        pytest.param("", 0, ["1 | ", "  | ^"], id="empty-text"),
        pytest.param("ab", 2, ["1 | ab", "  | " + "  ^"], id="end-of-text"),
        pytest.param("a\nb", 2, ["2 | b", "  | ^"], id="start-of-a-later-line"),
        pytest.param("one line", 9, [], id="past-the-end"),
        pytest.param("one line", -1, [], id="negative"),
    ],
)
def test_excerpt_edges(text, offset, rows):
    assert cli.excerpt(text, offset) == rows


def test_excerpt_of_a_huge_one_line_document_points_at_the_byte():
    # Only the bytes near the caret are decoded, and the caret lands on the
    # byte even with multi-byte characters on both sides.
    text = "é" * 300_000 + "!" + "€" * 300_000
    rows = cli.excerpt(text, 2 * 300_000)
    assert rows[0] == "1 | ..." + "é" * 40 + "!" + "€" * 39 + "..."
    assert rows[1] == "  | " + " " * 43 + "^"


# ---- the examples themselves

def test_envelope_example_script(nd):
    proc = subprocess.run([sys.executable, str(EXAMPLES / "envelope_example.py")], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    nd.validate_coordinator_data_plan_envelope_json(proc.stdout)
    envelope = json.loads(proc.stdout)
    assert envelope["relation_fingerprint"] == nd.sample_relation_table_fingerprint_json(text("relations.json"))
    assert "leak caught: error[relation_boundary_violation]" in proc.stderr


# ---- the README's walkthrough, command by command

README = EXAMPLES.parent / "README.md"


def walkthrough():
    """The walkthrough's shell commands, and its one failing command with
    the error line the README shows for it."""
    text = README.read_text(encoding="utf-8")
    walk = text[text.index("## Walkthrough"):]
    block = walk[walk.index("```sh\n") + len("```sh\n"):]
    commands = [line.split("  #")[0].strip() for line in block[: block.index("```")].splitlines() if line.strip()]
    shown = walk[walk.index("```text\n$ ") + len("```text\n$ "):]
    failing, error_line = shown[: shown.index("```")].splitlines()[:2]
    return commands, failing, error_line


def run_shell(command, cwd):
    """One README command line: `nomvik-data` is this interpreter's module,
    and /tmp/ a fresh directory."""
    # /tmp/ first: the interpreter itself may live under /tmp/ (a fresh venv).
    command = command.replace("/tmp/", f"{cwd}/").replace("nomvik-data ", f'"{sys.executable}" -m nomvik_data ')
    proc = subprocess.run(command, shell=True, cwd=cwd, capture_output=True, text=True)
    return proc.returncode, proc.stdout, proc.stderr


def test_walkthrough_commands_succeed(tmp_path):
    commands, _, _ = walkthrough()
    assert len(commands) > 5
    work = tmp_path / "examples"
    shutil.copytree(EXAMPLES, work)
    for command in commands:
        status, _, stderr = run_shell(command, work)
        assert status == 0, (command, stderr)


def test_walkthrough_leak_is_refused_as_shown(tmp_path):
    _, failing, error_line = walkthrough()
    assert failing == "nomvik-data check-folds leak.json relations.json"
    status, stdout, stderr = run_shell(failing, EXAMPLES)
    assert (status, stdout) == (1, "")
    # The line as the README shows it, its file name prefix aside.
    shown = error_line[error_line.index("error["):]
    assert stderr.splitlines()[0].endswith(shown), stderr
