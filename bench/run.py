"""Side-by-side benchmarks: _nomvik_data against the libraries a user would
otherwise write the same contract checks with.

    python bench/run.py [--quick]

Needs the extension importable (an installed package, or PYTHONPATH=<build
dir>:python) and, for the peers, the "bench" extra:
    pip install ".[bench]"   (msgspec, pydantic>=2, orjson, jsonschema)
A peer that is not installed is left out of its tables. The SHA-256 table
compiles bench/sha256_bench.cpp with the C++ compiler found on PATH.

Every workload is generated here, deterministically; nothing is read from
disk. For each workload and library the table shows:
  time      median wall time of REPEATS calls (time.perf_counter)
  MB/s      input JSON bytes / time
  py peak   tracemalloc peak during one call: memory allocated through
            Python's allocator (the peers' objects; the extension's own
            allocations are invisible to it)
  rss+      resident-set high-water mark during one call minus the resident
            set just before it, from /proc/self/status (VmHWM after resetting
            it through /proc/self/clear_refs); this sees native allocations
            (C++ records, msgspec/pydantic-core buffers) and is the figure to
            compare with the input size. Falls back to getrusage's ru_maxrss
            (which cannot be reset, so it only grows) where /proc is missing.
  x ours    time / _nomvik_data's time for the same operation
The memory figures come from separate, untimed calls.

What each peer checks is said beside its code. They all parse the same text,
check the same identifier grammar (1 to 128 of [A-Za-z0-9._-]) and the same
cross-row rules; the fingerprint rows then sort and re-encode the records and
hash the bytes with hashlib. The peers' canonical bytes are comparable in size
but not identical to ours (their writers cannot mix "always null" and "omit
when empty" members the same way), so their digests differ.
"""

import argparse
import gc
import hashlib
import importlib.metadata
import json
import os
import pathlib
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
import tracemalloc
from typing import Annotated, Any, Optional

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import _nomvik_data as nd  # noqa: E402

try:
    import msgspec
except ImportError:  # pragma: no cover - optional peer
    msgspec = None
try:
    import pydantic
    from pydantic import BaseModel, Field, field_validator, model_validator
except ImportError:  # pragma: no cover
    pydantic = None
try:
    import jsonschema
except ImportError:  # pragma: no cover
    jsonschema = None
try:
    import orjson
except ImportError:  # pragma: no cover
    orjson = None

import bench_planner  # noqa: E402
import bench_schema  # noqa: E402

REPEATS = 5
ID_PATTERN = r"^[A-Za-z0-9._-]{1,128}$"
OURS = "nomvik_data"


# ---------------------------------------------------------------------------
# Measuring

def _status_kib(field):
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _reset_hwm():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


RSS_SOURCE = "VmHWM" if _status_kib("VmHWM") is not None and _reset_hwm() else "ru_maxrss"


try:
    import ctypes
    _LIBC_TRIM = ctypes.CDLL(None).malloc_trim
except (OSError, AttributeError):  # not glibc
    _LIBC_TRIM = None


def rss_growth(fn):
    """Bytes the resident set rose above its level before fn() at its peak.
    Memory freed by earlier calls is handed back to the system first
    (malloc_trim), or fn() would reuse it unseen."""
    gc.collect()
    if _LIBC_TRIM is not None:
        _LIBC_TRIM(0)
    if RSS_SOURCE == "VmHWM":
        _reset_hwm()
        before = _status_kib("VmRSS")
        fn()
        return (_status_kib("VmHWM") - before) * 1024
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    fn()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024


def py_peak(fn):
    gc.collect()
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


class Table:
    def __init__(self, title, input_bytes, note=""):
        self.title = title
        self.input_bytes = input_bytes
        self.note = note
        self.rows = []  # (library, operation, seconds, py_peak, rss, error)

    def add(self, library, operation, fn, repeats=REPEATS, memory=True):
        try:
            fn()  # warm up, and fail early rather than time an exception
        except Exception as e:  # noqa: BLE001 - the table says what failed
            self.rows.append((library, operation, None, None, None, f"{type(e).__name__}: {e}"[:90]))
            return
        seconds = median_time(fn, repeats)
        peak = py_peak(fn) if memory else None
        rss = rss_growth(fn) if memory else None
        self.rows.append((library, operation, seconds, peak, rss, None))

    def print(self):
        mb = self.input_bytes / 1e6
        print(f"\n== {self.title}" + (f"  (input {mb:.1f} MB)" if self.input_bytes else ""))
        if self.note:
            print("   " + self.note)
        ours = {op: s for lib, op, s, *_ in self.rows if lib == OURS}
        print(f"   {'library':<22} {'operation':<24} {'time':>10} {'MB/s':>8} {'py peak':>9} {'rss+':>9} {'x ours':>7}")
        for lib, op, s, peak, rss, err in self.rows:
            if err:
                print(f"   {lib:<22} {op:<24} failed: {err}")
                continue
            rate = f"{self.input_bytes / 1e6 / s:8.0f}" if self.input_bytes else f"{'-':>8}"
            p = f"{peak / 1e6:7.1f}MB" if peak is not None else f"{'-':>9}"
            r = f"{rss / 1e6:7.1f}MB" if rss is not None else f"{'-':>9}"
            ratio = f"{s / ours[op]:7.2f}" if ours.get(op) else f"{'-':>7}"
            print(f"   {lib:<22} {op:<24} {fmt_time(s):>10} {rate} {p} {r} {ratio}")


def fmt_time(s):
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.1f} ms"
    if s >= 1e-6:
        return f"{s * 1e6:.2f} us"
    return f"{s * 1e9:.0f} ns"


def sha_hex(data):
    return hashlib.sha256(data).hexdigest()


# ---------------------------------------------------------------------------
# Shared rules, written once and run by every peer on its own records. `get`
# reads a member (getattr for typed records, dict.get for plain JSON).

class Invalid(ValueError):
    pass


def check_relation_rows(rows, get):
    """The sample relation table rules: rows present, unique observation ids,
    one group per sample, origin exactly on augmented rows, augmentation only
    on augmented rows and itself valid, no self-origin, every origin an
    observation."""
    if not rows:
        raise Invalid("sample relation table contains no rows")
    seen = set()
    group_of = {}
    origins = set()
    for row in rows:
        obs = get(row, "observation_id")
        if obs in seen:
            raise Invalid(f"duplicate observation id `{obs}`")
        seen.add(obs)
        group = get(row, "group_id")
        if group is not None:
            sample = get(row, "sample_id")
            known = group_of.setdefault(sample, group)
            if known != group:
                raise Invalid(f"sample `{sample}` appears with conflicting groups `{known}` and `{group}`")
        augmented = get(row, "augmented")
        origin = get(row, "origin_id")
        if augmented and origin is None:
            raise Invalid(f"augmented observation `{obs}` has no origin_id")
        if not augmented and origin is not None:
            raise Invalid(f"non-augmented observation `{obs}` declares origin_id")
        aug = get(row, "augmentation")
        if aug is not None:
            check_augmentation(aug, get)
            if not augmented:
                raise Invalid(f"non-augmented observation `{obs}` declares augmentation metadata")
        if origin is not None:
            if origin == obs:
                raise Invalid(f"observation `{obs}` cannot be its own origin")
            origins.add(origin)
    missing = origins - seen
    if missing:
        raise Invalid(f"origin `{min(missing)}` is not present as an observation")


HEX = frozenset("0123456789abcdefABCDEF")


def check_augmentation(aug, get):
    tid = get(aug, "transform_id")
    if not tid.strip():
        raise Invalid("augmentation metadata transform_id is empty")
    fp = get(aug, "params_fingerprint")
    if fp is not None and (len(fp) != 64 or not HEX.issuperset(fp)):
        raise Invalid(f"augmentation `{tid}` params_fingerprint must be a 64-character hex digest")
    for key in sorted(get(aug, "metadata") or ()):
        if not key.strip():
            raise Invalid(f"augmentation `{tid}` metadata contains an empty key")


def check_fold_set(fs, get):
    """The fold set rules: id, samples unique, group keys known, fold ids
    unique, no duplicates/unknowns/overlap inside a fold, every sample
    validated exactly once, no group on both sides of a fold."""
    if not get(fs, "id").strip():
        raise Invalid("fold set id is empty")
    universe = get(fs, "sample_ids")
    if not universe:
        raise Invalid("fold set contains no samples")
    folds = get(fs, "folds")
    if not folds:
        raise Invalid("fold set contains no folds")
    uni = set(universe)
    if len(uni) != len(universe):
        raise Invalid("fold set sample_ids contains a duplicate sample")
    groups = get(fs, "sample_groups") or {}
    for s in sorted(groups):
        if s not in uni:
            raise Invalid(f"sample group map references unknown sample `{s}`")
    counts = dict.fromkeys(uni, 0)
    fold_ids = set()
    for fold in folds:
        fid = get(fold, "fold_id")
        if not fid.strip():
            raise Invalid("fold assignment id is empty")
        if fid in fold_ids:
            raise Invalid(f"duplicate fold id `{fid}`")
        fold_ids.add(fid)
        train_list, val_list = get(fold, "train_sample_ids"), get(fold, "validation_sample_ids")
        train, val = set(train_list), set(val_list)
        if len(train) != len(train_list) or len(val) != len(val_list):
            raise Invalid(f"fold `{fid}` lists a sample twice")
        if not val:
            raise Invalid(f"fold `{fid}` has no validation samples")
        unknown = (train | val) - uni
        if unknown:
            raise Invalid(f"fold `{fid}` references unknown sample `{min(unknown)}`")
        overlap = train & val
        if overlap:
            raise Invalid(f"fold `{fid}` has train/validation overlap at sample `{min(overlap)}`")
        for s in val:
            counts[s] += 1
        group_boundary(fid, train, val, groups)
    for s in sorted(counts):
        if counts[s] != 1:
            raise Invalid(f"sample `{s}` appears in validation {counts[s]} time(s), expected exactly once")


def group_boundary(fid, train, val, groups):
    if not groups:
        return
    train_groups = {groups[s] for s in train if s in groups}
    for s in sorted(val):
        g = groups.get(s)
        if g is not None and g in train_groups:
            raise Invalid(f"fold `{fid}` leaks group `{g}` across train/validation")


def check_fold_set_against_rows(fs, rows, get):
    check_relation_rows(rows, get)
    check_fold_set(fs, get)
    fsid = get(fs, "id")
    relation_samples = {get(r, "sample_id") for r in rows}
    fold_samples = set(get(fs, "sample_ids"))
    if relation_samples - fold_samples:
        raise Invalid(f"fold set `{fsid}` is missing relation sample `{min(relation_samples - fold_samples)}`")
    if fold_samples - relation_samples:
        raise Invalid(f"fold set `{fsid}` references sample `{min(fold_samples - relation_samples)}`")
    table_groups = {get(r, "sample_id"): get(r, "group_id") for r in rows if get(r, "group_id") is not None}
    for s, g in sorted((get(fs, "sample_groups") or {}).items()):
        if table_groups.get(s, g) != g:
            raise Invalid(f"fold set `{fsid}` group `{g}` for sample `{s}` conflicts")
    sample_of = {get(r, "observation_id"): get(r, "sample_id") for r in rows}
    augmented = [(get(r, "sample_id"), get(r, "origin_id")) for r in rows if get(r, "origin_id") is not None]
    for fold in get(fs, "folds"):
        fid = get(fold, "fold_id")
        train, val = set(get(fold, "train_sample_ids")), set(get(fold, "validation_sample_ids"))
        group_boundary(fid, train, val, table_groups)
        for own, origin in augmented:
            other = sample_of.get(origin)
            if other is None:
                continue
            if (own in train and other in val) or (own in val and other in train):
                raise Invalid(f"fold `{fid}` leaks augmentation origin `{origin}` across train/validation")


def attr(obj, name):
    return getattr(obj, name)


def item(obj, name):
    return obj.get(name)


# ---------------------------------------------------------------------------
# Workload 1: sample relation table

def relation_table(n_rows):
    """Two observations per sample; every third row augments the row before
    it (same sample) with tags and augmentation metadata; all rows carry a
    group and a small metadata object."""
    rows = []
    for k in range(n_rows):
        r = {"observation_id": f"o{k}", "sample_id": f"s{k // 2}", "source_id": "nir" if k % 2 else "vis",
             "group_id": f"g{(k // 2) // 4}", "metadata": {"batch": k % 17, "w": 0.5 * k}}
        if k % 3 == 2:
            r.update(augmented=True, origin_id=f"o{k - 1}", tags=["noise"],
                     augmentation={"transform_id": "gaussian_noise", "params_fingerprint": "ab" * 32})
        rows.append(r)
    return json.dumps({"rows": rows})


# msgspec: typed Structs (gc=False, as the msgspec docs advise for large
# record sets); the decoder checks types, required members and the
# identifier pattern/length; check_relation_rows adds the cross-row rules.
# Unknown members are ignored, as ours does.
if msgspec is not None:
    MId = Annotated[str, msgspec.Meta(pattern=ID_PATTERN)]

    class MAug(msgspec.Struct, gc=False):
        transform_id: str
        params_fingerprint: Optional[str] = None
        metadata: dict[str, Any] = {}

    class MRow(msgspec.Struct, gc=False):
        observation_id: MId
        sample_id: MId
        source_id: Optional[MId] = None
        target_id: Optional[MId] = None
        group_id: Optional[MId] = None
        origin_id: Optional[MId] = None
        repetition_id: Optional[MId] = None
        augmented: bool = False
        excluded: bool = False
        metadata: dict[str, Any] = {}
        tags: list[str] = []
        augmentation: Optional[MAug] = None

    class MTable(msgspec.Struct, gc=False):
        rows: list[MRow]

    M_TABLE = msgspec.json.Decoder(MTable)
    M_ENCODER = msgspec.json.Encoder()

    def msgspec_relation_validate(text):
        table = M_TABLE.decode(text)
        check_relation_rows(table.rows, attr)
        return table

    def msgspec_relation_fingerprint(text):
        table = msgspec_relation_validate(text)
        rows = sorted(table.rows, key=lambda r: (r.observation_id, r.sample_id, r.source_id is not None,
                                                 r.source_id or ""))
        return sha_hex(M_ENCODER.encode(MTable(rows)))


# pydantic v2: BaseModels with constrained identifier strings; a field
# validator checks the augmentation and a model validator (mode="after") runs
# the cross-row rules. model_validate_json parses in pydantic-core (Rust).
if pydantic is not None:
    PId = Annotated[str, Field(pattern=ID_PATTERN)]

    class PAug(BaseModel):
        transform_id: str
        params_fingerprint: Optional[str] = None
        metadata: dict[str, Any] = {}

    class PRow(BaseModel):
        observation_id: PId
        sample_id: PId
        source_id: Optional[PId] = None
        target_id: Optional[PId] = None
        group_id: Optional[PId] = None
        origin_id: Optional[PId] = None
        repetition_id: Optional[PId] = None
        augmented: bool = False
        excluded: bool = False
        metadata: dict[str, Any] = {}
        tags: list[str] = []
        augmentation: Optional[PAug] = None

        @field_validator("augmentation")
        @classmethod
        def _aug(cls, v):
            if v is not None:
                check_augmentation(v, attr)
            return v

    class PTable(BaseModel):
        rows: list[PRow]

        @model_validator(mode="after")
        def _rows(self):
            check_relation_rows(self.rows, attr)
            return self

    def pydantic_relation_fingerprint(text):
        table = PTable.model_validate_json(text)
        table.rows.sort(key=lambda r: (r.observation_id, r.sample_id, r.source_id is not None, r.source_id or ""))
        return sha_hex(table.model_dump_json().encode())


# jsonschema: the stdlib json parse, then Draft 2020-12 validation of types,
# required members and the identifier pattern; JSON Schema cannot say
# "unique by member" or "refers to another row", so check_relation_rows runs
# on the dicts afterwards.
ID_SCHEMA = {"type": "string", "pattern": ID_PATTERN}
OPT_ID = {"anyOf": [ID_SCHEMA, {"type": "null"}]}
RELATION_SCHEMA = {
    "type": "object", "required": ["rows"],
    "properties": {"rows": {"type": "array", "items": {
        "type": "object", "required": ["observation_id", "sample_id"],
        "properties": {
            "observation_id": ID_SCHEMA, "sample_id": ID_SCHEMA, "source_id": OPT_ID, "target_id": OPT_ID,
            "group_id": OPT_ID, "origin_id": OPT_ID, "repetition_id": OPT_ID,
            "augmented": {"type": "boolean"}, "excluded": {"type": "boolean"},
            "metadata": {"type": "object"}, "tags": {"type": "array", "items": {"type": "string"}},
            "augmentation": {"anyOf": [{"type": "null"}, {
                "type": "object", "required": ["transform_id"],
                "properties": {"transform_id": {"type": "string"},
                               "params_fingerprint": {"type": ["string", "null"]},
                               "metadata": {"type": "object"}}}]}}}}}}


def js_relation_validate(text):
    doc = json.loads(text)
    JS_RELATION.validate(doc)
    check_relation_rows(doc["rows"], item)
    return doc


def js_relation_fingerprint(text):
    doc = js_relation_validate(text)
    doc["rows"].sort(key=lambda r: (r["observation_id"], r["sample_id"], r.get("source_id") is not None,
                                    r.get("source_id") or ""))
    return sha_hex(json.dumps(doc, separators=(",", ":")).encode())


if jsonschema is not None:
    JS_RELATION = jsonschema.Draft202012Validator(RELATION_SCHEMA)


def workload_relation(n_rows, js_rows):
    text = relation_table(n_rows)
    data = text.encode()
    t = Table(f"1. sample relation table, {n_rows:,} rows: read + validate, and fingerprint", len(data),
              f"jsonschema runs once on the first {js_rows:,} rows only; its MB/s and ratio are scaled to that size"
              if js_rows < n_rows else "")
    t.add(OURS, "validate", lambda: nd.validate_sample_relation_table_json(text))
    t.add(OURS, "fingerprint", lambda: nd.sample_relation_table_fingerprint_json(text))
    if msgspec:
        t.add("msgspec Struct+checks", "validate", lambda: msgspec_relation_validate(data))
        t.add("msgspec Struct+checks", "fingerprint", lambda: msgspec_relation_fingerprint(data))
    if orjson:
        # orjson: parsing only, then the cross-row rules on plain dicts; no
        # member types and no identifier grammar are checked.
        t.add("orjson.loads+checks", "validate", lambda: check_relation_rows(orjson.loads(data)["rows"], item))
    if pydantic:
        t.add("pydantic v2 model", "validate", lambda: PTable.model_validate_json(data), repeats=3)
        t.add("pydantic v2 model", "fingerprint", lambda: pydantic_relation_fingerprint(data), repeats=3)
    t.print()
    if jsonschema:
        small = relation_table(js_rows)
        sub = Table(f"1b. the same rules with jsonschema, {js_rows:,} rows", len(small.encode()))
        sub.add(OURS, "validate", lambda: nd.validate_sample_relation_table_json(small))
        sub.add("jsonschema+checks", "validate", lambda: js_relation_validate(small), repeats=1)
        sub.add(OURS, "fingerprint", lambda: nd.sample_relation_table_fingerprint_json(small))
        sub.add("jsonschema+checks", "fingerprint", lambda: js_relation_fingerprint(small), repeats=1)
        sub.print()
    return t


# ---------------------------------------------------------------------------
# Workload 2: dataset schema

# The peers check a subset of the schema rules: types and required members of
# sources, representations, axes, coordinates, shape contracts, groups and
# folds; identifier grammar; unique sample, source, group and fold ids; axis
# names unique within a representation; rank equal to the number of axes;
# explicit coordinate values as many as the axis size; ordered numeric
# coordinates strictly increasing; group sources and fold groups that exist.
# Ours runs the full schema validation (more rules than these), so the peers
# are favoured here.

def check_schema(doc, get):
    samples = get(doc, "sample_ids")
    if len(set(samples)) != len(samples):
        raise Invalid("duplicate sample id")
    source_ids = set()
    for src in get(doc, "sources"):
        sid = get(src, "id")
        if sid in source_ids:
            raise Invalid(f"duplicate source id `{sid}`")
        source_ids.add(sid)
        rep = get(src, "native_representation")
        axes = get(rep, "axes")
        if get(rep, "rank") != len(axes):
            raise Invalid("rank does not match axes")
        names = set()
        for ax in axes:
            name = get(ax, "name")
            if name in names:
                raise Invalid(f"duplicate axis `{name}`")
            names.add(name)
            coord = get(ax, "coordinate")
            if coord is None:
                continue
            values = get(get(coord, "values"), "values")
            if get(ax, "size") is not None and len(values) != get(ax, "size"):
                raise Invalid("coordinate size mismatch")
            if get(coord, "ordered") and get(coord, "dtype") == "numeric":
                if any(b <= a for a, b in zip(values, values[1:])):
                    raise Invalid("coordinate not increasing")
    group_ids = set()
    for g in get(doc, "groups") or ():
        if get(g, "id") in group_ids or get(g, "source_id") not in source_ids:
            raise Invalid("bad group")
        group_ids.add(get(g, "id"))
    fold_ids = set()
    for f in get(doc, "folds") or ():
        if get(f, "id") in fold_ids or get(f, "group_id") not in group_ids:
            raise Invalid("bad fold")
        fold_ids.add(get(f, "id"))


if msgspec is not None:
    class MValues(msgspec.Struct, gc=False):
        kind: str
        values: list[Any]

    class MCoord(msgspec.Struct, gc=False):
        dtype: str
        ordered: bool
        values: MValues

    class MAxis(msgspec.Struct, gc=False):
        name: str
        kind: str
        size: Optional[int] = None
        coordinate: Optional[MCoord] = None

    class MRep(msgspec.Struct, gc=False):
        id: MId
        type_id: MId
        rank: int
        axes: list[MAxis]
        container: str
        dtype: Optional[str] = None

    class MSizeRule(msgspec.Struct, gc=False):
        min: Optional[int] = None
        max: Optional[int] = None
        exact: Optional[int] = None

    class MShape(msgspec.Struct, gc=False):
        rank: Optional[int] = None
        axis_sizes: dict[str, MSizeRule] = {}

    class MSource(msgspec.Struct, gc=False):
        id: MId
        name: str
        type_id: MId
        modality: str
        native_representation: MRep
        sample_key: str
        granularity: str
        shape_contract: Optional[MShape] = None

    class MGroup(msgspec.Struct, gc=False):
        id: str
        kind: str
        column: str
        source_id: MId

    class MFold(msgspec.Struct, gc=False):
        id: str
        group_id: str

    class MSchema(msgspec.Struct, gc=False):
        dataset_id: str
        sample_ids: list[MId]
        sources: list[MSource]
        groups: list[MGroup] = []
        folds: list[MFold] = []

    M_SCHEMA = msgspec.json.Decoder(MSchema)

    def msgspec_schema_validate(text):
        doc = M_SCHEMA.decode(text)
        check_schema(doc, attr)
        return doc

    def msgspec_schema_fingerprint(text):
        doc = msgspec_schema_validate(text)
        doc.sample_ids.sort()
        doc.sources.sort(key=lambda s: s.id)
        doc.groups.sort(key=lambda g: g.id)
        doc.folds.sort(key=lambda f: f.id)
        return sha_hex(M_ENCODER.encode(doc))

if pydantic is not None:
    class PValues(BaseModel):
        kind: str
        values: list[Any]

    class PCoord(BaseModel):
        dtype: str
        ordered: bool
        values: PValues

    class PAxis(BaseModel):
        name: str
        kind: str
        size: Optional[int] = None
        coordinate: Optional[PCoord] = None

    class PRep(BaseModel):
        id: PId
        type_id: PId
        rank: int
        axes: list[PAxis]
        container: str
        dtype: Optional[str] = None

    class PSizeRule(BaseModel):
        min: Optional[int] = None
        max: Optional[int] = None
        exact: Optional[int] = None

    class PShape(BaseModel):
        rank: Optional[int] = None
        axis_sizes: dict[str, PSizeRule] = {}

    class PSource(BaseModel):
        id: PId
        name: str
        type_id: PId
        modality: str
        native_representation: PRep
        sample_key: str
        granularity: str
        shape_contract: Optional[PShape] = None

    class PGroup(BaseModel):
        id: str
        kind: str
        column: str
        source_id: PId

    class PFold(BaseModel):
        id: str
        group_id: str

    class PSchema(BaseModel):
        dataset_id: str
        sample_ids: list[PId]
        sources: list[PSource]
        groups: list[PGroup] = []
        folds: list[PFold] = []

        @model_validator(mode="after")
        def _rules(self):
            check_schema(self, attr)
            return self

    def pydantic_schema_fingerprint(text):
        doc = PSchema.model_validate_json(text)
        doc.sample_ids.sort()
        doc.sources.sort(key=lambda s: s.id)
        doc.groups.sort(key=lambda g: g.id)
        doc.folds.sort(key=lambda f: f.id)
        return sha_hex(doc.model_dump_json().encode())

SCHEMA_SCHEMA = {
    "type": "object", "required": ["dataset_id", "sample_ids", "sources"],
    "properties": {
        "dataset_id": {"type": "string"},
        "sample_ids": {"type": "array", "items": ID_SCHEMA},
        "sources": {"type": "array", "items": {
            "type": "object",
            "required": ["id", "name", "type_id", "modality", "native_representation", "sample_key", "granularity"],
            "properties": {
                "id": ID_SCHEMA, "name": {"type": "string"}, "type_id": ID_SCHEMA, "modality": {"type": "string"},
                "sample_key": {"type": "string"}, "granularity": {"type": "string"},
                "native_representation": {
                    "type": "object", "required": ["id", "type_id", "rank", "axes", "container"],
                    "properties": {
                        "id": ID_SCHEMA, "type_id": ID_SCHEMA, "rank": {"type": "integer"},
                        "container": {"type": "string"}, "dtype": {"type": "string"},
                        "axes": {"type": "array", "items": {
                            "type": "object", "required": ["name", "kind"],
                            "properties": {
                                "name": {"type": "string"}, "kind": {"type": "string"}, "size": {"type": "integer"},
                                "coordinate": {"type": "object", "required": ["dtype", "ordered", "values"],
                                               "properties": {"dtype": {"type": "string"},
                                                              "ordered": {"type": "boolean"},
                                                              "values": {"type": "object",
                                                                         "required": ["kind", "values"]}}}}}}}},
                "shape_contract": {"type": "object"}}}},
        "groups": {"type": "array", "items": {"type": "object", "required": ["id", "kind", "column", "source_id"]}},
        "folds": {"type": "array", "items": {"type": "object", "required": ["id", "group_id"]}}}}


def js_schema_validate(text):
    doc = json.loads(text)
    JS_SCHEMA.validate(doc)
    check_schema(doc, item)
    return doc


if jsonschema is not None:
    JS_SCHEMA = jsonschema.Draft202012Validator(SCHEMA_SCHEMA)


def workload_schema(n_sources):
    text = json.dumps(bench_schema.many_sources(n_sources))
    data = text.encode()
    t = Table(f"2. dataset schema, {n_sources:,} sources (3 axes, 2 with 16 coordinates each), "
              f"{n_sources:,} samples, {n_sources // 10:,} groups and folds", len(data),
              "the peers check a subset of our schema rules (see the comment above check_schema)")
    t.add(OURS, "validate", lambda: nd.validate_dataset_schema_json(text))
    t.add(OURS, "fingerprint", lambda: nd.dataset_schema_fingerprint_json(text))
    if msgspec:
        t.add("msgspec Struct+checks", "validate", lambda: msgspec_schema_validate(data))
        t.add("msgspec Struct+checks", "fingerprint", lambda: msgspec_schema_fingerprint(data))
    if pydantic:
        t.add("pydantic v2 model", "validate", lambda: PSchema.model_validate_json(data))
        t.add("pydantic v2 model", "fingerprint", lambda: pydantic_schema_fingerprint(data))
    if jsonschema:
        t.add("jsonschema+checks", "validate", lambda: js_schema_validate(text), repeats=1)
    t.print()
    return t


# ---------------------------------------------------------------------------
# Workload 3: fold set against the relation table

def fold_workload(n_samples, n_folds=5):
    """One row per sample, groups of four samples, every odd row an
    augmentation of the row before it (same group, so never leaking); fold k
    validates the groups whose number is k modulo n_folds and trains on the
    rest."""
    rows = []
    for k in range(n_samples):
        r = {"observation_id": f"o{k}", "sample_id": f"s{k}", "group_id": f"g{k // 4}"}
        if k % 2:
            r.update(augmented=True, origin_id=f"o{k - 1}")
        rows.append(r)
    folds = []
    for f in range(n_folds):
        val = [f"s{k}" for k in range(n_samples) if (k // 4) % n_folds == f]
        train = [f"s{k}" for k in range(n_samples) if (k // 4) % n_folds != f]
        folds.append({"fold_id": f"f{f}", "train_sample_ids": train, "validation_sample_ids": val})
    fold_set = {"id": "cv5", "sample_ids": [f"s{k}" for k in range(n_samples)], "folds": folds}
    return json.dumps(fold_set), json.dumps({"rows": rows})


if msgspec is not None:
    class MFoldAssignment(msgspec.Struct, gc=False):
        fold_id: str
        train_sample_ids: list[MId]
        validation_sample_ids: list[MId]
        metadata: dict[str, Any] = {}

    class MFoldSet(msgspec.Struct, gc=False):
        id: str
        sample_ids: list[MId]
        folds: list[MFoldAssignment]
        sample_groups: dict[MId, MId] = {}

    M_FOLDS = msgspec.json.Decoder(MFoldSet)

    def msgspec_folds(fs_text, rel_text):
        fs = M_FOLDS.decode(fs_text)
        check_fold_set(fs, attr)  # the fold set is judged before the table is read
        table = M_TABLE.decode(rel_text)
        check_fold_set_against_rows(fs, table.rows, attr)

if pydantic is not None:
    class PFoldAssignment(BaseModel):
        fold_id: str
        train_sample_ids: list[PId]
        validation_sample_ids: list[PId]
        metadata: dict[str, Any] = {}

    class PFoldSet(BaseModel):
        id: str
        sample_ids: list[PId]
        folds: list[PFoldAssignment]
        sample_groups: dict[PId, PId] = {}

        @model_validator(mode="after")
        def _rules(self):
            check_fold_set(self, attr)
            return self

    def pydantic_folds(fs_text, rel_text):
        fs = PFoldSet.model_validate_json(fs_text)
        table = PTable.model_validate_json(rel_text)
        check_fold_set_against_rows(fs, table.rows, attr)

FOLD_SCHEMA = {
    "type": "object", "required": ["id", "sample_ids", "folds"],
    "properties": {
        "id": {"type": "string"}, "sample_ids": {"type": "array", "items": ID_SCHEMA},
        "sample_groups": {"type": "object", "additionalProperties": ID_SCHEMA},
        "folds": {"type": "array", "items": {
            "type": "object", "required": ["fold_id", "train_sample_ids", "validation_sample_ids"],
            "properties": {"fold_id": {"type": "string"},
                           "train_sample_ids": {"type": "array", "items": ID_SCHEMA},
                           "validation_sample_ids": {"type": "array", "items": ID_SCHEMA},
                           "metadata": {"type": "object"}}}}}}


def js_folds(fs_text, rel_text):
    fs = json.loads(fs_text)
    JS_FOLDS.validate(fs)
    check_fold_set(fs, item)
    doc = json.loads(rel_text)
    JS_RELATION.validate(doc)
    check_fold_set_against_rows(fs, doc["rows"], item)


if jsonschema is not None:
    JS_FOLDS = jsonschema.Draft202012Validator(FOLD_SCHEMA)


def workload_folds(n_samples, js_samples):
    fs, rel = fold_workload(n_samples)
    size = len(fs) + len(rel)
    t = Table(f"3. fold set of {n_samples:,} samples in 5 folds against a relation table of {n_samples:,} rows "
              f"(group and origin leakage)", size,
              "every library: read and check the fold set, read and check the table, then the cross checks")
    t.add(OURS, "folds vs relations", lambda: nd.validate_fold_set_against_sample_relations_json(fs, rel))
    # The fold set alone, for its fingerprint over its validation.
    t.add(OURS, "fold set validate", lambda: nd.validate_fold_set_json(fs))
    t.add(OURS, "fold set fingerprint", lambda: nd.fold_set_fingerprint_json(fs))
    if msgspec:
        t.add("msgspec Struct+checks", "folds vs relations", lambda: msgspec_folds(fs.encode(), rel.encode()))
    if pydantic:
        t.add("pydantic v2 model", "folds vs relations", lambda: pydantic_folds(fs, rel), repeats=3)
    t.print()
    if jsonschema:
        small_fs, small_rel = fold_workload(js_samples)
        sub = Table(f"3b. the same with jsonschema, {js_samples:,} samples", len(small_fs) + len(small_rel))
        sub.add(OURS, "folds vs relations",
                lambda: nd.validate_fold_set_against_sample_relations_json(small_fs, small_rel))
        sub.add("jsonschema+checks", "folds vs relations", lambda: js_folds(small_fs, small_rel), repeats=1)
        sub.print()
    # A leak is found and reported, not passed over.
    # Sample s1 shares group g0 with s0: moving s1 from fold 0's validation
    # side to its training side (and validating it in fold 1 instead) leaks g0.
    fold_set = json.loads(fs)
    f0, f1 = fold_set["folds"][0], fold_set["folds"][1]
    f0["validation_sample_ids"].remove("s1")
    f0["train_sample_ids"].append("s1")
    f1["train_sample_ids"].remove("s1")
    f1["validation_sample_ids"].append("s1")
    try:
        nd.validate_fold_set_against_sample_relations_json(json.dumps(fold_set), rel)
    except nd.NomvikDataError as e:
        print(f"   a leaking variant is rejected: {e}")
    else:
        print("   (!) a leaking fold set was accepted")
    return t


# ---------------------------------------------------------------------------
# Workload 4: planning (no peer plans adapter chains: ours alone)

def lattice(width, depth):
    """A start node, `depth` layers of `width` representations with an
    adapter of cost 1 from every node of a layer to every node of the next,
    and an exit from every node of the last layer: width ** (depth - 1)
    chains all of the same cost and length. The planner must report the
    ambiguity with a bounded list of choices, not enumerate them."""
    t = "lat"
    adapters = []

    def adapter(aid, a, b):
        return {"id": aid, "version": "1", "input_type": t, "input_representation": a, "output_type": t,
                "output_representation": b, "cost": 1, "fit_scope": "stateless"}

    for i in range(width):
        adapters.append(adapter(f"in.{i:03}", "lat_start", f"l0_{i}"))
    for d in range(depth - 1):
        for i in range(width):
            for j in range(width):
                adapters.append(adapter(f"l{d}.{i:03}.{j:03}", f"l{d}_{i}", f"l{d + 1}_{j}"))
    for i in range(width):
        adapters.append(adapter(f"out.{i:03}", f"l{depth - 1}_{i}", "lat_goal"))
    rep = bench_planner.representation("lat_start", t)
    schema = {"dataset_id": "lattice", "sample_ids": ["s0"],
              "sources": [bench_planner.source("src", t, rep)]}
    spec = {"ports": [{"name": "p", "accepted_representations": ["lat_goal"], "accepted_types": [t], "rank": 1}]}
    request = {"id": "lattice", "planning_policy": {"require_user_choice_on_ambiguity": True}}
    c = bench_planner.compact
    return c(schema), c(spec), c({"adapters": adapters}), c(request), len(adapters)


def workload_planning(quick):
    texts = bench_planner.problem()
    funnel = bench_planner.funnel(texts)
    t = Table("4. planning (no peer offers adapter planning: our figures alone)", 0)
    t.add(OURS, "50 ports, 10,024 adapt.", lambda: nd.plan_model_input_json(*texts), repeats=3)
    t.add(OURS, "funnel, 1 port", lambda: nd.plan_model_input_json(*funnel), repeats=3)
    width, depth = (16, 12) if quick else (32, 24)
    *lat, n_adapters = lattice(width, depth)
    plan = json.loads(nd.plan_model_input_json(*lat))
    issue = plan["issues"][0]["code"] if plan["issues"] else "none"
    t.add(OURS, f"lattice {width}x{depth}", lambda: nd.plan_model_input_json(*lat), repeats=3)
    # The plan of the 50 ports, read back: its validation and fingerprint.
    plan_text = nd.plan_model_input_json(*texts)
    t.add(OURS, "plan validate", lambda: nd.validate_data_plan_json(plan_text))
    t.add(OURS, "plan fingerprint", lambda: nd.data_plan_fingerprint_json(plan_text))
    t.print()
    print(f"   funnel: 1,000 sources all reaching one port; lattice: {n_adapters:,} adapters, "
          f"{width}^{depth - 1} equal-cost chains, reported as {issue!r} "
          f"with {len(plan['issues'][0]['choices']) if plan['issues'] else 0} choices")
    return t


# ---------------------------------------------------------------------------
# Workload 5: per-call cost

def per_call(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def workload_calls(quick):
    number = 50_000 if quick else 300_000
    tiny = '{"rows":[{"observation_id":"o1","sample_id":"s1"}]}'
    tiny_b = tiny.encode()
    t = Table("5. per-call cost (best of 5 batches; no memory columns)", 0,
              "ratios here are against the bare builtin call of the same arity, not against us")
    base0 = per_call(globals, number)
    base1 = per_call(lambda: len(tiny), number) - per_call(lambda: None, number) + base0
    rows = [("builtin globals()", "0 args", base0), (OURS, "version()", per_call(nd.version, number)),
            ("builtin len(s)", "1 arg", base1),
            (OURS, "tiny relation table", per_call(lambda: nd.validate_sample_relation_table_json(tiny), number))]
    if msgspec:
        rows.append(("msgspec Struct+checks", "tiny relation table",
                     per_call(lambda: msgspec_relation_validate(tiny_b), number)))
    if pydantic:
        rows.append(("pydantic v2 model", "tiny relation table",
                     per_call(lambda: PTable.model_validate_json(tiny_b), number)))
    if jsonschema:
        rows.append(("jsonschema+checks", "tiny relation table",
                     per_call(lambda: js_relation_validate(tiny), max(number // 50, 100))))
    print(f"\n== {t.title}\n   {t.note}")
    print(f"   {'library':<22} {'call':<24} {'per call':>10} {'x builtin':>10}")
    for lib, what, s in rows:
        base = base0 if what in ("0 args", "version()") else base1
        print(f"   {lib:<22} {what:<24} {fmt_time(s):>10} {s / base:10.2f}")
    print("   (len(s) is timed through a lambda; the lambda's own call is subtracted and globals()'s added)")


# ---------------------------------------------------------------------------
# Workload 6: raw SHA-256

def sha_binary(workdir):
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        return None, "no C++ compiler on PATH"
    exe = pathlib.Path(workdir) / "sha256_bench"
    cmd = [compiler, "-O2", "-std=c++20", f"-I{ROOT / 'core' / 'include'}",
           f"-I{ROOT / 'core' / 'internal'}", str(HERE / "sha256_bench.cpp"),
           str(ROOT / "core" / "src" / "sha256.cpp"), "-o", str(exe)]
    run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode != 0:
        return None, "compiling sha256_bench failed: " + run.stderr[-300:]
    return exe, None


def workload_sha(quick):
    size = 64 << 20
    data = random.Random(9).randbytes(size)
    print("\n== 6. raw SHA-256: our core hasher (bench/sha256_bench.cpp, compiled -O2, same source as the "
          "extension) against hashlib.sha256 on the same bytes")
    with tempfile.TemporaryDirectory() as tmp:
        exe, why = sha_binary(tmp)
        if exe is None:
            print(f"   skipped: {why}")
            return
        path = pathlib.Path(tmp) / "data.bin"
        path.write_bytes(data)
        run = subprocess.run([str(exe), "--file", str(path), "3" if quick else "7"], capture_output=True, text=True,
                             check=True)
    out = {line.split()[0]: line.split()[1:] for line in run.stdout.splitlines()}
    ours_whole, ours_whole_hex = float(out["whole"][0]), out["whole"][1]
    ours_kib, ours_kib_hex = float(out["kib"][0]), out["kib"][1]
    kib = data[:1024]
    assert ours_whole_hex == hashlib.sha256(data).hexdigest(), "the core hashed other bytes"
    assert ours_kib_hex == hashlib.sha256(kib).hexdigest(), "the core hashed other bytes"
    hl_whole = median_time(lambda: hashlib.sha256(data).digest(), 3 if quick else 7)
    hl_kib = per_call(lambda: hashlib.sha256(kib).digest(), 20_000)
    print(f"   core path: {out['path'][0]}; digests checked equal to hashlib's")
    print("   ours: one-shot sha256() in C++, median; hashlib: median for 64 MiB, best batch for 1 KiB, "
          "the 1 KiB figure including the Python call")
    print(f"   {'hasher':<40} {'64 MiB':>10} {'MB/s':>8} {'1 KiB':>10} {'x ours':>14}")
    print(f"   {OURS + ' Sha256 (C++)':<40} {fmt_time(ours_whole):>10} {size / 1e6 / ours_whole:8.0f} "
          f"{fmt_time(ours_kib):>10} {'1.00 / 1.00':>14}")
    print(f"   {'hashlib.sha256(b).digest() from Python':<40} {fmt_time(hl_whole):>10} {size / 1e6 / hl_whole:8.0f} "
          f"{fmt_time(hl_kib):>10} {hl_whole / ours_whole:6.2f} / {hl_kib / ours_kib:5.2f}")


# ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="smaller workloads (under two minutes)")
    args = ap.parse_args()
    global REPEATS
    if args.quick:
        REPEATS = 3
    rows, schema_sources, fold_samples = (40_000, 500, 40_000) if args.quick else (200_000, 2_000, 200_000)
    js_rows = 5_000 if args.quick else 20_000
    peers = [f"msgspec {msgspec.__version__}" if msgspec else "msgspec: not installed",
             f"pydantic {pydantic.__version__}" if pydantic else "pydantic: not installed",
             f"jsonschema {importlib.metadata.version('jsonschema')}" if jsonschema else "jsonschema: not installed",
             f"orjson {orjson.__version__}" if orjson else "orjson: not installed"]
    print(f"nomvik_data {nd.version()} | Python {sys.version.split()[0]} | {os.cpu_count()} CPUs | "
          + " | ".join(peers))
    print(f"memory: py peak = tracemalloc peak; rss+ = {RSS_SOURCE} growth during the call"
          + (" (per-call, reset before each)" if RSS_SOURCE == "VmHWM" else " (process-wide, never reset)"))
    t0 = time.perf_counter()
    relation = workload_relation(rows, js_rows)
    schema = workload_schema(schema_sources)
    folds = workload_folds(fold_samples, js_rows)
    planning = workload_planning(args.quick)
    workload_calls(args.quick)
    workload_sha(args.quick)
    print_targets(relation, schema, folds, planning)
    print(f"\ntotal {time.perf_counter() - t0:.0f} s")


def print_targets(relation, schema, folds, planning):
    """The speed targets as the ratios of this run."""
    def seconds(table, library, operation):
        for lib, op, s, *_ in table.rows:
            if lib.startswith(library) and op == operation and s:
                return s
        return None

    def ratio(a, b):
        return f"{a / b:.2f}x" if a and b else "-"

    print("\n== targets (this run)")
    v = seconds(relation, OURS, "validate")
    print(f"   relation table validation >= 600 MB/s: "
          + (f"{relation.input_bytes / 1e6 / v:.0f} MB/s" if v else "-")
          + f"; pydantic {ratio(seconds(relation, 'pydantic', 'validate'), v)} (>= 40x),"
          + f" msgspec {ratio(seconds(relation, 'msgspec', 'validate'), v)} (>= 30x)")
    for name, table, validate, fingerprint in (("relation table", relation, "validate", "fingerprint"),
                                               ("schema", schema, "validate", "fingerprint"),
                                               ("plan", planning, "plan validate", "plan fingerprint"),
                                               ("fold set", folds, "fold set validate", "fold set fingerprint")):
        print(f"   {name} fingerprint / validation <= 1.5x: "
              f"{ratio(seconds(table, OURS, fingerprint), seconds(table, OURS, validate))}")
    sv = seconds(schema, OURS, "validate")
    print(f"   schema validation: msgspec {ratio(seconds(schema, 'msgspec', 'validate'), sv)} (>= 3x),"
          f" pydantic {ratio(seconds(schema, 'pydantic', 'validate'), sv)} (>= 20x)")
    fv = seconds(folds, OURS, "folds vs relations")
    rss = next((r[4] for r in folds.rows if r[0].startswith(OURS) and r[1] == "folds vs relations"), None)
    print(f"   fold set vs relations: pydantic {ratio(seconds(folds, 'pydantic', 'folds vs relations'), fv)}"
          " (>= 20x); peak growth "
          + (f"{rss / 1e6:.1f} MB for {folds.input_bytes / 1e6:.1f} MB of input (<= the input)" if rss else "-"))


if __name__ == "__main__":
    main()
