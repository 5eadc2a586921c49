"""Measures the memory of an error that quotes a huge text: a relation table
whose one observation id is SIZE MiB long (an invalid identifier), read by
sample_relation_table_fingerprint_json in a fresh interpreter. The error's
message, context, context_json and descriptor_json each hold the whole
value. Reports the resident-set high-water mark above the one reached while
building the document, as a multiple of the document's size.

Run: PYTHONPATH=<build dir>:python python3 bench/bench_error_memory.py [MiB...]
"""

import json
import subprocess
import sys

SCRIPT = """
import json, resource, sys
import _nomvik_data as nd

size = int(sys.argv[1])
fill = "a" * size
doc = '{"rows":[{"observation_id":"' + fill + ' ","sample_id":"s"}]}'
del fill
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
try:
    nd.sample_relation_table_fingerprint_json(doc)
    raise SystemExit("the document was accepted")
except nd.NomvikDataCompatibilityError as e:
    assert len(e.context["detail"]) > size and len(e.descriptor_json) > 2 * size
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"extra": peak - base, "size": len(doc)}))
"""


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [64, 256]
    print(f"{'value':>8} {'document':>12} {'peak above base':>16} {'x size':>7}")
    for mb in sizes:
        run = subprocess.run([sys.executable, "-c", SCRIPT, str(mb << 20)], capture_output=True, text=True, check=True)
        got = json.loads(run.stdout)
        print(f"{mb:>5}MiB {got['size']:>12,} {got['extra'] / 2**20:>13.0f}MiB {got['extra'] / got['size']:>7.2f}")


if __name__ == "__main__":
    main()
