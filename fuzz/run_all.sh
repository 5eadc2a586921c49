#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds each (default 600),
# two at a time (FUZZ_PARALLEL=n for another count), after building what is
# stale. Each target starts from its committed seeds (fuzz/doc_seeds/<target>/,
# or fuzz/seeds/ and the conformance reading vectors for fuzz_json) and its working
# corpus fuzz/corpus/<target>/ (not committed; it receives what the fuzzer
# finds and what fuzz/make_seeds.py gathers from the tests), with the
# dictionary of member names and enumeration texts.
#
#   fuzz/run_all.sh 300                 # five minutes each
#   fuzz/run_all.sh 20 fuzz_schema      # only the named targets
#
# Logs: fuzz/out/logs/<target>.log; findings: fuzz/out/artifacts/<target>/.
# Prints one line per target (status, executions, coverage) and exits
# non-zero when any target crashed, leaked, hung or broke a property.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
seconds="${1:-600}"
shift || true

"$here/build.sh" >&2

if [[ $# -gt 0 ]]; then
  names=("$@")
else
  names=(fuzz_json)
  for src in "$here"/targets/fuzz_*.cpp; do names+=("$(basename "${src%.cpp}")"); done
fi

# The conformance reading vectors, one file per text, for the JSON target.
conformance="$root/tests/data/conformance"
mkdir -p "$here/corpus/fuzz_json"
if compgen -G "$conformance/*.jsonl" >/dev/null; then
  python3 "$here/vectors_to_corpus.py" "$here/corpus/fuzz_json" "$conformance"/*.jsonl
fi

logs="$here/out/logs"
mkdir -p "$logs"

run_one() {
  local name="$1"
  local corpus="$here/corpus/$name" artifacts="$here/out/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  local dict="$here/documents.dict" seeds=() max_len=16384
  [[ -d "$here/doc_seeds/$name" ]] && seeds+=("$here/doc_seeds/$name")
  if [[ $name == fuzz_json ]]; then
    dict="$here/json.dict"
    seeds=("$here/seeds")
    max_len=8192
  fi
  # Inputs gathered from the tests (fuzz/make_seeds.py), when present.
  [[ -d "$here/corpus/docs/$name" ]] && seeds+=("$here/corpus/docs/$name")
  # -timeout: one input taking 10 s is a hang; -rss_limit_mb: an input
  # needing 2 GB is a blow-up. The first corpus directory receives new
  # inputs.
  set +e
  (cd "$here/out" && "$here/out/$name" \
    -max_total_time="$seconds" \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -max_len="$max_len" \
    -dict="$dict" \
    -artifact_prefix="$artifacts" \
    -print_final_stats=1 \
    "$corpus" "${seeds[@]}") >"$logs/$name.log" 2>&1
  local status=$?
  set -e
  local execs cov ft
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' | tail -n1 || true)"
  cov="$(grep -oE 'cov: [0-9]+' "$logs/$name.log" | tail -n1 | grep -o '[0-9]*' || true)"
  ft="$(grep -oE 'ft: [0-9]+' "$logs/$name.log" | tail -n1 | grep -o '[0-9]*' || true)"
  printf '%-22s status %d  executions %s  coverage %s edges, %s features\n' \
    "$name" "$status" "${execs:-?}" "${cov:-?}" "${ft:-?}" >"$logs/$name.summary"
  return $status
}

parallel="${FUZZ_PARALLEL:-2}"
running=0
for name in "${names[@]}"; do
  [[ -x "$here/out/$name" ]] || { echo "run_all.sh: no target $name" >&2; exit 2; }
  rm -f "$logs/$name.summary"
  run_one "$name" &
  running=$((running + 1))
  if [[ $running -ge $parallel ]]; then wait -n || true; running=$((running - 1)); fi
done
wait || true

failed=0
for name in "${names[@]}"; do
  if [[ -f "$logs/$name.summary" ]]; then
    cat "$logs/$name.summary"
    grep -q 'status 0 ' "$logs/$name.summary" || { failed=1; echo "  see $logs/$name.log"; }
  else
    echo "$name: no summary"; failed=1
  fi
done
if [[ $failed -ne 0 ]]; then
  echo "run_all.sh: a target failed; inputs in fuzz/out/artifacts/"
  exit 1
fi
echo "run_all.sh: every target ran ${seconds}s without a finding"
