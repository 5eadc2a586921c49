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
of its own (found by halving the partition while it still fails). This
pass runs first: a reading fault settles the verdict without the rest, and
the table's length sets how many partitions the cross-row stage gets (one
per million rows, at most the table's own: every partition of a shuffle
costs the scheduler tasks, and a small table needs only one).

Cross-row rules run as Dask operations on a narrow frame of identifiers
that carries each row's place (partition number and index within it). Each
row is put under its observation id, under the origin it declares and under
its sample, and one shuffle on that key brings together the rows sharing an
observation id (duplicates), the origins with the observations they name
(dangling origins) and the rows of one sample (conflicting groups). For a
fold set, a second shuffle on the sample brings each sample's presence in
the table together with the fold set's entries for it (coverage, group
agreement) and its fold membership, which a fold set that passed its own
rules reduces to one validation fold and a bit mask of training folds per
63 folds; a third, on the group and on the row declaring an origin, finds
the group and origin boundary of each fold from those. Each gives, per
rule, its first failing place; the client picks the earliest, in the order
the single-machine walk meets them. The shuffles use the method Dask is
configured with (``dataframe.shuffle.method``): the task-based one costs
least for many small tables, P2P for large ones. A table whose cross-row
stage has one partition needs no shuffle: its pieces are put together.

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
- ``validate_fold_set_against_sample_relations``: the above, plus, in the
  shuffle on the sample, the fold membership (O(S*K) pairs of a sample and
  a fold number, built from the fold set the client holds and spread over
  the workers), the distinct samples with their group (O(S)), the fold
  set's groups and two records per row declaring an origin; then, in the
  shuffle on the group and the row, per grouped sample and per half of such
  a row one validation fold and O(K/63) training masks: O(G + rows with an
  origin) records for K up to 63 folds, not O(S*K). The client receives a
  handful of records, the first failure of each rule.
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
# Met only once every row has passed.
_DANGLING = 3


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


def _texts(pieces: Sequence[pd.DataFrame]) -> list[str]:
    return [_arrow.rows_json(_arrow_table(p)) for p in pieces]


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


# The cross-row rules of the table key on two kinds of identifier: the
# observation id (duplicates, and origins naming an observation) and the
# sample id (conflicting groups). Each row is put under both, in one frame
# keyed by (space, id), so that one shuffle serves every such rule.
_OBSERVATIONS, _SAMPLES = 0, 1
# What a keyed record stands for: a row under its observation id, a row
# under the origin it declares, a row under its sample.
_OBSERVED, _NAMED, _SAMPLED = 0, 1, 2


def _keyed(pdf: pd.DataFrame) -> pd.DataFrame:
    """Each row under its observation id, under its origin when it declares
    one, and under its sample, with its place, its own sample and its group."""
    named = pdf[pdf["origin_id"].notna()]
    parts = [(_OBSERVATIONS, _OBSERVED, pdf["observation_id"], pdf),
             (_OBSERVATIONS, _NAMED, named["origin_id"], named),
             (_SAMPLES, _SAMPLED, pdf["sample_id"], pdf)]
    return pd.concat([pd.DataFrame({"space": np.full(len(rows), space, "int8"), "id": key.array,
                                    "kind": np.full(len(rows), kind, "int8"), "pos": rows["pos"].to_numpy(),
                                    "sample_id": rows["sample_id"].array, "group_id": rows["group_id"].array})
                      for space, kind, key, rows in parts], ignore_index=True)


_KEYED_META = pd.DataFrame({"space": pd.Series([], dtype="int8"), "id": pd.Series([], dtype=_STRING),
                            "kind": pd.Series([], dtype="int8"), "pos": pd.Series([], dtype="int64"),
                            "sample_id": pd.Series([], dtype=_STRING), "group_id": pd.Series([], dtype=_STRING)})


def _table_faults(pdf: pd.DataFrame) -> pd.DataFrame:
    """In one partition of the keyed frame, the first row of each rule:
    a row whose observation id an earlier row holds (with that earlier
    row's place), a row declaring a group other than the one the first
    grouped row of its sample recorded (with that row's place), and the
    smallest origin naming no observation (with the first row naming it)."""
    out = []
    pdf = pdf.sort_values("pos", kind="stable", ignore_index=True)
    observed = pdf[pdf["kind"] == _OBSERVED]
    first = observed.groupby("id", sort=False)["pos"].transform("first").to_numpy()
    hit = np.flatnonzero(observed["pos"].to_numpy() != first)
    if len(hit):
        out.append((_DUPLICATE, int(observed["pos"].iloc[hit[0]]), int(first[hit[0]]), None))
    grouped = pdf[(pdf["kind"] == _SAMPLED) & pdf["group_id"].notna()]
    g = grouped.groupby("id", sort=False)
    hit = np.flatnonzero((grouped["group_id"] != g["group_id"].transform("first")).to_numpy())
    if len(hit):
        out.append((_CONFLICT, int(grouped["pos"].iloc[hit[0]]), int(g["pos"].transform("first").iloc[hit[0]]), None))
    named = pdf[pdf["kind"] == _NAMED]
    dangling = named[~named["id"].isin(observed["id"])]
    if len(dangling):
        d = dangling.sort_values(["id", "pos"], kind="stable").iloc[0]
        out.append((_DANGLING, int(d["pos"]), -1, d["id"]))
    return pd.DataFrame({"rule": pd.array([r[0] for r in out], dtype="int64"),
                         "pos": pd.array([r[1] for r in out], dtype="int64"),
                         "other": pd.array([r[2] for r in out], dtype="int64"),
                         "origin_id": pd.array([r[3] for r in out], dtype=_STRING)})


_TABLE_FAULTS_META = _table_faults(_KEYED_META)


def _first_per_rule(p: pd.DataFrame) -> pd.DataFrame:
    """Of the faults found, the first of each rule: by place, and for a
    dangling origin by origin first."""
    dangling = p[p["rule"] == _DANGLING].sort_values(["origin_id", "pos"], kind="stable").head(1)
    rest = p[p["rule"] != _DANGLING].sort_values("pos", kind="stable").drop_duplicates("rule")
    return pd.concat([rest, dangling], ignore_index=True)


def _smallest(frame: dd.DataFrame, keys: list[str]) -> Any:
    """The row with the smallest keys, reduced where the rows live: each
    partition sends one row at most."""
    def take(p: pd.DataFrame) -> pd.DataFrame:
        return p.sort_values(keys, kind="stable").head(1)
    return frame.reduction(take, take, meta=frame._meta)


def _first(frame: pd.DataFrame) -> Optional[pd.Series]:
    return frame.iloc[0] if len(frame) else None


def _rows_of(pdf: pd.DataFrame, start: int, count: int) -> pd.DataFrame:
    return pdf.iloc[start:start + count]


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
            _arrow.check_rows(_arrow_table(piece))
            raise AssertionError("a partition's columns were refused, but not again")
        reading = [(k, i) for k, i in enumerate(per_part["reading"].tolist()) if i >= 0]
        if reading:
            k, i = reading[0]
            (piece,) = yield self._cuts([(k, i, 1)])
            _arrow.check_rows(_arrow_table(piece), row_offset=self.offsets[k] + i)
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

    def keyed(self) -> dd.DataFrame:
        """Each row under its observation id, its origin and its sample,
        shuffled on that key."""
        return self.spread(self.ids.map_partitions(_keyed, meta=_KEYED_META), ["space", "id"])

    def spread(self, frame: dd.DataFrame, keys: list[str]) -> dd.DataFrame:
        """The frame shuffled on the keys into the cross-row stage's
        partitions. A stage of one partition needs no shuffle: its pieces
        are put together, which costs the scheduler a task or two instead of
        a shuffle's rounds."""
        if self.ids.npartitions == 1:
            return frame.repartition(npartitions=1) if frame.npartitions > 1 else frame
        return frame.shuffle(keys, npartitions=self.ids.npartitions)

    def cross(self) -> dd.DataFrame:
        """The cross-row rules as one lazy graph: per rule, its first
        failing place."""
        faults = self.keyed().map_partitions(_table_faults, meta=_TABLE_FAULTS_META)
        return faults.reduction(_first_per_rule, _first_per_rule, meta=faults._meta)

    def row_number(self, place: int) -> int:
        return self.offsets[place >> _PLACE_BITS] + (place & ((1 << _PLACE_BITS) - 1))

    def _cuts(self, picks: Sequence[tuple[int, int, int]]) -> list[Any]:
        """Slices (partition, first row, row count) of the table, in the
        order given, cut on the workers; only they travel to the client,
        which reads them as the workers do."""
        return [self.ddf.partitions[k].map_partitions(_rows_of, a, n, meta=self.ddf._meta) for k, a, n in picks]

    def _text_cuts(self, places: Sequence[int]) -> list[Any]:
        low = (1 << _PLACE_BITS) - 1
        return self._cuts([(p >> _PLACE_BITS, p & low, 1) for p in places])

    def judge(self, found: pd.DataFrame) -> _Plan:
        """Raises the table's first failure among its rows, as the
        single-machine walk meets it (the first failing row, then the
        smallest dangling origin), once reading faults are ruled out. A plan
        step: it asks for the few rows a failure involves."""
        candidates = [((k << _PLACE_BITS) | i, _ROW, -1) for k, i in enumerate(self.row_rules) if i >= 0]
        first = {int(r["rule"]): r for _, r in found.iterrows()}
        for rule in (_DUPLICATE, _CONFLICT):
            if rule in first:
                candidates.append((int(first[rule]["pos"]), rule, int(first[rule]["other"])))
        if candidates:
            place, _, other = min(candidates)
            pieces = yield self._text_cuts([place] if other < 0 else [other, place])
            e = _error_of(lambda: _core.validate_sample_relation_table_json(_rows_document(_texts(pieces))))
            assert e is not None and not _is_reading(e) and not _is_dangling(e)
            raise e
        if _DANGLING in first:
            pieces = yield self._text_cuts([int(first[_DANGLING]["pos"])])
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


def _fold_set_parts(text: str) -> tuple[str, list[tuple[str, list[str], list[str]]], dict[str, str]]:
    """The fold set the library has just read and judged, as (id, [(fold id,
    training, validation)], {sample: group}). A record may be given as the
    array of its member values in declaration order. The sample list is left
    out: the checks that follow read only the folds and the groups."""
    def members(record: Any, names: tuple[str, ...]) -> dict[str, Any]:
        return dict(zip(names, record)) if isinstance(record, list) else record

    fs = members(json.loads(text), ("id", "sample_ids", "folds", "sample_groups"))
    folds = [members(f, ("fold_id", "train_sample_ids", "validation_sample_ids")) for f in fs["folds"]]
    return (fs["id"],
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


# The fold check adds two shuffles, each on a narrow frame of its own: one
# set of columns per shuffle, of which a record fills the few its kind needs.
# The first, on the sample, brings together each sample's presence in the
# table (with its group), the two halves of each row declaring an origin that
# names an observation (one under the row's own sample, one under the
# origin's), and the fold set's entries for the sample: its group and its
# fold memberships. A fold set that passed its own rules validates each of
# its samples in exactly one fold and lists nothing outside them, so there a
# sample's memberships come down to its validation fold and, per run of 63
# folds that train on it, one mask of them: that is what goes on to the
# second shuffle, on the group (the group boundary) and on the row (the
# origin boundary), a few records per grouped sample and per origin whatever
# the number of folds. Faults ride along until the last reduction.
_SAMPLE_COLUMNS = {"id": _STRING, "kind": "int8", "num": "int64", "side": "int8", "text": _STRING}
# Kinds of record under a sample (num: the fold of a membership, the place
# of a row's half; text: a group, or the origin a row declares).
_PRESENT, _OWN_HALF, _ORIGIN_HALF, _FOLD_GROUP, _MEMBER = 0, 1, 2, 3, 4
_BOUNDARY_COLUMNS = {"id": _STRING, "num": "int64", "kind": "int8", "fold": "int64", "mask": "int64",
                     "sample": _STRING, "other": _STRING}
# Kinds of record under a group (id) or a row's place (num): a validation
# fold (fold) or a training mask (fold: which run of folds, mask: which of
# them), of a grouped sample, or of a row's own sample or its origin's
# sample. Faults are kinds of their own, _FAULT + the rule.
_GROUP_VALIDATED, _GROUP_TRAINED, _OWN_VALIDATED, _OWN_TRAINED, _ORIGIN_VALIDATED, _ORIGIN_TRAINED = range(6)
_FAULT = 8
# Fold rules, in the order they are met: coverage both ways, group
# agreement, then per fold the group boundary and the origin boundary.
_MISSING, _ABSENT, _DISAGREE, _GROUP_LEAK, _ORIGIN_LEAK = 0, 1, 2, 3, 4
# Folds per training mask: the bits of a non-negative int64.
_MASK_BITS = 63


def _frame(spec: dict[str, Any], n: int, **columns: Any) -> pd.DataFrame:
    """n records with the columns of spec, those not given left null (-1
    for numbers)."""
    out = {}
    for name, dtype in spec.items():
        value = columns.get(name)
        if dtype == _STRING:
            if value is None:
                value = pa.nulls(n, pa.large_string())
            elif isinstance(value, str):
                value = np.full(n, value, dtype=object)
            out[name] = pd.array(value, dtype=_STRING)
        elif value is None or np.isscalar(value):
            out[name] = np.full(n, -1 if value is None else value, dtype)
        else:
            out[name] = np.asarray(value, dtype)
    return pd.DataFrame(out)


_SAMPLE_META = _frame(_SAMPLE_COLUMNS, 0)
_BOUNDARY_META = _frame(_BOUNDARY_COLUMNS, 0)


def _fold_set_records(segments: list[tuple[int, int, int, list[str], Optional[list[str]]]]) -> pd.DataFrame:
    """The fold set's entries as records under their sample: (kind, fold,
    side, samples, groups) per segment, built on a worker."""
    return pd.concat([_frame(_SAMPLE_COLUMNS, len(ids), id=ids, kind=kind, num=fold, side=side, text=groups)
                      for kind, fold, side, ids, groups in segments] or [_SAMPLE_META], ignore_index=True)


# Entries of the fold set per piece of the frame that holds them.
_FOLD_SET_PIECE = 1_000_000


def _fold_set_frame(folds: list[tuple[str, list[str], list[str]]], groups: dict[str, str]) -> dd.DataFrame:
    """The fold set's groups and its membership (fold and side of each
    sample it lists in a fold) as a Dask frame, cut into pieces that workers
    turn into records. Its sample list is not needed: a fold set that passed
    its own rules validates each of those samples once, and no other."""
    segments: list[tuple[int, int, int, list[str], Optional[list[str]]]] = []
    if groups:
        segments.append((_FOLD_GROUP, -1, -1, list(groups), list(groups.values())))
    for k, (_, train, validation) in enumerate(folds):
        segments += [(_MEMBER, k, 0, train, None), (_MEMBER, k, 1, validation, None)]
    pieces: list[list[Any]] = [[]]
    size = 0
    for kind, fold, side, ids, grp in segments:
        for start in range(0, max(1, len(ids)), _FOLD_SET_PIECE):
            if size >= _FOLD_SET_PIECE:
                pieces.append([])
                size = 0
            cut = slice(start, start + _FOLD_SET_PIECE)
            pieces[-1].append((kind, fold, side, ids[cut], None if grp is None else grp[cut]))
            size += len(ids[cut])
    return dd.from_map(_fold_set_records, pieces, meta=_SAMPLE_META, enforce_metadata=False)


def _table_for_folds(pdf: pd.DataFrame) -> pd.DataFrame:
    """From a partition of the table's shuffle: each sample once, with its
    group, and the two halves of each row declaring an origin that names an
    observation, one under the row's sample (with the origin) and one under
    the origin's sample."""
    kind = pdf["kind"].to_numpy()
    present = pdf[kind == _SAMPLED].groupby("id", sort=False)["group_id"].first()
    observed = pdf[kind == _OBSERVED].drop_duplicates("id")
    pairs = pdf[kind == _NAMED][["id", "pos", "sample_id"]].merge(
        observed[["id", "sample_id"]].rename(columns={"sample_id": "origin_sample"}), on="id")
    pos = pairs["pos"].to_numpy()
    return pd.concat([
        _frame(_SAMPLE_COLUMNS, len(present), id=present.index.array, kind=_PRESENT, text=present.array),
        _frame(_SAMPLE_COLUMNS, len(pairs), id=pairs["sample_id"].array, kind=_OWN_HALF, num=pos,
               text=pairs["id"].array),
        _frame(_SAMPLE_COLUMNS, len(pairs), id=pairs["origin_sample"].array, kind=_ORIGIN_HALF, num=pos),
    ], ignore_index=True)


def _fault(rule: int, **columns: Any) -> pd.DataFrame:
    return _frame(_BOUNDARY_COLUMNS, 1, kind=_FAULT + rule, **{k: [v] if k in ("id", "sample", "other") else v
                                                                  for k, v in columns.items()})


def _by_sample(pdf: pd.DataFrame) -> pd.DataFrame:
    """In a partition of the shuffle on the sample: the first sample of
    each coverage and agreement rule, and for the boundaries, each grouped
    sample's validation fold and training masks under its group, and each
    half of a row's validation fold and training masks under the row."""
    kind = pdf["kind"].to_numpy()
    faults = []
    present = pdf[kind == _PRESENT][["id", "text"]]
    member = pdf[kind == _MEMBER]
    side = member["side"].to_numpy()
    validated = member[side == 1][["id", "num"]].rename(columns={"num": "fold"})
    trained = member[side == 0]
    # Folds are distinct within a training list, so the sum of their bits in
    # a run is their union.
    fold = trained["num"].to_numpy()
    masks = pd.DataFrame({"id": trained["id"].array, "fold": fold // _MASK_BITS,
                          "mask": np.left_shift(np.int64(1), fold % _MASK_BITS)}).groupby(
        ["id", "fold"], sort=False, as_index=False)["mask"].sum()
    for rule, ids in ((_MISSING, present["id"][~present["id"].isin(validated["id"])]),
                      (_ABSENT, validated["id"][~validated["id"].isin(present["id"])])):
        if len(ids):
            faults.append(_fault(rule, sample=ids.min()))
    grouped = present[present["text"].notna()].rename(columns={"text": "group"})
    both = grouped.merge(pdf[kind == _FOLD_GROUP][["id", "text"]], on="id")
    both = both[both["group"] != both["text"]]
    if len(both):
        first = both.sort_values("id").iloc[0]
        faults.append(_fault(_DISAGREE, sample=first["id"], id=first["group"], other=first["text"]))
    # Of a group's validation samples of one fold, the smallest is the one
    # that can be reported; of its training masks, each distinct one.
    g_val = grouped.merge(validated, on="id").sort_values("id").drop_duplicates(["group", "fold"])
    g_train = grouped.merge(masks, on="id").drop_duplicates(["group", "fold", "mask"])
    halves = pdf[(kind == _OWN_HALF) | (kind == _ORIGIN_HALF)][["id", "kind", "num", "text"]]
    h_val = halves.merge(validated, on="id")
    h_train = halves.merge(masks, on="id")
    h_val_own = (h_val["kind"] == _OWN_HALF).to_numpy()
    h_train_own = (h_train["kind"] == _OWN_HALF).to_numpy()
    return pd.concat(faults + [
        _frame(_BOUNDARY_COLUMNS, len(g_val), id=g_val["group"].array, kind=_GROUP_VALIDATED,
               fold=g_val["fold"].to_numpy(), sample=g_val["id"].array),
        _frame(_BOUNDARY_COLUMNS, len(g_train), id=g_train["group"].array, kind=_GROUP_TRAINED,
               fold=g_train["fold"].to_numpy(), mask=g_train["mask"].to_numpy()),
        _frame(_BOUNDARY_COLUMNS, len(h_val), id="", num=h_val["num"].to_numpy(),
               kind=np.where(h_val_own, _OWN_VALIDATED, _ORIGIN_VALIDATED), fold=h_val["fold"].to_numpy(),
               sample=h_val["text"].array),
        _frame(_BOUNDARY_COLUMNS, len(h_train), id="", num=h_train["num"].to_numpy(),
               kind=np.where(h_train_own, _OWN_TRAINED, _ORIGIN_TRAINED), fold=h_train["fold"].to_numpy(),
               mask=h_train["mask"].to_numpy()),
    ], ignore_index=True)


def _trained_in(validated: pd.DataFrame, trained: pd.DataFrame, on: str) -> pd.DataFrame:
    """The validation records whose fold is among the training folds of a
    record sharing their key."""
    run = validated.assign(run=validated["fold"].to_numpy() // _MASK_BITS)
    both = run.merge(trained[[on, "fold", "mask"]].rename(columns={"fold": "run"}), on=[on, "run"])
    bit = np.right_shift(both["mask_y"].to_numpy(), both["fold"].to_numpy() % _MASK_BITS) & 1
    return both[bit == 1]


def _leaks(pdf: pd.DataFrame) -> pd.DataFrame:
    """In a partition of the shuffle on the group and on the row: the first
    fold with a validation sample whose group a training sample of the fold
    shares (the smallest such validation sample), and the first fold with a
    row whose own sample and whose origin's sample sit on opposite sides of
    it (the first such row)."""
    kind = pdf["kind"].to_numpy()
    faults = [pdf[kind >= _FAULT]]
    group = _trained_in(pdf[kind == _GROUP_VALIDATED], pdf[kind == _GROUP_TRAINED], "id")
    if len(group):
        first = group.sort_values(["fold", "sample"]).iloc[0]
        faults.append(_fault(_GROUP_LEAK, fold=first["fold"], sample=first["sample"], id=first["id"]))
    own_val, origin_val = pdf[kind == _OWN_VALIDATED], pdf[kind == _ORIGIN_VALIDATED]
    rows = pd.concat([_trained_in(origin_val, pdf[kind == _OWN_TRAINED], "num")[["num", "fold"]],
                      _trained_in(own_val, pdf[kind == _ORIGIN_TRAINED], "num")[["num", "fold"]]])
    if len(rows):
        first = rows.sort_values(["fold", "num"]).iloc[0]
        # The row's own half carries the origin it declares.
        origin = own_val["sample"][own_val["num"] == first["num"]].head(1).tolist() or [""]
        faults.append(_fault(_ORIGIN_LEAK, fold=first["fold"], num=first["num"], sample=origin[0]))
    return pd.concat(faults, ignore_index=True)


def _first_fold_faults(p: pd.DataFrame) -> pd.DataFrame:
    """Of the fold faults found, the first of each rule in the order the
    single-machine check meets them."""
    order = {_MISSING: ["sample"], _ABSENT: ["sample"], _DISAGREE: ["sample"],
             _GROUP_LEAK: ["fold", "sample"], _ORIGIN_LEAK: ["fold", "num"]}
    return pd.concat([p[p["kind"] == _FAULT + rule].sort_values(keys, kind="stable").head(1)
                      for rule, keys in order.items()], ignore_index=True)


def validate_fold_set_against_sample_relations(fold_set_json: str, ddf: dd.DataFrame) -> None:
    """Checks the fold set against the table as the library does on one
    machine: the fold set on its own first, then the table, then both
    together fold by fold."""
    _run(_fold_plan(fold_set_json, ddf))


def _fold_plan(fold_set_json: str, ddf: dd.DataFrame) -> _Plan:
    _core.validate_fold_set_json(fold_set_json)
    fs_id, folds, fs_groups = _fold_set_parts(fold_set_json)
    table = _Table(ddf)
    yield from table.read((yield table.rows()))
    records = dd.concat([table.keyed().map_partitions(_table_for_folds, meta=_SAMPLE_META),
                         _fold_set_frame(folds, fs_groups)])
    faults = table.spread(records, ["id"]).map_partitions(_by_sample, meta=_BOUNDARY_META)
    faults = table.spread(faults, ["id", "num"]).map_partitions(_leaks, meta=_BOUNDARY_META)
    found = yield {"table": table.cross(),
                   "fold": faults.reduction(_first_fold_faults, _first_fold_faults, meta=_BOUNDARY_META)}
    yield from table.judge(found["table"])

    first = {int(r["kind"]) - _FAULT: r for _, r in found["fold"].iterrows()}
    if _MISSING in first:
        missing = first[_MISSING]["sample"]
        raise _tiny_fold_check(_cover_fold_set(fs_id, [], [_other_id({missing})]), [_plain_row("o", missing)])
    if _ABSENT in first:
        absent = first[_ABSENT]["sample"]
        other = _other_id({absent})
        raise _tiny_fold_check(_cover_fold_set(fs_id, [], [absent, other]), [_plain_row("o", other)])
    if _DISAGREE in first:
        r = first[_DISAGREE]
        s, g, fg = r["sample"], r["id"], r["other"]
        raise _tiny_fold_check(_cover_fold_set(fs_id, [], [s], {s: fg}), [_plain_row("o", s, group_id=g)])

    # Per fold in list order: the group boundary, then the origin boundary.
    leaks = [(int(first[rule]["fold"]), rule) for rule in (_GROUP_LEAK, _ORIGIN_LEAK) if rule in first]
    if not leaks:
        return
    k, rule = min(leaks)
    r = first[rule]
    fold_id = folds[k][0]
    # The report names the fold and the group or the origin; the samples on
    # either side of the fold are stand-ins.
    if rule == _GROUP_LEAK:
        v, g = r["sample"], r["id"]
        t = _other_id({v})
        fold = {"fold_id": fold_id, "train_sample_ids": [t], "validation_sample_ids": [v]}
        raise _tiny_fold_check(_cover_fold_set(fs_id, [fold], [t, v]),
                               [_plain_row("o1", t, group_id=g), _plain_row("o2", v, group_id=g)])
    origin = r["sample"]
    own = _other_id(set())
    origin_sample = _other_id({own})
    fold = {"fold_id": fold_id, "train_sample_ids": [own], "validation_sample_ids": [origin_sample]}
    raise _tiny_fold_check(_cover_fold_set(fs_id, [fold], [own, origin_sample]),
                           [_plain_row(origin, origin_sample),
                            _plain_row(_other_id({origin}), own, augmented=True, origin_id=origin)])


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
    (ordered,) = dask.persist(ordered["text"])
    separator = _arrow.ROW_SEPARATOR.encode()
    digest = hashlib.sha256(_arrow.ROWS_PREFIX.encode())
    first = True
    for k in range(ordered.npartitions):
        data = _arrow.ROW_SEPARATOR.join((yield ordered.partitions[k]).tolist()).encode()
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
