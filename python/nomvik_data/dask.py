"""Sample relation checks on a Dask cluster, with the single-machine verdicts.

Three functions take a ``dask.dataframe.DataFrame`` holding a sample
relation table, one column per member of a relation row, as
``nomvik_data.arrow`` reads them (``observation_id`` and ``sample_id``
required; ``source_id``, ``target_id``, ``group_id``, ``origin_id``,
``repetition_id`` strings or nulls; ``augmented`` and ``excluded`` booleans,
a null or missing column being false; ``metadata`` a JSON object as text;
``tags`` a list of strings; ``augmentation`` a struct of ``transform_id``,
``params_fingerprint`` and ``metadata``). Other columns are ignored. Row
order is partition order, then row order within a partition.

Each function has the outcome of its ``nomvik_data.arrow`` counterpart on the
whole table (the partitions concatenated in order, as one Arrow table): the
same exception class, code, message and context, and the same fingerprint.
A reading error names its row as " at row {i} column `{name}`", ``i``
counting rows from 0 across the whole table.

How the work is split
---------------------
Each partition becomes an Arrow table on its worker
(``pyarrow.Table.from_pandas``, no copy for Arrow-backed columns) and goes
through the library's compiled Arrow path: the reading rules and the rules
of a row alone (origin and augmented flag, augmentation metadata,
self-origin). A partition reports its length, whether its columns were
refused, its first row that cannot be read and its first row failing a rule
of its own (found by halving the partition while it still fails). Cross-row
rules run as Dask operations on a narrow frame of identifiers that carries
each row's place (partition number and index within it): duplicate
observation ids and conflicting groups by a shuffle on observation and on
sample, dangling origins by a merge against the observation ids, and for a
fold set the coverage, group agreement and the group and origin boundary of
each fold by merges against the fold membership. Each gives, per rule, its
first failing place; the client picks the earliest, in the order the
single-machine walk meets them.

The exact exception is then produced by the library itself on a tiny table:
for a column or reading fault, that partition's columns or that one row,
read with the row's global number as the first row number; for a rule, the
handful of rows the failure involves, in their original order, written by
the library on their workers (and for the fold rules a fold set reduced to
the samples involved). This is sound because every rule decides a row's
failure from that row and the rows the rule names: the earlier row with the
same observation id, the first row that recorded the sample's group, the row
declaring an origin, the samples of one fold. Every row before the failing
one passes all rules, so leaving them out changes neither which rule fires
first on the failing row nor its text.

What moves between machines
---------------------------
With N rows, S samples, G grouped samples, K folds and P partitions:

- ``validate_sample_relation_table``: the shuffles move the identifier
  columns (observation id, sample id, group id, place: O(N)) between
  workers once each; the merge for origins moves the origins and observation
  ids, O(N). The client receives O(P) small records (lengths, first faulty
  row of each partition, one minimum per rule) and, on failure, a few rows.
- ``validate_fold_set_against_sample_relations``: the above, plus the fold
  membership (O(S*K) pairs, built from the fold set the client holds and
  spread over the workers), a merge of the distinct samples (O(S)) and of
  the sample groups (O(G)) with it, and a merge of the rows declaring an
  origin with their fold membership, O(rows with an origin * K). The client
  receives O(K) minima.
- ``sample_relation_table_fingerprint``: the validation above; then each
  row's canonical text is written by the library on the worker holding the
  row, and the (observation id, text) pairs are sorted by observation id
  (O(N) bytes through the shuffle, about the size of the table as compact
  JSON); each sorted partition's texts are fetched one partition at a time
  into one SHA-256 stream, so the client holds one partition's bytes at a
  time, never the table.
"""

from __future__ import annotations

import hashlib
import json
import re
from typing import Any, Callable, Generator, Optional, Sequence

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

import _nomvik_data as _core
from nomvik_data import _arrow

__all__ = [
    "validate_sample_relation_table",
    "validate_fold_set_against_sample_relations",
    "sample_relation_table_fingerprint",
]

# The members of a relation row, as columns; other columns are ignored.
_MEMBERS = ("observation_id", "sample_id", "source_id", "target_id", "group_id", "origin_id", "repetition_id",
            "augmented", "excluded", "metadata", "tags", "augmentation")

# At the same row, the single-machine walk meets a duplicate observation id
# first, then a group conflict, then the rules of the row alone.
_DUPLICATE, _CONFLICT, _ROW = 0, 1, 2


def _error_of(call: Callable[[], Any]) -> Optional[_core.NomvikDataError]:
    try:
        call()
    except _core.NomvikDataError as e:
        return e
    return None


def _is_reading(e: _core.NomvikDataError) -> bool:
    return e.code == "serialization_error"


def _is_dangling(e: _core.NomvikDataError) -> bool:
    return e.code == "data_contract_validation" and e.context["detail"].endswith("is not present as an observation")


def _arrow_table(pdf: pd.DataFrame) -> pa.Table:
    """The partition's member columns as an Arrow table, as the Arrow path
    reads them."""
    return pa.Table.from_pandas(pdf[[c for c in _MEMBERS if c in pdf.columns]], preserve_index=False)


def _rows_document(texts: Sequence[str]) -> str:
    return _arrow.ROWS_PREFIX + _arrow.ROW_SEPARATOR.join(texts) + _arrow.ROWS_SUFFIX


# ---------------------------------------------------------------------------
# Plans: each function is a generator that yields the Dask collections it
# needs next (a dict or list of them) and receives them computed, until it
# returns its result or raises its verdict. A function runs its plan alone;
# several plans can also advance together, one compute per step for all of
# them, which is how many small tables are checked at once.

_Plan = Generator[Any, Any, Any]


def _run(plan: _Plan) -> Any:
    """Drives one plan to its end: its result, or its exception."""
    try:
        wanted = next(plan)
        while True:
            (got,) = dask.compute(wanted)
            wanted = plan.send(got)
    except StopIteration as stop:
        return stop.value


def _run_many(plans: Sequence[_Plan]) -> list[Callable[[], Any]]:
    """Drives the plans in step, one compute per step for all those still
    running. Returns, for each plan, a call that returns its result or
    raises its exception, as running it alone would."""
    outcomes: list[Optional[Callable[[], Any]]] = [None] * len(plans)
    wanted: dict[int, Any] = {}

    def advance(k: int, step: Callable[[], Any]) -> None:
        try:
            wanted[k] = step()
        except StopIteration as stop:
            value = stop.value
            outcomes[k] = lambda: value
        except Exception as e:  # noqa: BLE001 - handed back to the caller as is
            outcomes[k] = _raiser(e)

    for k, plan in enumerate(plans):
        advance(k, plan.__next__)
    while wanted:
        keys = list(wanted)
        got = dask.compute(*[wanted.pop(k) for k in keys])
        for k, value in zip(keys, got):
            advance(k, lambda: plans[k].send(value))
    return outcomes  # type: ignore[return-value]


def _raiser(e: Exception) -> Callable[[], Any]:
    def again() -> Any:
        raise e
    return again


def _texts(pieces: Sequence[pa.Table]) -> list[str]:
    return [_arrow.rows_json(t) for t in pieces]


# ---------------------------------------------------------------------------
# Rules of one row, inside each partition

_ROW_AT = re.compile(r" at row (\d+) column `[^`]*`\Z")


def _first_failing_row(table: pa.Table) -> int:
    """The first row failing a rule of its own, in a table whose rows all
    read and one of which fails: such a verdict depends on the row alone, so
    halve the range and keep the half that still fails."""
    lo, hi = 0, table.num_rows
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if _error_of(lambda: _arrow.check_rows(table.slice(lo, mid - lo))) is not None:
            hi = mid
        else:
            lo = mid
    return lo


def _row_pass(pdf: pd.DataFrame) -> pd.DataFrame:
    """Per partition: its length, whether its columns are refused (1) or not
    (0), its first row that cannot be read and its first row failing a rule
    of the row alone (-1: none)."""
    table = _arrow_table(pdf)
    columns, reading, rule = 0, -1, -1
    e = _error_of(lambda: _arrow.check_rows(table))
    if e is not None:
        at = _ROW_AT.search(str(e)) if _is_reading(e) else None
        if at is not None:
            reading = int(at.group(1))
        elif _is_reading(e):
            columns = 1
        else:
            rule = _first_failing_row(table)
    return pd.DataFrame({"n": [len(pdf)], "columns": [columns], "reading": [reading], "rule": [rule]})


_ROW_PASS_META = pd.DataFrame({k: pd.Series([], dtype="int64") for k in ("n", "columns", "reading", "rule")})


# ---------------------------------------------------------------------------
# Cross-row rules, as Dask operations

# A row's place: its partition number in the high bits, its index in the
# partition in the low ones. Ordering these orders rows as the table does,
# without knowing the partition lengths first; the client turns a place into
# a row number once the lengths are in.
_PLACE_BITS = 40
# Rows per partition in the cross-row stage.
_CROSS_ROWS_PER_PARTITION = 1_000_000
_ID_COLUMNS = ("observation_id", "sample_id", "group_id", "origin_id")
_STRING = pd.StringDtype()


def _id_strings(col: pd.Series) -> Any:
    if pd.api.types.is_string_dtype(col.dtype) and col.dtype != object:
        return col.astype(_STRING).array
    values = col.astype(object).where(col.notna(), None).to_numpy()
    try:
        return pd.array(values, dtype=_STRING)
    except (TypeError, ValueError):
        # A value that is no string: the row pass refuses its partition, and
        # the table fails on that before any cross-row rule is looked at.
        return pd.array([v if isinstance(v, str) else None for v in values], dtype=_STRING)


def _ids_frame(pdf: pd.DataFrame, partition_info: Any = None) -> pd.DataFrame:
    start = (partition_info["number"] if partition_info else 0) << _PLACE_BITS
    out = pd.DataFrame({"pos": np.arange(start, start + len(pdf), dtype="int64")})
    for name in _ID_COLUMNS:
        out[name] = _id_strings(pdf[name]) if name in pdf.columns else pd.array([None] * len(pdf), dtype=_STRING)
    return out


_IDS_META = pd.DataFrame({"pos": pd.Series([], dtype="int64"),
                          **{k: pd.Series([], dtype=_STRING) for k in _ID_COLUMNS}})


def _by_id(pdf: pd.DataFrame) -> pd.DataFrame:
    """Each row under its observation id (kind 0) and, when it declares an
    origin, under that id too (kind 1), so that one shuffle on the id brings
    together the rows sharing an observation id and the origins with the
    observations they name."""
    named = pdf[pdf["origin_id"].notna()]
    return pd.concat([pd.DataFrame({"id": pdf["observation_id"], "pos": pdf["pos"], "kind": 0}),
                      pd.DataFrame({"id": named["origin_id"], "pos": named["pos"], "kind": 1})], ignore_index=True)


_BY_ID_META = pd.DataFrame({"id": pd.Series([], dtype=_STRING), "pos": pd.Series([], dtype="int64"),
                            "kind": pd.Series([], dtype="int64")})


def _id_faults(pdf: pd.DataFrame) -> pd.DataFrame:
    """Rows whose observation id an earlier row holds (rule 0), each with
    the place of that earlier row, and rows whose origin names no
    observation (rule 1), each with that origin."""
    observed = pdf[pdf["kind"] == 0].sort_values("pos", kind="stable")
    first = observed.groupby("id", sort=False)["pos"].transform("min")
    hit = observed["pos"] != first
    named = pdf[pdf["kind"] == 1]
    dangling = named[~named["id"].isin(observed["id"])]
    return pd.DataFrame({
        "rule": np.r_[np.zeros(int(hit.sum()), "int64"), np.ones(len(dangling), "int64")],
        "pos": np.r_[observed["pos"][hit].to_numpy(), dangling["pos"].to_numpy()],
        "other": np.r_[first[hit].to_numpy(), np.full(len(dangling), -1, "int64")],
        "origin_id": pd.array([None] * int(hit.sum()) + dangling["id"].tolist(), dtype=_STRING),
    })


_ID_FAULTS_META = pd.DataFrame({"rule": pd.Series([], dtype="int64"), "pos": pd.Series([], dtype="int64"),
                                "other": pd.Series([], dtype="int64"), "origin_id": pd.Series([], dtype=_STRING)})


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


def _slice(pdf: pd.DataFrame, start: int, count: int) -> pa.Table:
    return _arrow_table(pdf).slice(start, count)


class _Table:
    """The table's checks as one lazy graph: the rules of a row alone in each
    partition, and the cross-row rules on a narrow frame of identifiers that
    carries each row's place."""

    def __init__(self, ddf: dd.DataFrame):
        if not isinstance(ddf, dd.DataFrame):
            raise TypeError(f"expected a dask.dataframe.DataFrame, got {type(ddf).__name__}")
        # Columns are judged before any row. The frame's declared columns
        # settle a missing required column or one of a refused type here, on
        # the client; an object column's values are judged in its partitions.
        e = _error_of(lambda: _arrow.check_rows(_arrow_table(ddf._meta.iloc[:0])))
        if e is not None:
            raise e
        self.ddf = ddf
        self.offsets: list[int] = []
        self.row_rules: list[int] = []
        self.ids: Any = None

    def rows(self) -> dd.DataFrame:
        """One record per partition from the rules of a row alone: the first
        step of every plan, so that the cross-row stage knows the table's
        size and is skipped when a reading fault settles the verdict."""
        return self.ddf.map_partitions(_row_pass, meta=_ROW_PASS_META)

    def read(self, per_part: pd.DataFrame) -> _Plan:
        """Raises refused columns, the first reading fault anywhere, or the
        verdict on an empty table; otherwise lays out the narrow frame of
        identifiers the cross-row rules work on. A plan step: it asks for
        the one partition or row a reading fault involves."""
        self.offsets = [0]
        for n in per_part["n"].tolist():
            self.offsets.append(self.offsets[-1] + n)
        refused = [k for k, c in enumerate(per_part["columns"].tolist()) if c]
        if refused:
            (piece,) = yield self._cuts([(refused[0], 0, 0)])
            _arrow.check_rows(piece)
            raise AssertionError("a partition's columns were refused, but not again")
        reading = [(k, i) for k, i in enumerate(per_part["reading"].tolist()) if i >= 0]
        if reading:
            k, i = reading[0]
            (piece,) = yield self._cuts([(k, i, 1)])
            _arrow.check_rows(piece, row_offset=self.offsets[k] + i)
            raise AssertionError("a row could not be read, but was read again")
        if self.offsets[-1] == 0:
            _core.validate_sample_relation_table_json(_rows_document([]))
        self.row_rules = per_part["rule"].tolist()
        ids = self.ddf.map_partitions(_ids_frame, meta=_IDS_META)
        # The cross-row stage gets as many partitions as the table's size
        # asks for, at most the table's own: each partition of a shuffle
        # costs the scheduler tasks, and a small table needs only one.
        wanted = max(1, min(ids.npartitions, -(-self.offsets[-1] // _CROSS_ROWS_PER_PARTITION)))
        self.ids = ids.repartition(npartitions=wanted) if wanted < ids.npartitions else ids

    def cross(self) -> dict[str, Any]:
        """The cross-row rules as one lazy graph: per rule, its first
        failing place."""
        ids = self.ids
        faults = ids[["pos", "observation_id", "origin_id"]].map_partitions(_by_id, meta=_BY_ID_META).shuffle(
            "id").map_partitions(_id_faults, meta=_ID_FAULTS_META)
        return {
            "duplicate": _smallest(faults[faults["rule"] == 0][["pos", "other"]], ["pos"]),
            "conflict": _smallest(ids[["pos", "sample_id", "group_id"]].dropna(subset=["group_id"]).shuffle(
                "sample_id").map_partitions(_first_conflicts, meta=_PAIR_META), ["pos"]),
            "dangling": _smallest(faults[faults["rule"] == 1][["pos", "origin_id"]], ["origin_id", "pos"]),
        }

    def row_number(self, place: int) -> int:
        return self.offsets[place >> _PLACE_BITS] + (place & ((1 << _PLACE_BITS) - 1))

    def _cuts(self, picks: Sequence[tuple[int, int, int]]) -> list[Any]:
        """Arrow slices (partition, first row, row count) of the table, in the
        order given, to be cut on the workers; only they travel to the
        client."""
        parts = self.ddf.to_delayed()
        cut = dask.delayed(_slice)
        return [cut(parts[k], a, n) for k, a, n in picks]

    def _text_cuts(self, places: Sequence[int]) -> list[Any]:
        low = (1 << _PLACE_BITS) - 1
        return self._cuts([(p >> _PLACE_BITS, p & low, 1) for p in places])

    def judge(self, found: dict[str, Any]) -> _Plan:
        """Raises the table's first failure among its rows, as the
        single-machine walk meets it (the first failing row, then the
        smallest dangling origin), once reading faults are ruled out. A plan
        step: it asks for the few rows a failure involves."""
        candidates = [((k << _PLACE_BITS) | i, _ROW, -1) for k, i in enumerate(self.row_rules) if i >= 0]
        for name, rule in (("duplicate", _DUPLICATE), ("conflict", _CONFLICT)):
            hit = _first(found[name])
            if hit is not None:
                candidates.append((int(hit["pos"]), rule, int(hit["other"])))
        if candidates:
            place, _, other = min(candidates)
            pieces = yield self._text_cuts([place] if other < 0 else [other, place])
            e = _error_of(lambda: _core.validate_sample_relation_table_json(_rows_document(_texts(pieces))))
            assert e is not None and not _is_reading(e) and not _is_dangling(e)
            raise e
        hit = _first(found["dangling"])
        if hit is not None:
            pieces = yield self._text_cuts([int(hit["pos"])])
            e = _error_of(lambda: _core.validate_sample_relation_table_json(_rows_document(_texts(pieces))))
            assert e is not None and _is_dangling(e)
            raise e


# ---------------------------------------------------------------------------
# The three functions


def validate_sample_relation_table(ddf: dd.DataFrame) -> None:
    """Validates the table as the library validates it on one machine."""
    _run(_validate_plan(ddf))


def _validate_plan(ddf: dd.DataFrame) -> _Plan:
    table = _Table(ddf)
    yield from table.read((yield table.rows()))
    yield from table.judge((yield table.cross()))


def _tiny_fold_check(fold_set: dict[str, Any], rows: list[dict[str, Any]]) -> _core.NomvikDataError:
    e = _error_of(lambda: _core.validate_fold_set_against_sample_relations_json(
        json.dumps(fold_set, ensure_ascii=False), json.dumps({"rows": rows}, ensure_ascii=False)))
    assert e is not None
    return e


def _fold_set_parts(text: str) -> tuple[str, list[str], list[tuple[str, list[str], list[str]]], dict[str, str]]:
    """The fold set the library has just read and judged, as (id, sample
    ids, [(fold id, training, validation)], {sample: group}). A record may be
    given as the array of its member values in declaration order."""
    def members(record: Any, names: tuple[str, ...]) -> dict[str, Any]:
        return dict(zip(names, record)) if isinstance(record, list) else record

    fs = members(json.loads(text), ("id", "sample_ids", "folds", "sample_groups"))
    folds = [members(f, ("fold_id", "train_sample_ids", "validation_sample_ids")) for f in fs["folds"]]
    return (fs["id"], list(fs["sample_ids"]),
            [(f["fold_id"], f.get("train_sample_ids") or [], f.get("validation_sample_ids") or []) for f in folds],
            dict(fs.get("sample_groups") or {}))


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
    _run(_fold_plan(fold_set_json, ddf))


def _fold_plan(fold_set_json: str, ddf: dd.DataFrame) -> _Plan:
    _core.validate_fold_set_json(fold_set_json)
    fs_id, fs_samples, folds, fs_groups = _fold_set_parts(fold_set_json)
    table = _Table(ddf)
    yield from table.read((yield table.rows()))
    ids = table.ids
    nparts = ids.npartitions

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
    found = yield {
        "table": table.cross(),
        "missing": _smallest(both[both["listed"].isna()][["sample_id"]], ["sample_id"]),
        "absent": _smallest(both[both["present"].isna()][["sample_id"]], ["sample_id"]),
        "disagree": _smallest(disagree[disagree["group_id"] != disagree["fold_group"]], ["sample_id"]),
        "group_leak": _group_leaks(table_groups, member),
        "origin_leak": _origin_leaks(ids, member),
    }
    yield from table.judge(found["table"])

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
    the table is validated, each row's canonical text is written by the
    library on its worker, the (observation id, text) pairs are sorted by
    observation id with Dask, and one SHA-256 stream on the client takes the
    sorted partitions' texts in order, one partition at a time."""
    return _run(_fingerprint_plan(ddf))


def _fingerprint_plan(ddf: dd.DataFrame) -> _Plan:
    table = _Table(ddf)
    yield from table.read((yield table.rows()))
    ids = table.ids["observation_id"]
    found = yield {"table": table.cross(), "ids": ids.map_partitions(_id_sample, meta=ids._meta)}
    yield from table.judge(found["table"])
    # The sort's partition bounds come from the sample taken with the
    # validation, so the sort costs no round trip of its own.
    ordered = ddf.map_partitions(_canonical_texts, meta=_CANONICAL_META).set_index(
        "observation_id", divisions=_bounds(found["ids"].tolist(), table.ids.npartitions))
    pieces = dask.persist(*[dask.delayed(_joined)(part) for part in ordered.to_delayed()])
    separator = _arrow.ROW_SEPARATOR.encode()
    digest = hashlib.sha256(_arrow.ROWS_PREFIX.encode())
    first = True
    for piece in pieces:
        data = yield piece
        if data:
            if not first:
                digest.update(separator)
            digest.update(data)
            first = False
    digest.update(_arrow.ROWS_SUFFIX.encode())
    return digest.hexdigest()


# Observation ids each partition contributes to choosing the sort's bounds.
_SAMPLE = 64


def _id_sample(ids: pd.Series) -> pd.Series:
    """Evenly spaced ids of the sorted distinct ones, both ends included."""
    ids = ids.dropna().drop_duplicates().sort_values(ignore_index=True)
    if len(ids) > _SAMPLE:
        ids = ids.iloc[np.linspace(0, len(ids) - 1, _SAMPLE).round().astype("int64")].reset_index(drop=True)
    return ids


def _bounds(sample: list[str], npartitions: int) -> list[str]:
    """Bounds of up to npartitions ranges of observation ids, from the
    smallest id to the largest (a valid, non-empty table has some)."""
    sample = sorted(set(sample))
    n = max(1, min(npartitions, len(sample) - 1))
    picked = sorted({sample[round(i * (len(sample) - 1) / n)] for i in range(n + 1)})
    return picked if len(picked) > 1 else picked * 2


_CANONICAL_META = pd.DataFrame({"observation_id": pd.Series([], dtype=_STRING), "text": pd.Series([], dtype=_STRING)})


def _canonical_texts(pdf: pd.DataFrame) -> pd.DataFrame:
    """Each row's observation id (a string column sorts by the bytes of its
    values, as the fingerprint orders rows) and canonical text."""
    lines = _arrow.row_lines(_arrow_table(pdf))
    texts = pc.split_pattern(pa.array([lines]), _arrow.ROW_LINE_BREAK).flatten() if len(pdf) else pa.array([], pa.string())
    return pd.DataFrame({"observation_id": _id_strings(pdf["observation_id"]),
                         "text": pd.array(texts, dtype=_STRING)})


def _joined(pdf: pd.DataFrame) -> bytes:
    return _arrow.ROW_SEPARATOR.join(pdf["text"].tolist()).encode()
