#!/usr/bin/env bash
# Runs the JSON fuzz target for the given number of seconds (default 600).
# Builds it first when it is missing or older than its sources, and seeds the
# working corpus (fuzz/corpus/, not committed) with every "text" of the conformance
# reading vectors. The committed seeds (fuzz/seeds/) are read as a second
# corpus. Extra arguments go to libFuzzer, e.g. ./run.sh 60 -jobs=2.
#
# Output: fuzz/out/run.log (the fuzzer's log), fuzz/out/artifacts/ (inputs
# that broke a property, crashed, leaked or timed out).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
seconds="${1:-600}"
shift || true

bin="$here/out/fuzz_json"
stale=0
if [[ ! -x "$bin" ]]; then
  stale=1
else
  newer="$(find "$root/core/src" "$root/core/include" "$root/core/internal" "$here/fuzz_json.cpp" "$here/build.sh" \
    -newer "$bin" \( -name '*.cpp' -o -name '*.hpp' -o -name '*.sh' \) -print -quit)"
  [[ -n "$newer" ]] && stale=1
fi
if [[ $stale -eq 1 ]]; then "$here/build.sh"; fi

corpus="$here/corpus"
mkdir -p "$corpus" "$here/out/artifacts"

# One file per vector text, named by its content so reruns add nothing twice.
conformance="$root/tests/data/conformance"
if compgen -G "$conformance/*.jsonl" >/dev/null; then
  python3 "$here/vectors_to_corpus.py" "$corpus" "$conformance"/*.jsonl
else
  echo "run.sh: no vectors under $conformance; starting from fuzz/seeds only" >&2
fi

cd "$here/out"
# -timeout: one input taking 10 s is a hang; -max_len leaves room for the
# deeply nested vectors; the first corpus directory receives new inputs.
set +e
"$bin" \
  -max_total_time="$seconds" \
  -timeout=10 \
  -rss_limit_mb=2048 \
  -max_len=8192 \
  -dict="$here/json.dict" \
  -artifact_prefix="$here/out/artifacts/" \
  -print_final_stats=1 \
  "$@" \
  "$corpus" "$here/seeds" 2>&1 | tee "$here/out/run.log"
status=${PIPESTATUS[0]}
set -e
echo "run.sh: fuzzer exited with status $status; log in fuzz/out/run.log"
exit "$status"
