"""Command line for validating, fingerprinting and planning contract documents.

Exit status: 0 when everything passed, 1 when a document broke a contract
rule, 2 when input could not be read (missing file, malformed JSON) or the
command line was wrong.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
from collections.abc import Callable, Iterable, Sequence
from typing import TextIO

import _nomvik_data as nd

EXIT_OK = 0
EXIT_CONTRACT = 1
EXIT_UNREADABLE = 2

VALIDATORS: dict[str, str] = {
    "schema": "validate_dataset_schema_json",
    "model-input": "validate_model_input_spec_json",
    "registry": "validate_adapter_registry_json",
    "plan": "validate_data_plan_json",
    "relations": "validate_sample_relation_table_json",
    "folds": "validate_fold_set_json",
    "envelope": "validate_coordinator_data_plan_envelope_json",
}

FINGERPRINTS: dict[str, str] = {
    "schema": "dataset_schema_fingerprint_json",
    "plan": "data_plan_fingerprint_json",
    "relations": "sample_relation_table_fingerprint_json",
    "folds": "fold_set_fingerprint_json",
}

CATALOGS: dict[str, str] = {
    "models": "builtin_data_models_json",
    "representations": "builtin_representations_json",
    "adapters": "builtin_adapter_registry_json",
    "tabular-spec": "tabular_numeric_model_input_spec_json",
}

_POSITION = re.compile(r" at line (\d+) column (\d+)$")
_CONTEXT_WIDTH = 80


class InputError(Exception):
    """A file that could not be read at all."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        self.print_usage(sys.stderr)
        self.exit(EXIT_UNREADABLE, f"{self.prog}: error: {message}\n")


def read_text(path: str) -> str:
    try:
        if path == "-":
            return sys.stdin.read()
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise InputError(f"cannot read {path}: {e}") from e


def _excerpt(text: str, line: int, column: int) -> list[str]:
    """The offending line with a caret under the column (a byte count)."""
    lines = text.split("\n")
    if not 1 <= line <= len(lines):
        return []
    raw = lines[line - 1].encode("utf-8")
    column = min(column, len(raw))
    start = max(0, column - _CONTEXT_WIDTH // 2)
    end = min(len(raw), start + _CONTEXT_WIDTH)
    prefix = "..." if start > 0 else ""
    suffix = "..." if end < len(raw) else ""
    shown = raw[start:end].decode("utf-8", errors="replace").replace("\t", " ")
    caret_at = len(raw[start:max(start, column - 1)].decode("utf-8", errors="replace"))
    gutter = f"{line} | "
    return [
        gutter + prefix + shown + suffix,
        " " * (len(gutter) - 2) + "| " + " " * (len(prefix) + caret_at) + "^",
    ]


def exit_status(error: nd.NomvikDataError) -> int:
    return EXIT_UNREADABLE if getattr(error, "code", "") == "serialization_error" else EXIT_CONTRACT


def report_error(
    error: BaseException, *, label: str | None, text: str | None, as_json: bool, out: TextIO
) -> int:
    if isinstance(error, InputError):
        if as_json:
            out.write(json.dumps({"code": "unreadable_input", "message": str(error)}) + "\n")
        else:
            out.write(f"error[unreadable_input]: {error}\n")
        return EXIT_UNREADABLE
    assert isinstance(error, nd.NomvikDataError)
    descriptor = getattr(error, "descriptor_json", None)
    if as_json and descriptor is not None:
        out.write(descriptor + "\n")
        return exit_status(error)
    where = f"{label}: " if label else ""
    code = getattr(error, "code", "error")
    message = str(error)
    out.write(f"{where}error[{code}]: {message}\n")
    match = _POSITION.search(message)
    if match and text is not None:
        for row in _excerpt(text, int(match.group(1)), int(match.group(2))):
            out.write(row + "\n")
    return exit_status(error)


def emit(text: str, pretty: bool, out: TextIO) -> None:
    if pretty:
        text = json.dumps(json.loads(text), indent=2, ensure_ascii=False)
    out.write(text + "\n")


def iter_documents(paths: Sequence[str]) -> Iterable[str]:
    for path in paths:
        if path != "-" and os.path.isdir(path):
            for root, dirs, files in os.walk(path):
                dirs.sort()
                for name in sorted(files):
                    if name.endswith(".json"):
                        yield os.path.join(root, name)
        else:
            yield path


def _call(fn_name: str, *texts: str | None) -> str | None:
    fn: Callable[..., str | None] = getattr(nd, fn_name)
    return fn(*texts)


def cmd_validate(args: argparse.Namespace) -> int:
    worst = EXIT_OK
    files = list(iter_documents(args.files))
    if not files:
        sys.stderr.write("error[unreadable_input]: no documents found\n")
        return EXIT_UNREADABLE
    for path in files:
        text = None
        try:
            text = read_text(path)
            _call(VALIDATORS[args.kind], text)
        except (InputError, nd.NomvikDataError) as e:
            status = report_error(e, label=path, text=text, as_json=args.json, out=sys.stderr)
            worst = max(worst, status)
            continue
        sys.stdout.write(f"ok: {path}\n")
    return worst


def _single(args: argparse.Namespace, fn_name: str, paths: Sequence[str | None]) -> int:
    texts: list[str | None] = []
    current: tuple[str, str] | None = None
    try:
        for path in paths:
            if path is None:
                texts.append(None)
                continue
            text = read_text(path)
            current = (path, text)
            texts.append(text)
        result = _call(fn_name, *texts)
    except (InputError, nd.NomvikDataError) as e:
        # Point into the document the message is about when only one was read.
        label, text = (current if current and len([p for p in paths if p]) == 1 else (None, None))
        return report_error(e, label=label, text=text, as_json=args.json, out=sys.stderr)
    if result is not None:
        emit(result, getattr(args, "pretty", False) and result.startswith(("{", "[")), sys.stdout)
    return EXIT_OK


def cmd_fingerprint(args: argparse.Namespace) -> int:
    return _single(args, FINGERPRINTS[args.kind], [args.file])


def cmd_plan(args: argparse.Namespace) -> int:
    texts: list[str] = []
    try:
        schema = read_text(args.schema)
        spec = nd.tabular_numeric_model_input_spec_json() if args.tabular_spec else read_text(args.spec)
        registry = nd.builtin_adapter_registry_json() if args.builtin_registry else read_text(args.registry)
        request = read_text(args.request)
        texts = [schema, spec, registry, request]
        plan = nd.plan_model_input_json(*texts)
    except (InputError, nd.NomvikDataError) as e:
        return report_error(e, label=None, text=None, as_json=args.json, out=sys.stderr)
    emit(plan, args.pretty, sys.stdout)
    return EXIT_OK


def cmd_envelope(args: argparse.Namespace) -> int:
    if args.action == "build":
        return _single(args, "build_coordinator_data_plan_envelope_json", [args.schema, args.plan, args.relations])
    return cmd_validate(argparse.Namespace(kind="envelope", files=[args.file], json=args.json))


def cmd_check_folds(args: argparse.Namespace) -> int:
    rc = _single(args, "validate_fold_set_against_sample_relations_json", [args.folds, args.relations])
    if rc == EXIT_OK:
        sys.stdout.write(f"ok: {args.folds} against {args.relations}\n")
    return rc


def cmd_catalog(args: argparse.Namespace) -> int:
    emit(_call(CATALOGS[args.name]) or "", args.pretty, sys.stdout)
    return EXIT_OK


def cmd_manifest(args: argparse.Namespace) -> int:
    emit(nd.contract_manifest_json(), args.pretty, sys.stdout)
    return EXIT_OK


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="nomvik-data", description="Validate, fingerprint and plan nomvik_data contract documents.")
    parser.add_argument("--version", action="version", version=nd.version())
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    def common(p: argparse.ArgumentParser, pretty: bool = True) -> None:
        p.add_argument("--json", action="store_true", help="print error descriptors as JSON")
        if pretty:
            p.add_argument("--pretty", action="store_true", help="indent JSON output")

    p = sub.add_parser("validate", help="validate documents (files, directories of *.json, or - for stdin)")
    p.add_argument("kind", choices=sorted(VALIDATORS))
    p.add_argument("files", nargs="+")
    common(p, pretty=False)
    p.set_defaults(run=cmd_validate)

    p = sub.add_parser("fingerprint", help="print a document's SHA-256 content fingerprint")
    p.add_argument("kind", choices=sorted(FINGERPRINTS))
    p.add_argument("file")
    common(p, pretty=False)
    p.set_defaults(run=cmd_fingerprint)

    p = sub.add_parser("check-folds", help="check a fold set against a sample relation table")
    p.add_argument("folds")
    p.add_argument("relations")
    common(p, pretty=False)
    p.set_defaults(run=cmd_check_folds)

    p = sub.add_parser("plan", help="plan model input and print the data plan")
    p.add_argument("schema")
    p.add_argument("spec", nargs="?", help="model input spec (or --tabular-spec)")
    p.add_argument("registry", nargs="?", help="adapter registry (or --builtin-registry)")
    p.add_argument("request")
    p.add_argument("--tabular-spec", action="store_true", help="use the builtin tabular model input spec")
    p.add_argument("--builtin-registry", action="store_true", help="use the builtin adapter registry")
    common(p)
    p.set_defaults(run=cmd_plan)

    p = sub.add_parser("envelope", help="build or validate a coordinator data-plan envelope")
    env = p.add_subparsers(dest="action", required=True, parser_class=_Parser)
    b = env.add_parser("build")
    b.add_argument("schema")
    b.add_argument("plan")
    b.add_argument("relations", nargs="?")
    common(b)
    v = env.add_parser("validate")
    v.add_argument("file")
    common(v, pretty=False)
    p.set_defaults(run=cmd_envelope)

    p = sub.add_parser("catalog", help="print a builtin catalog")
    p.add_argument("name", choices=sorted(CATALOGS))
    p.add_argument("--pretty", action="store_true", help="indent JSON output")
    p.set_defaults(run=cmd_catalog)

    p = sub.add_parser("manifest", help="print the contract manifest")
    p.add_argument("--pretty", action="store_true", help="indent JSON output")
    p.set_defaults(run=cmd_manifest)
    return parser


def _fix_plan_positionals(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    # SPEC and REGISTRY may be replaced by flags; the remaining positionals
    # shift left, so reassign them by what was given.
    given = [x for x in (args.spec, args.registry) if x is not None]
    needed = (0 if args.tabular_spec else 1) + (0 if args.builtin_registry else 1)
    if len(given) != needed:
        parser.error("plan needs SCHEMA, SPEC (or --tabular-spec), REGISTRY (or --builtin-registry) and REQUEST")
    it = iter(given)
    args.spec = None if args.tabular_spec else next(it)
    args.registry = None if args.builtin_registry else next(it)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "plan":
        _fix_plan_positionals(parser, args)
    try:
        return int(args.run(args))
    except BrokenPipeError:
        return EXIT_OK
