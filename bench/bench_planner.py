"""Times plan_model_input_json on a large planning problem.

The problem: a schema of 1,000 sources, a model input spec of 50 ports and a
registry of the 24 builtin adapters plus 10,000 generated ones.
  - 49 generated families k, each a ring of 40 representations "gk_rj" of
    type "gk" with adapters from every representation to the next five
    (costs chosen so that some chains tie); 20 sources per family start at
    different points of the ring, and port "pk" (multi-source, rank 1)
    accepts "gk_target", reached from the ring in one more hop;
  - 20 sources in catalog representations (spectra, tables, images, ...)
    that the builtin adapters turn into "tabular_numeric", for the
    tabular port "x".
Every port is offered all 1,000 sources; only 20 can reach it. The policy
allows lossy and stateful adapters and asks for user choices, so tied
chains become "ambiguous_path" issues.

A second figure, "funnel", plans the same sources and adapters with every
ring exit leading to "tabular_numeric" and only the tabular port: all 1,000
sources reach that one port, through most of the registry, so nothing can be
skipped and each distinct native representation costs a search over the
whole registry.

The reported figures are the time of one call (best of REPEATS), with the
number of steps and issues in the plan so that runs can be compared.

Run: PYTHONPATH=<build dir>:python python3 bench/bench_planner.py
"""

import json
import sys
import time

import _nomvik_data as nd

FAMILIES = 49
RING = 40
FAN = 5
SOURCES_PER_FAMILY = 20
REPEATS = 3

CATALOG_SOURCES = ["signal_1d", "signal_with_processings", "raman_signal", "ftir_signal", "tabular_numeric",
                   "tabular_mixed", "feature_block_set", "series_mv", "climate_series_mv", "variant_matrix",
                   "dosage_matrix", "rgb_image", "gray_image", "mc_image", "multispectral_image", "cube_hwb",
                   "segmentation_mask", "roi_mask", "sample_metadata", "mass_spectrum"]


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def representation(rid, type_id, rank=1):
    axes = [{"name": "sample", "kind": "sample"}] + [{"name": f"f{k}", "kind": "feature"} for k in range(1, rank)]
    return {"id": rid, "type_id": type_id, "rank": rank, "axes": axes, "container": "ndarray", "dtype": "float32"}


def source(sid, type_id, rep):
    return {"id": sid, "name": sid, "type_id": type_id, "modality": "bench", "native_representation": rep,
            "sample_key": "sample_id", "granularity": "per_sample"}


def adapter(aid, frm, to, cost, **flags):
    return {"id": aid, "version": "1", "input_type": frm[0], "input_representation": frm[1],
            "output_type": to[0], "output_representation": to[1], "cost": cost, "fit_scope": "stateless",
            "params": {"family": frm[0]}, **flags}


def problem():
    catalog = {r["id"]: r for r in json.loads(nd.builtin_representations_json())}
    sources, ports, adapters = [], [], []
    for k in range(FAMILIES):
        t = f"g{k}"
        for j in range(RING):
            for d in range(1, FAN + 1):
                # Costs tie now and then (d * 3 against a run of shorter hops).
                adapters.append(adapter(f"{t}.a{j}.{d}", (t, f"{t}_r{j}"), (t, f"{t}_r{(j + d) % RING}"),
                                        d * 3 + (j % 3)))
        # Four exits from the ring (five in the first families, to make up
        # 10,000 adapters in all).
        for j in range(0, RING, 8 if k < 4 else 10):
            adapters.append(adapter(f"{t}.out{j}", (t, f"{t}_r{j}"), (t, f"{t}_target"), 7))
        for s in range(SOURCES_PER_FAMILY):
            start = (s * 7) % RING
            sources.append(source(f"{t}.s{s}", t, representation(f"{t}_r{start}", t)))
        ports.append({"name": f"p{k}", "accepted_representations": [f"{t}_target"], "accepted_types": [t],
                      "rank": 1, "multi_source": True})
    for n, rep in enumerate(CATALOG_SOURCES):
        sources.append(source(f"cat{n:02}", catalog[rep]["type_id"], catalog[rep]))
    ports.append(json.loads(nd.tabular_numeric_model_input_spec_json())["ports"][0])
    registry = json.loads(nd.builtin_adapter_registry_json())
    registry["adapters"] += adapters
    schema = {"dataset_id": "bench", "sample_ids": [f"s{k}" for k in range(100)], "sources": sources}
    spec = {"ports": ports, "default_fusion": {"alignment": "outer"}}
    request = {"id": "bench", "planning_policy": {"allow_lossy": True, "allow_stateful": True}}
    assert len(sources) == 1000 and len(ports) == 50 and len(adapters) == 10000
    return compact(schema), compact(spec), compact(registry), compact(request)


def funnel(texts):
    schema, spec, registry, request = texts
    reg = json.loads(registry)
    for a in reg["adapters"]:
        if ".out" in a["id"]:
            a["output_type"], a["output_representation"] = "table", "tabular_numeric"
    ports = json.loads(spec)
    ports["ports"] = ports["ports"][-1:]
    return schema, compact(ports), compact(reg), request


def measure(label, texts):
    best = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        text = nd.plan_model_input_json(*texts)
        best = min(best, time.perf_counter() - t0)
    plan = json.loads(text)
    kinds = {}
    for step in plan["steps"]:
        kinds[step["kind"]] = kinds.get(step["kind"], 0) + 1
    ports = len(json.loads(texts[1])["ports"])
    print(f"{label}: 1000 sources, {ports} ports, {len(json.loads(texts[2])['adapters'])} adapters")
    print(f"  best of {REPEATS}: {best * 1000:.1f} ms")
    print(f"  steps: {len(plan['steps'])} {kinds}, issues: {len(plan['issues'])}, output: {len(text)} bytes")


def main():
    texts = problem()
    measure("plan_model_input_json", texts)
    measure("funnel", funnel(texts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
