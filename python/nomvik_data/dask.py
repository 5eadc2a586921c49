"""Sample relation checks on a Dask cluster, with the single-machine verdicts.

Three functions take a ``dask.dataframe.DataFrame`` holding a sample
relation table, one column per member of a relation row (``observation_id``
and ``sample_id`` required; ``source_id``, ``target_id``, ``group_id``,
``origin_id``, ``repetition_id`` strings or nulls; ``augmented`` and
``excluded`` booleans, a null or missing column being false; ``metadata`` a
JSON object as text; ``tags`` a list of strings; ``augmentation`` a struct of
``transform_id``, ``params_fingerprint`` and ``metadata``). Other columns are
ignored. Row order is partition order, then row order within a partition.

Each function has the outcome of the library's function on the whole table
(the partitions concatenated in order) written as one JSON document: the same
exception class, code, message and context, and the same fingerprint. The one
difference is where a reading error points: instead of " at line L column C"
of a document that was never written, it names " at row {i} column `{name}`",
``i`` counting rows from 0 across the whole table.

How the work is split
---------------------
Rules of one row (reading a value, origin and augmented flag, augmentation
metadata, self-origin) run inside each partition, by the library's own reader
and rules: each partition's rows go to the library as one document in which
observation, sample and origin ids are replaced by names unique to the row
(their grammar is checked beside), so that only rules of a row alone can
fail. When a partition fails, halving the row range finds its first faulty
row. Cross-row rules run as Dask operations on a narrow frame of identifiers
that carries each row's global position (partition offsets from partition
lengths): duplicate observation ids and conflicting groups by a shuffle on
observation and on sample, dangling origins by a merge against the
observation ids, and for a fold set the coverage, group agreement and the
group and origin boundary of each fold by merges against the fold
membership. Each gives, per rule, its first failing position; the client
picks the earliest, in the order the single-machine walk meets them.

The exact exception is then produced by the library itself on a tiny table:
the handful of rows the failure involves, in their original order (and for
the fold rules a fold set reduced to the samples involved). This is sound
because every rule decides a row's failure from that row and the rows the
rule names: the earlier row with the same observation id, the first row that
recorded the sample's group, the row declaring an origin, the samples of one
fold. Every row before the failing one passes all rules, so leaving them out
changes neither which rule fires first on the failing row nor its text.

What moves between machines
---------------------------
With N rows, S samples, G grouped samples, K folds and P partitions:

- ``validate_sample_relation_table``: the shuffles move the identifier
  columns (observation id, sample id, group id, position: O(N)) between
  workers once each; the merge for origins moves the origins and observation
  ids, O(N). The client receives O(P) small records (lengths, first faulty
  row of each partition, one minimum per rule) and, on failure, a few rows.
- ``validate_fold_set_against_sample_relations``: the above, plus the fold
  membership (O(S*K) pairs, built from the fold set the client holds and
  spread over the workers), a merge of the distinct samples (O(S)) and of
  the sample groups (O(G)) with it, and a merge of the rows declaring an
  origin with their fold membership, O(rows with an origin * K). The client
  receives O(K) minima.
- ``sample_relation_table_fingerprint``: the validation above, then a sort of
  the whole table by observation id (all columns, O(N) through the
  shuffle); each partition's canonical bytes are written on its worker and
  fetched one partition at a time into one SHA-256 stream, so the client
  holds one partition's bytes at a time, never the table.
"""

from __future__ import annotations

import hashlib
import json
import math
import re
from typing import Any, Callable, Optional, Sequence

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

import _nomvik_data as _core
from nomvik_data import _relation_rows

__all__ = [
    "validate_sample_relation_table",
    "validate_fold_set_against_sample_relations",
    "sample_relation_table_fingerprint",
]

# Members of a relation row in declaration order, with how a column holds
# them: the reader judges a row's members in this order.
_STRING_MEMBERS = ("observation_id", "sample_id", "source_id", "target_id", "group_id", "origin_id", "repetition_id")
_BOOL_MEMBERS = ("augmented", "excluded")
_MEMBERS = _STRING_MEMBERS + _BOOL_MEMBERS + ("metadata", "tags", "augmentation")
_REQUIRED = ("observation_id", "sample_id")
_AUGMENTATION_MEMBERS = ("transform_id", "params_fingerprint", "metadata")

# What each kind of column may hold, by pandas dtype kind.
_STRING_KINDS = ("O", "U", "S")
_ID_GRAMMAR = re.compile(r"[A-Za-z0-9._-]{1,128}")

# Positions of a failure: reading errors first (the library reads the whole
# table before judging it), then the first failing row, whose rules fire in
# this order, then the dangling origins.
_DUPLICATE, _CONFLICT, _ROW = 0, 1, 2


# ---------------------------------------------------------------------------
# Values and rows


def _is_null(v: Any) -> bool:
    if v is None or v is pd.NA or v is pd.NaT:
        return True
    return isinstance(v, float) and math.isnan(v)


def _json_string(v: Any) -> str:
    # A value of another type reaches the reader as it is, which refuses it
    # with its usual "invalid type" message.
    if isinstance(v, np.generic):
        v = v.item()
    return json.dumps(v, ensure_ascii=False)


def _object_text(v: Any, raw: bool = False) -> str:
    """A JSON object given as text goes into the document as it stands when it
    is one complete JSON object. Other text is written as a JSON string, so
    that it cannot change the document around it and the reader refuses it
    where an object belongs; with `raw`, it goes in as it stands, for the
    reader's own message about that text."""
    if isinstance(v, str):
        if raw:
            return v
        try:
            parsed = json.loads(v)
        except ValueError:
            parsed = None
        if isinstance(parsed, dict):
            return v
    return _json_string(v)


def _augmentation_members(v: Any, raw: bool = False) -> list[tuple[str, str]]:
    if isinstance(v, dict):
        out = []
        for name in _AUGMENTATION_MEMBERS:
            item = v.get(name)
            if _is_null(item):
                # A struct holds every member; a null transform id is the
                # reader's null where a string belongs.
                if name == "transform_id":
                    out.append((name, "null"))
                continue
            out.append((name, _object_text(item, raw) if name == "metadata" else _json_string(item)))
        return out
    raise TypeError


def _member_texts(row: dict[str, Any], raw: bool = False) -> list[tuple[str, str]]:
    """The row's members as (name, JSON text) in declaration order, leaving
    out those that read as absent."""
    out = []
    for name in _MEMBERS:
        v = row.get(name)
        if name in _BOOL_MEMBERS:
            if _is_null(v):
                continue
            out.append((name, "true" if v is True or (isinstance(v, np.bool_) and bool(v)) else
                        "false" if v is False or isinstance(v, np.bool_) else _json_string(v)))
            continue
        if name == "tags":
            if v is None or (not isinstance(v, (list, tuple, np.ndarray)) and _is_null(v)):
                continue
            if isinstance(v, (list, tuple, np.ndarray)):
                items = ",".join("null" if _is_null(t) else _json_string(t) for t in v)
                out.append((name, "[" + items + "]"))
            else:
                out.append((name, _json_string(v)))
            continue
        if _is_null(v):
            if name in _REQUIRED:
                out.append((name, "null"))
            continue
        if name == "metadata":
            out.append((name, _object_text(v, raw)))
        elif name == "augmentation":
            try:
                members = _augmentation_members(v, raw)
            except TypeError:
                out.append((name, _json_string(str(v))))
                continue
            out.append((name, "{" + ",".join(f'"{k}":{t}' for k, t in members) + "}"))
        else:
            out.append((name, _json_string(v)))
    return out


def _row_text(row: dict[str, Any], raw: bool = False) -> str:
    return "{" + ",".join(f'"{k}":{t}' for k, t in _member_texts(row, raw)) + "}"


def _table_text(row_texts: Sequence[str]) -> str:
    # One row per line: a reading error's line number names its row.
    return '{"rows":[\n' + ",\n".join(row_texts) + "\n]}"


def _records(pdf: pd.DataFrame) -> list[dict[str, Any]]:
    cols = [c for c in _MEMBERS if c in pdf.columns]
    return pdf[cols].to_dict("records") if len(pdf) else []


# ---------------------------------------------------------------------------
# Exceptions


def _error_of(call: Callable[[], Any]) -> Optional[_core.NomvikDataError]:
    try:
        call()
    except _core.NomvikDataError as e:
        return e
    return None


def _with_detail(e: _core.NomvikDataError, detail: str) -> _core.NomvikDataError:
    """The same error with a new detail text (a reading error placed by row
    and column instead of by line and column)."""
    old_detail = e.context["detail"]
    message = str(e)[: len(str(e)) - len(old_detail)] + detail
    out = type(e)(message)
    for name in ("category", "code", "severity", "remediation_hint"):
        setattr(out, name, getattr(e, name))
    out.context = {"detail": detail}
    out.context_json = json.dumps(out.context, ensure_ascii=False, separators=(",", ":"))
    descriptor = json.loads(e.descriptor_json)
    descriptor["message"] = message
    descriptor["context"] = out.context
    out.descriptor_json = json.dumps(descriptor, ensure_ascii=False, separators=(",", ":"))
    return out


_POSITION = re.compile(r" at line \d+ column \d+\Z")


def _strip_position(e: _core.NomvikDataError) -> str:
    return _POSITION.sub("", e.context["detail"])


def _is_reading(e: _core.NomvikDataError) -> bool:
    return e.code == "serialization_error"


def _is_dangling(e: _core.NomvikDataError) -> bool:
    return e.code == "data_contract_validation" and e.context["detail"].endswith("is not present as an observation")


def _check(row_texts: Sequence[str]) -> Optional[_core.NomvikDataError]:
    return _error_of(lambda: _core.validate_sample_relation_table_json(_table_text(row_texts)))


def _reading_error_of_row(row: dict[str, Any], position: int) -> _core.NomvikDataError:
    """The reader's error for one row, placed at the row and the first member
    (in declaration order) whose value the reader refuses."""
    # Object texts that are not one JSON object go in as they stand, for the
    # reader's message about them, unless that lets the row read.
    raw = True
    whole = _check([_row_text(row, raw)])
    if whole is None or not _is_reading(whole):
        raw = False
        whole = _check([_row_text(row, raw)])
    assert whole is not None and _is_reading(whole)
    members = _member_texts(row, raw)

    def fails(prefix: list[tuple[str, str]]) -> bool:
        present = {k for k, _ in prefix}
        filler = [(k, '"x"') for k in _REQUIRED if k not in present]
        e = _check(["{" + ",".join(f'"{k}":{t}' for k, t in prefix + filler) + "}"])
        return e is not None and _is_reading(e)

    column = next((k for j, (k, _) in enumerate(members) if fails(members[: j + 1])), None)
    if column == "augmentation":
        try:
            parts = _augmentation_members(row.get("augmentation"), raw)
        except TypeError:
            parts = None
        if parts is not None:
            head = [m for m in members if m[0] != "augmentation"]
            for j in range(len(parts)):
                sub = parts[: j + 1]
                if "transform_id" not in {k for k, _ in sub}:
                    sub = sub + [("transform_id", '"t"')]
                text = "{" + ",".join(f'"{k}":{t}' for k, t in sub) + "}"
                if fails(head + [("augmentation", text)]):
                    column = "augmentation." + parts[j][0]
                    break
    if column is None:
        # A reading fault that shows only with the whole row, such as a
        # missing required member.
        column = next((k for k in _REQUIRED if k not in dict(members)), members[-1][0] if members else _REQUIRED[0])
    return _with_detail(whole, f"{_strip_position(whole)} at row {position} column `{column}`")


def _column_error(name: str, dtype: Any, accepted: str) -> _core.NomvikDataError:
    e = _error_of(lambda: _core.validate_sample_relation_table_json('{"rows":[{"observation_id":1}]}'))
    assert e is not None
    return _with_detail(e, f"column `{name}` has type {dtype}; accepted: {accepted}")


def _missing_column_error(name: str) -> _core.NomvikDataError:
    other = [k for k in _REQUIRED if k != name][0]
    e = _error_of(lambda: _core.validate_sample_relation_table_json('{"rows":[{"%s":"x"}]}' % other))
    assert e is not None
    return _with_detail(e, _strip_position(e))


def _check_columns(ddf: dd.DataFrame) -> None:
    """Columns are judged before any row: required ones present, each of a
    kind that can hold its member."""
    if not isinstance(ddf, dd.DataFrame):
        raise TypeError(f"expected a dask.dataframe.DataFrame, got {type(ddf).__name__}")
    for name in _REQUIRED:
        if name not in ddf.columns:
            raise _missing_column_error(name)
    for name in _MEMBERS:
        if name not in ddf.columns:
            continue
        dtype = ddf.dtypes[name]
        if name in _BOOL_MEMBERS:
            ok = pd.api.types.is_bool_dtype(dtype) or dtype == object
            accepted = "bool, boolean, or object holding booleans and nulls"
        elif name in ("tags", "augmentation"):
            ok = dtype == object or isinstance(dtype, pd.ArrowDtype)
            accepted = "object or arrow (lists of strings)" if name == "tags" else "object or arrow (structs)"
        else:
            ok = pd.api.types.is_string_dtype(dtype) or dtype == object or (
                isinstance(dtype, pd.CategoricalDtype) and pd.api.types.is_string_dtype(dtype.categories.dtype))
            accepted = "string, object holding strings and nulls, or categorical of strings"
        if not ok:
            raise _column_error(name, dtype, accepted)


# ---------------------------------------------------------------------------
# Rules of one row, inside each partition


def _bad_ids(records: list[dict[str, Any]]) -> int:
    """The first row whose observation, sample or origin id the reader would
    refuse (these three are renamed in the partition's document)."""
    for i, r in enumerate(records):
        for name in ("observation_id", "sample_id", "origin_id"):
            v = r.get(name)
            if name == "origin_id" and _is_null(v):
                continue
            if not isinstance(v, str) or not _ID_GRAMMAR.fullmatch(v):
                return i
    return -1


def _renamed_text(i: int, r: dict[str, Any]) -> str:
    renamed = dict(r)
    renamed["observation_id"] = f"r{i}"
    renamed["sample_id"] = f"r{i}"
    origin = r.get("origin_id")
    if not _is_null(origin):
        renamed["origin_id"] = f"r{i}" if origin == r.get("observation_id") else f"q{i}"
    return _row_text(renamed)


def _first_failing(texts: list[str], fault: Callable[[Optional[_core.NomvikDataError]], bool]) -> int:
    """The first row whose rules fail, given that a row's verdict depends on
    that row alone: halve the range, keep the half that still fails."""
    lo, hi = 0, len(texts)
    if not fault(_check(texts)):
        return -1
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if fault(_check(texts[lo:mid])):
            hi = mid
        else:
            lo = mid
    return lo


def _row_pass(pdf: pd.DataFrame) -> pd.DataFrame:
    """Per partition: its length, its first row with a reading fault and its
    first row failing a rule of the row alone (-1: none)."""
    records = _records(pdf)
    reading, rule = -1, -1
    if records:
        texts = [_renamed_text(i, r) for i, r in enumerate(records)]
        bad = _bad_ids(records)
        whole = _check(texts)
        if whole is not None and _is_reading(whole):
            end = bad + 1 if bad >= 0 else len(texts)
            found = _first_failing(texts[:end], lambda e: e is not None and _is_reading(e))
            reading = found if found >= 0 else bad
        elif bad >= 0:
            reading = bad
        elif whole is not None and not _is_dangling(whole):
            rule = _first_failing(texts, lambda e: e is not None and not _is_dangling(e))
    return pd.DataFrame({"n": [len(pdf)], "reading": [reading], "rule": [rule]})


_ROW_PASS_META = pd.DataFrame({"n": pd.Series([], dtype="int64"), "reading": pd.Series([], dtype="int64"),
                               "rule": pd.Series([], dtype="int64")})


# ---------------------------------------------------------------------------
# Cross-row rules, as Dask operations

# A row's place: its partition number in the high bits, its index in the
# partition in the low ones. Ordering these orders rows as the table does,
# without knowing the partition lengths first; the client turns a place into
# a row number once the lengths are in.
_PLACE_BITS = 40
_ID_COLUMNS = ("observation_id", "sample_id", "group_id", "origin_id")
_STRING = pd.StringDtype()


def _ids_frame(pdf: pd.DataFrame, partition_info: Any = None) -> pd.DataFrame:
    start = (partition_info["number"] if partition_info else 0) << _PLACE_BITS
    out = pd.DataFrame({"pos": np.arange(start, start + len(pdf), dtype="int64")})
    for name in _ID_COLUMNS:
        col = pdf[name] if name in pdf.columns else pd.Series([None] * len(pdf), dtype=object)
        out[name] = pd.array(col.astype(object).where(col.notna(), None).to_numpy(), dtype=_STRING)
    return out


_IDS_META = pd.DataFrame({"pos": pd.Series([], dtype="int64"),
                          **{k: pd.Series([], dtype=_STRING) for k in _ID_COLUMNS}})


def _first_duplicates(pdf: pd.DataFrame) -> pd.DataFrame:
    """Rows whose observation id an earlier row holds: each with the place
    of that earlier row."""
    pdf = pdf.sort_values("pos", kind="stable")
    first = pdf.groupby("observation_id", sort=False)["pos"].transform("min")
    hit = pdf["pos"] != first
    return pd.DataFrame({"pos": pdf["pos"][hit].to_numpy(), "other": first[hit].to_numpy()})


def _first_conflicts(pdf: pd.DataFrame) -> pd.DataFrame:
    """Rows that declare a group differing from the one the first grouped
    row of their sample recorded: each with the place of that row."""
    pdf = pdf[pdf["group_id"].notna()].sort_values("pos", kind="stable")
    g = pdf.groupby("sample_id", sort=False)
    first_group = g["group_id"].transform("first")
    first_pos = g["pos"].transform("first")
    hit = pdf["group_id"] != first_group
    return pd.DataFrame({"pos": pdf["pos"][hit].to_numpy(), "other": first_pos[hit].to_numpy()})


_PAIR_META = pd.DataFrame({"pos": pd.Series([], dtype="int64"), "other": pd.Series([], dtype="int64")})


def _smallest(frame: dd.DataFrame, keys: list[str]) -> Any:
    """The row with the smallest keys, reduced where the rows live: each
    partition sends one row at most."""
    def take(p: pd.DataFrame) -> pd.DataFrame:
        return p.sort_values(keys, kind="stable").head(1)
    return frame.reduction(take, take, meta=frame._meta)


def _first(frame: pd.DataFrame) -> Optional[pd.Series]:
    return frame.iloc[0] if len(frame) else None


class _Table:
    """The table's checks as one lazy graph: the rules of a row alone in each
    partition, and the cross-row rules on a narrow frame of identifiers that
    carries each row's place."""

    def __init__(self, ddf: dd.DataFrame):
        _check_columns(ddf)
        self.ddf = ddf
        self.columns = [c for c in _MEMBERS if c in ddf.columns]
        self.ids = ddf.map_partitions(_ids_frame, meta=_IDS_META)
        self.offsets: list[int] = []

    def lazy(self) -> dict[str, Any]:
        ids = self.ids
        origins = ids[["pos", "origin_id"]].dropna(subset=["origin_id"])
        joined = origins.merge(ids[["observation_id"]], left_on="origin_id", right_on="observation_id", how="left")
        return {
            "rows": self.ddf.map_partitions(_row_pass, meta=_ROW_PASS_META),
            "duplicate": _smallest(ids[["pos", "observation_id"]].shuffle("observation_id").map_partitions(
                _first_duplicates, meta=_PAIR_META), ["pos"]),
            "conflict": _smallest(ids[["pos", "sample_id", "group_id"]].dropna(subset=["group_id"]).shuffle(
                "sample_id").map_partitions(_first_conflicts, meta=_PAIR_META), ["pos"]),
            "dangling": _smallest(joined[joined["observation_id"].isna()][["pos", "origin_id"]],
                                  ["origin_id", "pos"]),
        }

    def row_number(self, place: int) -> int:
        return self.offsets[place >> _PLACE_BITS] + (place & ((1 << _PLACE_BITS) - 1))

    def rows(self, places: Sequence[int]) -> list[dict[str, Any]]:
        """The rows at these places, in the order given; only they travel to
        the client."""
        wanted: dict[int, list[int]] = {}
        for p in places:
            wanted.setdefault(p >> _PLACE_BITS, []).append(p & ((1 << _PLACE_BITS) - 1))
        picks = {k: sorted(set(idx)) for k, idx in wanted.items()}
        narrow = self.ddf[self.columns]
        frames = dask.compute(*[narrow.partitions[k].map_partitions(
            lambda df, idx=idx: df.iloc[idx], meta=narrow._meta) for k, idx in picks.items()])
        got: dict[int, dict[str, Any]] = {}
        for (k, idx), frame in zip(picks.items(), frames):
            for local, rec in zip(idx, _records(frame)):
                got[(k << _PLACE_BITS) | local] = rec
        return [got[p] for p in places]

    def judge(self, found: dict[str, Any]) -> None:
        """Raises the table's first failure, as the single-machine walk meets
        it: a reading fault anywhere, an empty table, the first failing row,
        the smallest dangling origin."""
        per_part = found["rows"]
        self.offsets = [0]
        for n in per_part["n"].tolist():
            self.offsets.append(self.offsets[-1] + n)
        reading = [(k << _PLACE_BITS) | i for k, i in enumerate(per_part["reading"].tolist()) if i >= 0]
        if reading:
            (row,) = self.rows(reading[:1])
            raise _reading_error_of_row(row, self.row_number(reading[0]))
        if self.offsets[-1] == 0:
            raise _error_of(lambda: _core.validate_sample_relation_table_json('{"rows":[]}'))
        candidates = [((k << _PLACE_BITS) | i, _ROW, -1) for k, i in enumerate(per_part["rule"].tolist()) if i >= 0]
        for name, rule in (("duplicate", _DUPLICATE), ("conflict", _CONFLICT)):
            hit = _first(found[name])
            if hit is not None:
                candidates.append((int(hit["pos"]), rule, int(hit["other"])))
        if candidates:
            place, _, other = min(candidates)
            e = _check([_row_text(r) for r in self.rows([place] if other < 0 else [other, place])])
            assert e is not None and not _is_reading(e) and not _is_dangling(e)
            raise e
        hit = _first(found["dangling"])
        if hit is not None:
            (row,) = self.rows([int(hit["pos"])])
            e = _check([_row_text(row)])
            assert e is not None and _is_dangling(e)
            raise e


# ---------------------------------------------------------------------------
# The three functions


def validate_sample_relation_table(ddf: dd.DataFrame) -> None:
    """Validates the table as the library validates it on one machine."""
    table = _Table(ddf)
    (found,) = dask.compute(table.lazy())
    table.judge(found)


def _tiny_fold_check(fold_set: dict[str, Any], rows: list[dict[str, Any]]) -> _core.NomvikDataError:
    e = _error_of(lambda: _core.validate_fold_set_against_sample_relations_json(
        json.dumps(fold_set, ensure_ascii=False), _table_text([_row_text(r) for r in rows])))
    assert e is not None
    return e


def _other_id(taken: set[str]) -> str:
    k = 0
    while f"x{k}" in taken:
        k += 1
    return f"x{k}"


def _cover_fold_set(fs_id: str, first_folds: list[dict[str, Any]], samples: list[str],
                    groups: Optional[dict[str, str]] = None) -> dict[str, Any]:
    """A fold set named as the caller's, whose folds start with the ones
    given and then validate every remaining sample once, in a fold whose id
    differs from the others, so that it passes the fold set's own rules."""
    validated = {s for f in first_folds for s in f["validation_sample_ids"]}
    rest = [s for s in samples if s not in validated]
    folds = list(first_folds)
    if rest:
        folds.append({"fold_id": _other_id({f["fold_id"] for f in folds}), "train_sample_ids": [],
                      "validation_sample_ids": rest})
    out: dict[str, Any] = {"id": fs_id, "sample_ids": samples, "folds": folds}
    if groups:
        out["sample_groups"] = groups
    return out


def _plain_row(observation: str, sample: str, **more: Any) -> dict[str, Any]:
    return {"observation_id": observation, "sample_id": sample, **more}


def _membership(folds: list[tuple[str, list[str], list[str]]], npartitions: int) -> dd.DataFrame:
    """(fold number, side: 0 train / 1 validation, sample) for every listed
    sample of every fold, spread over the workers."""
    fold, side, sample = [], [], []
    for k, (_, train, validation) in enumerate(folds):
        for which, listed in ((0, train), (1, validation)):
            fold.extend([k] * len(listed))
            side.extend([which] * len(listed))
            sample.extend(listed)
    pdf = pd.DataFrame({"fold": np.array(fold, dtype="int64"), "side": np.array(side, dtype="int64"),
                        "sample_id": pd.array(sample, dtype=_STRING)})
    return _spread(pdf, npartitions)


def _spread(pdf: pd.DataFrame, npartitions: int) -> dd.DataFrame:
    return dd.from_pandas(pdf, npartitions=max(1, min(npartitions, len(pdf) // 100_000 + 1)))


def validate_fold_set_against_sample_relations(fold_set_json: str, ddf: dd.DataFrame) -> None:
    """Checks the fold set against the table as the library does on one
    machine: the fold set on its own first, then the table, then both
    together fold by fold."""
    _core.validate_fold_set_json(fold_set_json)
    fs_id, fs_samples, folds, fs_groups = _relation_rows.fold_set_parts(fold_set_json)
    table = _Table(ddf)
    ids = table.ids
    nparts = ddf.npartitions

    # Coverage: the table's samples against the fold set's.
    table_samples = ids[["sample_id"]].drop_duplicates(split_out=nparts)
    listed = _spread(pd.DataFrame({"sample_id": pd.array(fs_samples, dtype=_STRING), "listed": True}), nparts)
    both = table_samples.assign(present=True).merge(listed, on="sample_id", how="outer")
    # Group agreement: the table's group of each grouped sample (one per
    # sample once the table is valid).
    table_groups = ids[["sample_id", "group_id"]].dropna(subset=["group_id"]).drop_duplicates(
        subset=["sample_id"], split_out=nparts)
    fold_groups = _spread(pd.DataFrame({"sample_id": pd.array(list(fs_groups), dtype=_STRING),
                                        "fold_group": pd.array(list(fs_groups.values()), dtype=_STRING)}), nparts)
    disagree = table_groups.merge(fold_groups, on="sample_id", how="inner")
    member = _membership(folds, nparts)
    (found,) = dask.compute({
        "table": table.lazy(),
        "missing": _smallest(both[both["listed"].isna()][["sample_id"]], ["sample_id"]),
        "absent": _smallest(both[both["present"].isna()][["sample_id"]], ["sample_id"]),
        "disagree": _smallest(disagree[disagree["group_id"] != disagree["fold_group"]], ["sample_id"]),
        "group_leak": _group_leaks(table_groups, member),
        "origin_leak": _origin_leaks(ids, member),
    })
    table.judge(found["table"])

    hit = _first(found["missing"])
    if hit is not None:
        missing = hit["sample_id"]
        raise _tiny_fold_check(_cover_fold_set(fs_id, [], [_other_id({missing})]), [_plain_row("o", missing)])
    hit = _first(found["absent"])
    if hit is not None:
        absent = hit["sample_id"]
        other = _other_id({absent})
        raise _tiny_fold_check(_cover_fold_set(fs_id, [], [absent, other]), [_plain_row("o", other)])
    hit = _first(found["disagree"])
    if hit is not None:
        s, g, fg = hit["sample_id"], hit["group_id"], hit["fold_group"]
        raise _tiny_fold_check(_cover_fold_set(fs_id, [], [s], {s: fg}), [_plain_row("o", s, group_id=g)])

    # Per fold in list order: the group boundary, then the origin boundary.
    leaks = []
    hit = _first(found["group_leak"])
    if hit is not None:
        leaks.append((int(hit["fold"]), 0, hit))
    hit = _first(found["origin_leak"])
    if hit is not None:
        leaks.append((int(hit["fold"]), 1, hit))
    if not leaks:
        return
    k, kind, r = min(leaks, key=lambda t: t[:2])
    fold_id = folds[k][0]
    if kind == 0:
        t, v, g = r["train_sample"], r["validation_sample"], r["group_id"]
        fold = {"fold_id": fold_id, "train_sample_ids": [t], "validation_sample_ids": [v]}
        raise _tiny_fold_check(_cover_fold_set(fs_id, [fold], [t, v]),
                               [_plain_row("o1", t, group_id=g), _plain_row("o2", v, group_id=g)])
    own, origin_sample, origin = r["sample_id"], r["origin_sample"], r["origin_id"]
    train, validation = (own, origin_sample) if int(r["side"]) == 0 else (origin_sample, own)
    fold = {"fold_id": fold_id, "train_sample_ids": [train], "validation_sample_ids": [validation]}
    raise _tiny_fold_check(_cover_fold_set(fs_id, [fold], [own, origin_sample]),
                           [_plain_row(origin, origin_sample),
                            _plain_row(_other_id({origin}), own, augmented=True, origin_id=origin)])


def _group_leaks(table_groups: dd.DataFrame, member: dd.DataFrame) -> Any:
    """The first fold (in list order) with a validation sample whose group,
    by the table, a training sample of the fold shares: the smallest such
    validation sample, with one such training sample."""
    m = member.merge(table_groups, on="sample_id", how="inner")

    def per_fold_group(p: pd.DataFrame) -> pd.DataFrame:
        train = p[p["side"] == 0].groupby(["fold", "group_id"])["sample_id"].min().rename("train_sample")
        val = p[p["side"] == 1].groupby(["fold", "group_id"])["sample_id"].min().rename("validation_sample")
        return pd.concat([train, val], axis=1, join="inner").reset_index()

    meta = pd.DataFrame({"fold": pd.Series([], dtype="int64"), "group_id": pd.Series([], dtype=_STRING),
                         "train_sample": pd.Series([], dtype=_STRING),
                         "validation_sample": pd.Series([], dtype=_STRING)})
    leaks = m.shuffle(["fold", "group_id"]).map_partitions(per_fold_group, meta=meta)
    return _smallest(leaks, ["fold", "validation_sample"])


def _origin_leaks(ids: dd.DataFrame, member: dd.DataFrame) -> Any:
    """The first fold (in list order) with a row whose own sample and whose
    origin's sample sit on opposite sides of it: the first such row."""
    with_origin = ids[["pos", "sample_id", "origin_id"]].dropna(subset=["origin_id"])
    origin_samples = ids[["observation_id", "sample_id"]].rename(
        columns={"observation_id": "origin_id", "sample_id": "origin_sample"})
    pairs = with_origin.merge(origin_samples, on="origin_id", how="inner")
    own = pairs.merge(member, on="sample_id", how="inner")
    other = member.rename(columns={"sample_id": "origin_sample", "side": "origin_side"})
    both = own.merge(other, on=["fold", "origin_sample"], how="inner")
    leaks = both[both["side"] != both["origin_side"]][["fold", "pos", "sample_id", "origin_id", "origin_sample",
                                                       "side"]]
    return _smallest(leaks, ["fold", "pos"])


def sample_relation_table_fingerprint(ddf: dd.DataFrame) -> str:
    """The table's fingerprint, as the library computes it on one machine:
    the table is validated, each row's canonical text is written on its
    worker, the (observation id, text) pairs are sorted by observation id
    with Dask, and one SHA-256 stream on the client takes the sorted
    partitions' texts in order, one partition at a time."""
    table = _Table(ddf)
    (found,) = dask.compute(table.lazy())
    table.judge(found)
    texts = ddf.map_partitions(_canonical_texts, meta=_CANONICAL_META)
    ordered = texts.sort_values("observation_id")
    pieces = dask.persist(*[dask.delayed(_joined)(part) for part in ordered.to_delayed()])
    separator = _relation_rows.ROWS_SEPARATOR.encode()
    digest = hashlib.sha256(_relation_rows.ROWS_PREFIX.encode())
    first = True
    for piece in pieces:
        (data,) = dask.compute(piece)
        if data:
            if not first:
                digest.update(separator)
            digest.update(data)
            first = False
    digest.update(_relation_rows.ROWS_SUFFIX.encode())
    return digest.hexdigest()


_CANONICAL_META = pd.DataFrame({"observation_id": pd.Series([], dtype=_STRING), "text": pd.Series([], dtype=_STRING)})


def _canonical_texts(pdf: pd.DataFrame) -> pd.DataFrame:
    records = _records(pdf)
    texts = _relation_rows.canonical_rows(_table_text([_row_text(r) for r in records])) if records else []
    return pd.DataFrame({"observation_id": pd.array([r["observation_id"] for r in records], dtype=_STRING),
                         "text": pd.array(texts, dtype=_STRING)})


def _joined(pdf: pd.DataFrame) -> bytes:
    return _relation_rows.ROWS_SEPARATOR.join(pdf["text"].tolist()).encode()
