"""Command line for validating, fingerprinting and planning contract documents.

    nomvik-data validate [--jobs N] KIND FILE|DIR|- ...
    nomvik-data fingerprint KIND FILE
    nomvik-data plan SCHEMA SPEC REGISTRY REQUEST   (--tabular-spec / --builtin-registry replace SPEC / REGISTRY;
                                                     --format json|table|dot|mermaid)
    nomvik-data envelope build SCHEMA PLAN [RELATIONS]
    nomvik-data envelope validate FILE
    nomvik-data check-folds FOLDS RELATIONS
    nomvik-data catalog models|representations|adapters|tabular-spec
    nomvik-data manifest

Results go to standard output exactly as the library returns them (compact
JSON or a fingerprint); --pretty indents JSON without touching a single
scalar. Errors go to standard error as one line, "FILE: PATH: error[code]:
message", where PATH is the JSON path of the place the error is about
(left out when the error names no single place), followed, for a reading
error, by the line of the file with a caret under the byte where reading
stopped (a window of the line around it when the line is long, as a
document written on one line is); --json prints the library's error
descriptor instead, with "path" and "offset" members added at its end.

Exit status: 0 when everything passed, 1 when a document broke a contract
rule (including a document that is JSON but not of the expected shape),
2 when input could not be read at all (missing file, not UTF-8, not JSON)
or the command line was wrong. Whether a document that failed to read is
JSON at all is judged on the document itself, never on the message.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import sys
import time
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from concurrent.futures import TimeoutError as FutureTimeout
from dataclasses import dataclass
from typing import TextIO, TypeVar

import nomvik_data as nd
from nomvik_data import plan_view

EXIT_OK = 0
EXIT_CONTRACT = 1
EXIT_UNREADABLE = 2

VALIDATORS: dict[str, Callable[[str], None]] = {
    "schema": nd.validate_dataset_schema_json,
    "model-input": nd.validate_model_input_spec_json,
    "registry": nd.validate_adapter_registry_json,
    "plan": nd.validate_data_plan_json,
    "relations": nd.validate_sample_relation_table_json,
    "folds": nd.validate_fold_set_json,
    "envelope": nd.validate_coordinator_data_plan_envelope_json,
}

FINGERPRINTS: dict[str, Callable[[str], str]] = {
    "schema": nd.dataset_schema_fingerprint_json,
    "plan": nd.data_plan_fingerprint_json,
    "relations": nd.sample_relation_table_fingerprint_json,
    "folds": nd.fold_set_fingerprint_json,
}

CATALOGS: dict[str, Callable[[], str]] = {
    "models": nd.builtin_data_models_json,
    "representations": nd.builtin_representations_json,
    "adapters": nd.builtin_adapter_registry_json,
    "tabular-spec": nd.tabular_numeric_model_input_spec_json,
}

_EXCERPT_WIDTH = 80
# The library's reader nests arrays and objects at most this deep.
_MAX_DEPTH = 127
_JSON_TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|[{}\[\],:]|[^"{}\[\],:]+', re.S)


class InputError(Exception):
    """A file that could not be read at all."""


@dataclass(frozen=True)
class Document:
    label: str
    text: str


class Inputs:
    """Reads the documents named on the command line.

    Files are read as bytes and decoded strictly: the reader's line and
    column count bytes of the exact text, so newlines must not be
    translated. Standard input ("-") can be read once per command.
    """

    def __init__(self) -> None:
        self._stdin_taken = False

    def read(self, path: str) -> Document:
        try:
            if path == "-":
                if self._stdin_taken:
                    raise InputError("standard input (-) can be read only once per command")
                self._stdin_taken = True
                data = sys.stdin.buffer.read()
                label = "<stdin>"
            else:
                with open(path, "rb") as f:
                    data = f.read()
                label = path
        except OSError as e:
            raise InputError(f"cannot read {path}: {e.strerror or e}") from e
        try:
            return Document(label, data.decode("utf-8"))
        except UnicodeDecodeError as e:
            raise InputError(f"cannot read {label}: not UTF-8 text (byte {e.start} is {data[e.start]:#04x})") from e


def location(error: BaseException) -> tuple[str | None, int | None]:
    """The error's place: its JSON path and, for a reading error, the byte
    offset where reading stopped. The bare fallback instance the library
    raises when it cannot build the full exception carries neither."""
    path = getattr(error, "path", None)
    offset = getattr(error, "offset", None)
    return (path if isinstance(path, str) else None, offset if isinstance(offset, int) else None)


def _finite(token: str) -> float | int:
    value = float(token)
    if math.isinf(value):
        raise ValueError("number out of range")
    return int(token) if token.lstrip("-").isdigit() else value


def _reject_constant(token: str) -> None:
    raise ValueError(f"{token} is not JSON")


def is_json(text: str) -> bool:
    """Whether the library's reader would take `text` as JSON of some shape:
    strict syntax, finite numbers, no lone surrogate escapes, nesting at most
    127 deep."""
    try:
        value = json.loads(text, parse_float=_finite, parse_int=_finite, parse_constant=_reject_constant)
    except (ValueError, RecursionError):
        return False
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, str):
            if any(0xD800 <= ord(c) <= 0xDFFF for c in item):
                return False
        elif isinstance(item, (list, dict)):
            if depth > _MAX_DEPTH:
                return False
            children = [*item.keys(), *item.values()] if isinstance(item, dict) else item
            stack.extend((child, depth + 1) for child in children)
    return True


def exit_status(error: BaseException, doc: Document | None = None) -> int:
    """Unreadable input (2) or a contract failure (1), by the error's code
    and offset: a reading error (it has an offset) of a document that is not
    JSON at all is unreadable input; one of a JSON document of the wrong
    shape is a contract failure."""
    if isinstance(error, InputError):
        return EXIT_UNREADABLE
    _, offset = location(error)
    if getattr(error, "code", None) == "serialization_error" and offset is not None:
        return EXIT_UNREADABLE if doc is None or not is_json(doc.text) else EXIT_CONTRACT
    return EXIT_CONTRACT


def excerpt(text: str, offset: int, width: int = _EXCERPT_WIDTH) -> list[str]:
    """The line of `text` holding UTF-8 byte `offset`, with a caret under it.

    A long line (a whole document written on one line) is cut to `width`
    characters around the caret, with "..." marking each cut. The caret goes
    just past the end of the line when `offset` is its line break or the end
    of the text.
    """
    raw = text.encode("utf-8")
    if not 0 <= offset <= len(raw):
        return []
    start = raw.rfind(b"\n", 0, offset) + 1
    end = raw.find(b"\n", offset)
    line = raw.count(b"\n", 0, start) + 1
    # Only the bytes near the caret are decoded: a one-line document may be
    # tens of megabytes.
    reach = 4 * width
    lo = max(start, offset - reach)
    hi = min(len(raw) if end < 0 else end, offset + reach)
    before = raw[lo:offset].decode("utf-8", errors="ignore")
    chars = before + raw[offset:hi].decode("utf-8", errors="ignore")
    at = len(before)
    cut_before = lo > start
    chars = chars.rstrip("\r")
    # One visible column per character: a tab or a control character
    # would otherwise push the caret off its place or garble the terminal.
    shown = "".join(" " if c == "\t" else "?" if ord(c) < 32 or ord(c) == 127 else c for c in chars)
    first = max(0, min(at - width // 2, len(shown) - width))
    last = min(len(shown), first + width)
    prefix = "..." if first > 0 or cut_before else ""
    suffix = "..." if last < len(shown) or hi < (len(raw) if end < 0 else end) else ""
    gutter = f"{line} | "
    return [
        gutter + prefix + shown[first:last] + suffix,
        " " * (len(gutter) - 2) + "| " + " " * (len(prefix) + at - first) + "^",
    ]


def _input_descriptor(error: InputError) -> str:
    return json.dumps(
        {
            "category": "input",
            "code": "unreadable_input",
            "severity": "error",
            "message": str(error),
            "remediation_hint": "Check the path and that the file is UTF-8 JSON text.",
            "context": {},
        },
        ensure_ascii=False,
        separators=(",", ":"),
    )


def with_location(descriptor: str, error: BaseException) -> str:
    """The descriptor's JSON text with the error's "path" and "offset"
    members added at its end, the descriptor's own bytes kept as they are."""
    path, offset = location(error)
    extra = json.dumps({"path": path, "offset": offset}, ensure_ascii=False, separators=(",", ":"))
    return descriptor[:-1] + "," + extra[1:]


def report(error: BaseException, doc: Document | None, as_json: bool, out: TextIO) -> int:
    """Write one error to `out` and return the exit status it calls for."""
    status = exit_status(error, doc)
    if isinstance(error, InputError):
        out.write((_input_descriptor(error) if as_json else f"error[unreadable_input]: {error}") + "\n")
        return status
    if as_json:
        descriptor = getattr(error, "descriptor_json", None)
        if not isinstance(descriptor, str):
            # The bare fallback instance carries no descriptor: describe it
            # by what it does carry.
            descriptor = json.dumps(
                {"category": "runtime", "code": "error", "severity": "error", "message": str(error),
                 "remediation_hint": "", "context": {}},
                ensure_ascii=False, separators=(",", ":"),
            )
        out.write(with_location(descriptor, error) + "\n")
        return status
    code = getattr(error, "code", "error")
    path, offset = location(error)
    where = "".join(f"{part}: " for part in (doc.label if doc is not None else None, path) if part is not None)
    out.write(f"{where}error[{code}]: {error}\n")
    if offset is not None and doc is not None:
        for row in excerpt(doc.text, offset):
            out.write(row + "\n")
    return status


def indent_json(text: str, indent: str = "  ") -> str:
    """Indent compact JSON text, leaving every string and number as written.

    Re-encoding through the json module would rewrite numbers (1e-05 for the
    library's 0.00001, for instance); this only inserts white space.
    """
    out: list[str] = []
    depth = 0
    tokens = [m.group(0) for m in _JSON_TOKEN.finditer(text)]
    i = 0
    while i < len(tokens):
        token = tokens[i]
        if token in ("{", "["):
            if i + 1 < len(tokens) and tokens[i + 1] == ("}" if token == "{" else "]"):
                out.append(token + tokens[i + 1])
                i += 2
                continue
            depth += 1
            out.append(token + "\n" + indent * depth)
        elif token in ("}", "]"):
            depth -= 1
            out.append("\n" + indent * depth + token)
        elif token == ",":
            out.append(",\n" + indent * depth)
        elif token == ":":
            out.append(": ")
        else:
            out.append(token)
        i += 1
    return "".join(out)


def emit(text: str, pretty: bool) -> None:
    sys.stdout.write((indent_json(text) if pretty else text) + "\n")


def iter_paths(paths: Sequence[str]) -> Iterator[str]:
    """Files as given; a directory stands for its *.json files, recursively,
    sorted by their path components (so a/b/c.json comes before a/d.json)."""
    for path in paths:
        if path != "-" and os.path.isdir(path):
            found = [
                os.path.join(root, name)
                for root, _, files in os.walk(path)
                for name in files
                if name.endswith(".json")
            ]
            yield from sorted(found, key=lambda p: os.path.relpath(p, path).split(os.sep))
        else:
            yield path


class Failed(Exception):
    """A command step failed; `status` has been reported already."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


class Run:
    """Shared state of one command: its inputs and how it reports errors."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.inputs = Inputs()
        self.as_json: bool = getattr(args, "json", False)
        self.pretty: bool = getattr(args, "pretty", False)

    def fail(self, error: BaseException, doc: Document | None = None) -> Failed:
        return Failed(report(error, doc, self.as_json, sys.stderr))

    def read(self, path: str) -> Document:
        try:
            return self.inputs.read(path)
        except InputError as e:
            raise self.fail(e) from e

    def check(self, doc: Document, validate: Callable[[str], object]) -> None:
        """Run one document's own check, so that its errors name its file."""
        try:
            validate(doc.text)
        except nd.NomvikDataError as e:
            raise self.fail(e, doc) from e

    def call(self, fn: Callable[[], str | None], blame: Document | None = None,
             about: Document | None = None) -> str | None:
        """Run the combining call. `blame` is the one document whose reading
        has not been checked on its own: a reading error is about it.
        `about` is the document the call's rules place their errors in, when
        they all speak of one."""
        try:
            return fn()
        except nd.NomvikDataError as e:
            positioned = getattr(e, "code", None) == "serialization_error"
            raise self.fail(e, blame if positioned else about) from e


Checked = tuple[Document | None, BaseException | None]


def read_checked(inputs: Inputs, path: str) -> tuple[Document | None, InputError | None]:
    try:
        return inputs.read(path), None
    except InputError as e:
        return None, e


def check_document(read: tuple[Document | None, InputError | None], validate: Callable[[str], object]) -> Checked:
    """Validate a document that was read (or pass on why it could not be):
    the document and the error, if any, for the caller to report."""
    doc, error = read
    if doc is None:
        return None, error
    try:
        validate(doc.text)
    except nd.NomvikDataError as e:
        return doc, e
    return doc, None


Item = TypeVar("Item")
Outcome = TypeVar("Outcome")


def in_order(items: Sequence[Item], work: Callable[[Item], Outcome], jobs: int,
             waiting: Callable[[], None] = lambda: None) -> Iterator[tuple[Item, Outcome]]:
    """Each item with what `work` made of it, in the order given, worked on
    `jobs` threads. The library hands the interpreter lock over while it
    reads a document, so the threads validate in parallel. At most two items
    per thread are taken ahead of the one yielded next, so memory stays
    bounded on long lists of large files. `waiting` is called about ten
    times a second while the next outcome is not ready."""
    with ThreadPoolExecutor(max_workers=jobs, thread_name_prefix="nomvik-data") as pool:
        ahead: deque[tuple[Item, Future[Outcome]]] = deque()
        todo = iter(items)
        try:
            for item in todo:
                ahead.append((item, pool.submit(work, item)))
                if len(ahead) >= 2 * jobs:
                    break
            while ahead:
                item, future = ahead.popleft()
                while True:
                    try:
                        outcome = future.result(timeout=0.1)
                        break
                    except FutureTimeout:
                        waiting()
                following = next(todo, None)
                if following is not None:
                    ahead.append((following, pool.submit(work, following)))
                yield item, outcome
        finally:
            # Interrupted (or the consumer stopped early): drop what has not
            # started; the calls under way finish on their own.
            for _, future in ahead:
                future.cancel()


class Progress:
    """One line on a terminal's standard error while `validate` works
    through many files: files done of all, failures, files and megabytes a
    second. It appears only once the run has taken more than `delay`
    seconds, redraws at most every REDRAW seconds, and is erased before any
    other output and at the end, so nothing of it stays behind. It writes
    only carriage returns and spaces, which every terminal understands."""

    DELAY = 0.5  # seconds: "more than a moment"
    REDRAW = 0.1  # seconds between two drawings at least

    def __init__(self, stream: TextIO, total: int, delay: float | None = None,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.stream = stream
        self.total = total
        self.delay = self.DELAY if delay is None else delay
        self.clock = clock
        self.started = clock()
        self.done = self.failed = self.size = 0
        self._shown = 0  # width of the line on the terminal now
        self._drawn_at: float | None = None

    @staticmethod
    def wanted(stream: TextIO) -> bool:
        isatty = getattr(stream, "isatty", None)
        return bool(isatty is not None and isatty())

    def advance(self, failed: bool, size: int) -> None:
        self.done += 1
        self.failed += failed
        self.size += size
        self.tick()

    def tick(self) -> None:
        now = self.clock()
        elapsed = now - self.started
        if elapsed < self.delay or (self._drawn_at is not None and now - self._drawn_at < self.REDRAW):
            return
        line = (f"{self.done}/{self.total} files, {self.failed} failed, "
                f"{self.done / elapsed:.1f} files/s, {self.size / elapsed / 1e6:.1f} MB/s")
        self.stream.write("\r" + line + " " * max(0, self._shown - len(line)))
        self.stream.flush()
        self._shown, self._drawn_at = max(len(line), self._shown), now

    def clear(self) -> None:
        if self._shown:
            self.stream.write("\r" + " " * self._shown + "\r")
            self.stream.flush()
            self._shown = 0


def _text_size(doc: Document | None) -> int:
    if doc is None:
        return 0
    # isascii() reads a flag of the str: only other text is encoded to count.
    return len(doc.text) if doc.text.isascii() else len(doc.text.encode("utf-8", "surrogatepass"))


def cmd_validate(args: argparse.Namespace) -> int:
    run = Run(args)
    paths = list(iter_paths(args.files))
    if not paths:
        return run.fail(InputError("no *.json documents found in " + ", ".join(args.files))).status
    worst = EXIT_OK
    validate = VALIDATORS[args.kind]
    progress = Progress(sys.stderr, len(paths)) if Progress.wanted(sys.stderr) else None
    # The progress line makes way for each line written to the terminal it
    # is on: error reports always, results when standard output is there too.
    results_on_terminal = Progress.wanted(sys.stdout)
    # Standard input is read here, in the order of the command line, so that
    # a repeated "-" fails at the same place whatever the threads do.
    stdin = {k: read_checked(run.inputs, path) for k, path in enumerate(paths) if path == "-"}

    def check(item: tuple[int, str]) -> Checked:
        k, path = item
        return check_document(stdin[k] if k in stdin else read_checked(run.inputs, path), validate)

    results = in_order(list(enumerate(paths)), check, getattr(args, "jobs", 1),
                       progress.tick if progress else lambda: None)
    for (_, path), (doc, error) in results:
        label = "<stdin>" if path == "-" else path
        if progress is not None and (error is not None or results_on_terminal):
            progress.clear()
        if error is not None:
            worst = max(worst, run.fail(error, doc).status)
            sys.stdout.write(f"failed: {label}\n")
        else:
            sys.stdout.write(f"ok: {label}\n")
        if progress is not None:
            sys.stdout.flush()
            progress.advance(error is not None, _text_size(doc))
    if progress is not None:
        progress.clear()
    return worst


def cmd_fingerprint(args: argparse.Namespace) -> int:
    run = Run(args)
    doc = run.read(args.file)
    try:
        result = FINGERPRINTS[args.kind](doc.text)
    except nd.NomvikDataError as e:
        raise run.fail(e, doc) from e
    sys.stdout.write(f"{result}\n")
    return EXIT_OK


def cmd_plan(args: argparse.Namespace) -> int:
    run = Run(args)
    schema = run.read(args.schema)
    spec = None if args.tabular_spec else run.read(args.spec)
    registry = None if args.builtin_registry else run.read(args.registry)
    request = run.read(args.request)
    run.check(schema, nd.validate_dataset_schema_json)
    if spec is not None:
        run.check(spec, nd.validate_model_input_spec_json)
    if registry is not None:
        run.check(registry, nd.validate_adapter_registry_json)
    spec_text = nd.tabular_numeric_model_input_spec_json() if spec is None else spec.text
    registry_text = nd.builtin_adapter_registry_json() if registry is None else registry.text
    plan = run.call(lambda: nd.plan_model_input_json(schema.text, spec_text, registry_text, request.text),
                    blame=request)
    assert plan is not None
    emit_plan(plan, registry_text, args.format, run.pretty)
    return EXIT_OK


PLAN_FORMATS: dict[str, Callable[[str, str | None], str]] = {
    "table": plan_view.plan_table,
    "dot": plan_view.plan_dot,
    "mermaid": plan_view.plan_mermaid,
}


def emit_plan(plan: str, registry: str | None, fmt: str, pretty: bool) -> None:
    """The plan as the library returned it, or drawn in one of PLAN_FORMATS
    (the registry it was planned with supplies the lossy marks)."""
    if fmt == "json":
        emit(plan, pretty)
    else:
        sys.stdout.write(PLAN_FORMATS[fmt](plan, registry) + "\n")


def cmd_envelope_build(args: argparse.Namespace) -> int:
    run = Run(args)
    schema = run.read(args.schema)
    plan = run.read(args.plan)
    relations = None if args.relations is None else run.read(args.relations)
    run.check(schema, nd.validate_dataset_schema_json)
    run.check(plan, nd.validate_data_plan_json)
    if relations is not None:
        run.check(relations, nd.validate_sample_relation_table_json)
    envelope = run.call(lambda: nd.build_coordinator_data_plan_envelope_json(
        schema.text, plan.text, None if relations is None else relations.text))
    assert envelope is not None
    emit(envelope, run.pretty)
    return EXIT_OK


def cmd_envelope_validate(args: argparse.Namespace) -> int:
    return cmd_validate(argparse.Namespace(kind="envelope", files=args.files, json=args.json, jobs=args.jobs))


def cmd_check_folds(args: argparse.Namespace) -> int:
    run = Run(args)
    folds = run.read(args.folds)
    relations = run.read(args.relations)
    run.check(folds, nd.validate_fold_set_json)
    run.check(relations, nd.validate_sample_relation_table_json)
    run.call(lambda: nd.validate_fold_set_against_sample_relations_json(folds.text, relations.text), about=folds)
    sys.stdout.write(f"ok: {folds.label} against {relations.label}\n")
    return EXIT_OK


def cmd_catalog(args: argparse.Namespace) -> int:
    emit(CATALOGS[args.name](), args.pretty)
    return EXIT_OK


def cmd_manifest(args: argparse.Namespace) -> int:
    emit(nd.contract_manifest_json(), args.pretty)
    return EXIT_OK


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        self.print_usage(sys.stderr)
        self.exit(EXIT_UNREADABLE, f"{self.prog}: error: {message}\n")


# More threads than this gain nothing on any machine the library runs on,
# and each one costs a stack; a huge count would fail to start them at all.
MAX_JOBS = 256


def _jobs(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        n = 0
    if not 1 <= n <= MAX_JOBS:
        raise argparse.ArgumentTypeError(f"expected a number of threads from 1 to {MAX_JOBS}, got {text!r}")
    return n


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="nomvik-data",
        description="Validate, fingerprint and plan nomvik_data contract documents.",
        epilog="Exit status: 0 ok, 1 a contract rule failed, 2 unreadable input or usage error.",
    )
    parser.add_argument("--version", action="version", version=nd.version())
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)

    jobs = _Parser(add_help=False)
    jobs.add_argument("-j", "--jobs", type=_jobs, default=1, metavar="N",
                      help="validate on N threads (default 1); results are printed in order all the same")
    errors = _Parser(add_help=False)
    errors.add_argument("--json", action="store_true", help="print error descriptors as JSON on standard error")
    pretty = _Parser(add_help=False)
    pretty.add_argument("--pretty", action="store_true", help="indent the JSON output")

    p = sub.add_parser("validate", parents=[errors, jobs], help="validate documents of one kind",
                       description="Validate each document; a directory stands for its *.json files, "
                                   "recursively; - reads standard input. Prints ok/failed per document "
                                   "and exits with the worst status. On a terminal, a run that takes "
                                   "more than a moment shows its progress on standard error.")
    p.add_argument("kind", choices=list(VALIDATORS), metavar="KIND", help=", ".join(VALIDATORS))
    p.add_argument("files", nargs="+", metavar="FILE")
    p.set_defaults(run=cmd_validate)

    p = sub.add_parser("fingerprint", parents=[errors], help="print a document's SHA-256 content fingerprint")
    p.add_argument("kind", choices=list(FINGERPRINTS), metavar="KIND", help=", ".join(FINGERPRINTS))
    p.add_argument("file", metavar="FILE")
    p.set_defaults(run=cmd_fingerprint)

    p = sub.add_parser("plan", parents=[errors, pretty], help="plan model input and print the data plan",
                       usage="%(prog)s [-h] [--json] [--pretty] [--tabular-spec] [--builtin-registry] "
                             "[--format FORMAT] SCHEMA [SPEC] [REGISTRY] REQUEST")
    p.add_argument("schema", metavar="SCHEMA")
    p.add_argument("spec", nargs="?", metavar="SPEC", help="model input spec (omit with --tabular-spec)")
    p.add_argument("registry", nargs="?", metavar="REGISTRY", help="adapter registry (omit with --builtin-registry)")
    p.add_argument("request", metavar="REQUEST")
    p.add_argument("--tabular-spec", action="store_true", help="use the builtin tabular numeric model input spec")
    p.add_argument("--builtin-registry", action="store_true", help="use the builtin adapter registry")
    p.add_argument("--format", choices=["json", *PLAN_FORMATS], default="json",
                   help="json (default: the plan as returned), table (one line per step), dot (a Graphviz "
                        "graph) or mermaid (a Mermaid flowchart)")
    p.set_defaults(run=cmd_plan)

    p = sub.add_parser("envelope", help="build or validate a coordinator data-plan envelope")
    env = p.add_subparsers(dest="action", required=True, metavar="ACTION", parser_class=_Parser)
    b = env.add_parser("build", parents=[errors, pretty], help="bind a plan to its schema and sample relations")
    b.add_argument("schema", metavar="SCHEMA")
    b.add_argument("plan", metavar="PLAN")
    b.add_argument("relations", nargs="?", metavar="RELATIONS")
    b.set_defaults(run=cmd_envelope_build)
    v = env.add_parser("validate", parents=[errors, jobs], help="validate envelopes (as validate envelope)")
    v.add_argument("files", nargs="+", metavar="FILE")
    v.set_defaults(run=cmd_envelope_validate)

    p = sub.add_parser("check-folds", parents=[errors], help="check a fold set against a sample relation table")
    p.add_argument("folds", metavar="FOLDS")
    p.add_argument("relations", metavar="RELATIONS")
    p.set_defaults(run=cmd_check_folds)

    p = sub.add_parser("catalog", parents=[pretty], help="print a builtin catalog")
    p.add_argument("name", choices=list(CATALOGS), metavar="NAME", help=", ".join(CATALOGS))
    p.set_defaults(run=cmd_catalog)

    p = sub.add_parser("manifest", parents=[pretty], help="print the contract manifest")
    p.set_defaults(run=cmd_manifest)
    return parser


def _assign_plan_documents(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    # SPEC and REGISTRY may each be replaced by a flag; argparse fills the
    # optional positionals from the left, so give the files that were named
    # to the documents that still need one, in order.
    given = [x for x in (args.spec, args.registry) if x is not None]
    needed = (0 if args.tabular_spec else 1) + (0 if args.builtin_registry else 1)
    if len(given) != needed:
        parser.error("plan takes SCHEMA, SPEC (or --tabular-spec), REGISTRY (or --builtin-registry) and REQUEST")
    it = iter(given)
    args.spec = None if args.tabular_spec else next(it)
    args.registry = None if args.builtin_registry else next(it)


def _utf8_streams() -> None:
    # Output is the library's UTF-8 text byte for byte, whatever the locale.
    for stream, errors in ((sys.stdout, "surrogateescape"), (sys.stderr, "backslashreplace")):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(encoding="utf-8", errors=errors)


def main(argv: Sequence[str] | None = None) -> int:
    _utf8_streams()
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "plan":
        _assign_plan_documents(parser, args)
    run: Callable[[argparse.Namespace], int] = args.run
    try:
        return run(args)
    except Failed as f:
        return f.status
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, and keep the
        # interpreter from complaining when it flushes stdout at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_OK
