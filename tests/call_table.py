"""Calls over every exported function, valid and failing alike: the shared
workload of the thread and memory tests (tests/test_reliability.py) and of
the long leak check (bench/leak_check.py)."""

import json
import pathlib

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

RELATIONS = json.dumps(
    {
        "rows": [
            {"observation_id": "o1", "sample_id": "plot-001", "source_id": "nir", "group_id": "g1"},
            {"observation_id": "o2", "sample_id": "plot-001", "source_id": "soil", "group_id": "g1",
             "metadata": {"k": [1, 2.5]}},
            {"observation_id": "o3", "sample_id": "plot-002", "group_id": "g2"},
            {"observation_id": "o4", "sample_id": "plot-003", "augmented": True, "origin_id": "o3"},
        ]
    }
)

FOLDS = json.dumps(
    {
        "id": "fs",
        "sample_ids": ["plot-001", "plot-002", "plot-003"],
        "folds": [
            {"fold_id": "f1", "train_sample_ids": ["plot-002", "plot-003"], "validation_sample_ids": ["plot-001"]},
            {"fold_id": "f2", "train_sample_ids": ["plot-001"], "validation_sample_ids": ["plot-002", "plot-003"]},
        ],
    }
)

# Trains on plot-002 and validates plot-003, an augmentation of it.
LEAKING_FOLDS = json.dumps(
    {
        "id": "fs",
        "sample_ids": ["plot-001", "plot-002", "plot-003"],
        "folds": [{"fold_id": "f1", "train_sample_ids": ["plot-002"],
                   "validation_sample_ids": ["plot-001", "plot-003"]}],
    }
)

# Every failure path of the call frame: reading errors of each kind, rule
# failures, a str that is not UTF-8, an argument that is not a str.
BROKEN = ["", "{", "[1,]", '{"id":"a b"}', "null", '"\\ud800"', "[" * 1000, '{"rows":[{"observation_id":"o"}]}',
          "\ud800", 5]


def valid_calls(nd):
    """One call of every exported function on valid documents."""
    schema = (EXAMPLES / "schema.json").read_text()
    spec = (EXAMPLES / "model_input.json").read_text()
    registry = (EXAMPLES / "registry.json").read_text()
    request = (EXAMPLES / "request.json").read_text()
    plan = nd.plan_model_input_json(schema, spec, registry, request)
    envelope = nd.build_coordinator_data_plan_envelope_json(schema, plan, RELATIONS)
    return [
        (nd.version, ()),
        (nd.contract_manifest_json, ()),
        (nd.builtin_data_models_json, ()),
        (nd.builtin_representations_json, ()),
        (nd.builtin_adapter_registry_json, ()),
        (nd.tabular_numeric_model_input_spec_json, ()),
        (nd.validate_dataset_schema_json, (schema,)),
        (nd.dataset_schema_fingerprint_json, (schema,)),
        (nd.validate_model_input_spec_json, (spec,)),
        (nd.validate_adapter_registry_json, (registry,)),
        (nd.plan_model_input_json, (schema, spec, registry, request)),
        (nd.validate_data_plan_json, (plan,)),
        (nd.data_plan_fingerprint_json, (plan,)),
        (nd.validate_sample_relation_table_json, (RELATIONS,)),
        (nd.sample_relation_table_fingerprint_json, (RELATIONS,)),
        (nd.validate_fold_set_json, (FOLDS,)),
        (nd.fold_set_fingerprint_json, (FOLDS,)),
        (nd.validate_fold_set_against_sample_relations_json, (FOLDS, RELATIONS)),
        (nd.build_coordinator_data_plan_envelope_json, (schema, plan, RELATIONS)),
        (nd.build_coordinator_data_plan_envelope_json, (schema, plan)),
        (nd.validate_coordinator_data_plan_envelope_json, (envelope,)),
    ]


def every_call(nd):
    """The valid calls, then failing ones: a leak, argument errors, every
    broken document in every position of every function, and a broken last
    document after good ones."""
    valid = valid_calls(nd)
    out = list(valid)
    out += [
        (nd.validate_fold_set_against_sample_relations_json, (LEAKING_FOLDS, RELATIONS)),
        (nd.version, (1,)),
        (nd.validate_fold_set_json, ()),
        (nd.validate_fold_set_json, (FOLDS, FOLDS)),
    ]
    for fn, args in valid:
        if args:
            for bad in BROKEN:
                out.append((fn, (bad,) * len(args)))
            out.append((fn, args[:-1] + ("{",)))
    return out


def big_relations(n_rows, duplicate_last=False):
    """A relation table of `n_rows` rows; with `duplicate_last` its last row
    repeats the first row's observation id, a fault found only at the end."""
    rows = [{"observation_id": f"o{k}", "sample_id": f"plot-{k // 2:03}", "group_id": f"g{k // 8}",
             "metadata": {"k": k}} for k in range(n_rows)]
    if duplicate_last:
        rows[-1]["observation_id"] = "o0"
    return json.dumps({"rows": rows})


def large_calls(nd):
    """Every call of every_call with each text argument padded past a few
    kilobytes of trailing white space (the same documents, large enough that
    the binding hands the interpreter lock over while the core reads them),
    plus relation tables of thousands of rows, valid and failing at their end."""
    pad = " " * 16384

    def padded(args):
        return tuple(a + pad if isinstance(a, str) else a for a in args)

    out = [(fn, padded(args)) for fn, args in every_call(nd)]
    table, broken_table = big_relations(4000), big_relations(4000, duplicate_last=True)
    for fn in (nd.validate_sample_relation_table_json, nd.sample_relation_table_fingerprint_json):
        out += [(fn, (table,)), (fn, (broken_table,)), (fn, (table[:-1],))]
    return out
