"""Sample relation tables from dataframes, without JSON in between.

Every function takes ``data``: any object offering the Arrow PyCapsule
interface, ``__arrow_c_stream__`` (a pyarrow ``Table`` or
``RecordBatchReader``, a polars or pandas ``DataFrame``, a DuckDB result) or
``__arrow_c_array__`` (one record batch). The table is read through the Arrow
C data and C stream interfaces; no Arrow library is imported. Every batch is
read in order and each capsule is consumed once and released, also when the
call fails.

Columns, named as the members of a relation row (other columns are ignored):

- ``observation_id``, ``sample_id`` (required) and ``source_id``,
  ``target_id``, ``group_id``, ``origin_id``, ``repetition_id`` (optional):
  strings (plain, large, view or dictionary-encoded); a null is an absent
  value;
- ``augmented``, ``excluded``: booleans, a null or a missing column is false;
- ``metadata``: a JSON object as text per row (null: empty);
- ``tags``: a list or large list of strings (null: empty);
- ``augmentation``: a struct of ``transform_id``, ``params_fingerprint`` and
  ``metadata`` (a JSON object as text); a null struct is absent.

A column of the Arrow null type reads as all nulls. The outcome of each
function is that of its ``*_json`` counterpart on the same rows written as a
document; reading errors end in `` at row {i} column `{name}` `` instead of a
line and column. Failures raise the exceptions of ``_nomvik_data``.
"""

from __future__ import annotations

from typing import Any, Protocol, Union

from nomvik_data import _arrow

__all__ = [
    "validate_sample_relation_table",
    "sample_relation_table_fingerprint",
    "validate_fold_set_against_sample_relations",
    "sample_relation_table_json",
]


class ArrowStreamExportable(Protocol):
    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any: ...


class ArrowArrayExportable(Protocol):
    def __arrow_c_array__(self, requested_schema: Any = None) -> tuple[Any, Any]: ...


ArrowTable = Union[ArrowStreamExportable, ArrowArrayExportable]


def validate_sample_relation_table(data: ArrowTable) -> None:
    """Validate the sample relation table in ``data``.

    Same verdict and message as ``validate_sample_relation_table_json`` on
    the same rows; raises on the first fault.
    """
    _arrow.validate_sample_relation_table(data)


def sample_relation_table_fingerprint(data: ArrowTable) -> str:
    """The relation fingerprint of the table in ``data``: 64 lower-case
    hexadecimal digits, equal to ``sample_relation_table_fingerprint_json``
    of the same rows."""
    result: str = _arrow.sample_relation_table_fingerprint(data)
    return result


def validate_fold_set_against_sample_relations(fold_set_json: str, data: ArrowTable) -> None:
    """Check the fold set document ``fold_set_json`` against the table in
    ``data``: the fold set is read and validated first, then the table; no
    group or augmentation origin may cross a fold's train/validation
    boundary."""
    _arrow.validate_fold_set_against_sample_relations(fold_set_json, data)


def sample_relation_table_json(data: ArrowTable) -> str:
    """The table in ``data`` as the compact JSON document the rest of the
    library reads (``{"rows":[...]}``, rows in the given order).

    Applies the reading rules (and raises their errors) but not the table
    rules: validation is the caller's next call.
    """
    result: str = _arrow.sample_relation_table_json(data)
    return result
