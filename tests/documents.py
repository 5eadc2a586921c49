"""Builders for the small relation tables and fold sets the tests write by
hand: one row, one augmented row, a table, a fold, a fold set."""

import json


def row(obs, sample, **members):
    return {"observation_id": obs, "sample_id": sample, **members}


def aug(obs, sample, origin, **members):
    """An augmented row derived from observation `origin`."""
    return row(obs, sample, augmented=True, origin_id=origin, **members)


def table_doc(*rows):
    return {"rows": list(rows)}


def table(*rows):
    """The table as the JSON text the library reads."""
    return json.dumps(table_doc(*rows))


def fold(fold_id, train, validation, **members):
    return {"fold_id": fold_id, "train_sample_ids": list(train), "validation_sample_ids": list(validation), **members}


def fold_set(sample_ids, *folds, fs_id="fs", **members):
    """The fold set as the JSON text the library reads."""
    return json.dumps({"id": fs_id, "sample_ids": list(sample_ids), "folds": list(folds), **members})
