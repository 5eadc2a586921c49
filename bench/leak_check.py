"""Leak and reference check: calls every exported function N times, over
valid and invalid documents alike (each function cycles through its own
argument sets), in one process, and watches the
resident memory, the interpreter's allocated blocks and the number of live
Python objects. After a warm-up they must stay flat.

    PYTHONPATH=<dir of _nomvik_data>:python python3 bench/leak_check.py --calls 1000000

Prints one line per checkpoint and a verdict; exits 1 when anything grew by
more than the allowance after the warm-up.
"""

import argparse
import gc
import pathlib
import sys
import time

import _nomvik_data as nd

# The calls are the ones the reliability tests make, in a module beside them.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from call_table import every_call  # noqa: E402


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def by_function(table):
    """[(function, [argument tuples])] in the order the functions first appear."""
    groups = {}
    for fn, args in table:
        groups.setdefault(fn.__name__, (fn, []))[1].append(args)
    return list(groups.values())


def run(groups, n):
    """Calls every function n times; returns the number of calls made."""
    for fn, argsets in groups:
        m = len(argsets)
        for k in range(n):
            try:
                fn(*argsets[k % m])
            except (nd.NomvikDataError, TypeError, UnicodeEncodeError):
                pass
    return n


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=1_000_000, help="calls of each function")
    ap.add_argument("--checkpoints", type=int, default=10)
    ap.add_argument("--rss-kib", type=int, default=4096, help="allowed growth of the resident size after warm-up")
    ap.add_argument("--objects", type=int, default=200, help="allowed growth of live objects after warm-up")
    ap.add_argument("--blocks", type=int, default=500, help="allowed growth of allocated blocks after warm-up")
    a = ap.parse_args()
    table = every_call(nd)
    groups = by_function(table)
    print(f"{len(table)} distinct calls over {len(groups)} functions; {a.calls} calls of each")
    warm = max(50, a.calls // 20)
    run(groups, warm)
    gc.collect()
    base = (rss_kib(), sys.getallocatedblocks(), len(gc.get_objects()))
    print(f"after {warm} warm-up calls of each: rss {base[0]} KiB, blocks {base[1]}, objects {base[2]}")
    step = max(1, (a.calls - warm) // a.checkpoints)
    total = warm
    worst = [0, 0, 0]
    t0 = time.perf_counter()
    while total < a.calls:
        total += run(groups, min(step, a.calls - total))
        gc.collect()
        now = (rss_kib(), sys.getallocatedblocks(), len(gc.get_objects()))
        grow = [now[k] - base[k] for k in range(3)]
        worst = [max(worst[k], grow[k]) for k in range(3)]
        rate = (total - warm) * len(groups) / (time.perf_counter() - t0)
        print(f"{total:>10} calls of each: rss {now[0]} KiB ({grow[0]:+d}), blocks {now[1]} ({grow[1]:+d}), "
              f"objects {now[2]} ({grow[2]:+d}), {rate:,.0f} calls/s")
    ok = worst[0] <= a.rss_kib and worst[1] <= a.blocks and worst[2] <= a.objects
    print(f"largest growth after warm-up: rss {worst[0]:+d} KiB, blocks {worst[1]:+d}, objects {worst[2]:+d}: "
          + ("flat" if ok else "GREW"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
