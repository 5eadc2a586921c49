#!/usr/bin/env bash
# Replays the fuzz corpus (fuzz/corpus/ and fuzz/seeds/) through a
# coverage-instrumented build of the target and prints line and branch
# coverage of the JSON sources. Run fuzz/run.sh first to grow the corpus.
# Output: fuzz/out/coverage/ (the build, the profile, report.txt).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
out="$here/out/coverage"
mkdir -p "$out"

cxx="${CXX:-clang++}"
command -v "$cxx" >/dev/null || { echo "coverage.sh: $cxx not found; run fuzz/build.sh first (it installs clang)" >&2; exit 1; }
ver="$("$cxx" -dumpversion | cut -d. -f1)"
profdata="$(command -v "llvm-profdata-$ver" || command -v llvm-profdata)"
cov="$(command -v "llvm-cov-$ver" || command -v llvm-cov)"

# Only the sources the target reaches: the JSON machinery and what it uses.
sources=("$root/core/src/json.cpp" "$root/core/src/error.cpp" "$root/core/src/ids.cpp" "$root/core/src/text.cpp"
  "$here/fuzz_json.cpp")
"$cxx" -std=c++20 -O1 -g -Wno-unused-value -I"$root/core/include" -I"$root/core/internal" \
  -fprofile-instr-generate -fcoverage-mapping -fsanitize=fuzzer \
  "${sources[@]}" -o "$out/fuzz_json_cov"

rm -f "$out"/*.profraw
inputs=()
for d in "$here/corpus" "$here/seeds"; do [[ -d "$d" ]] && inputs+=("$d"); done
LLVM_PROFILE_FILE="$out/run.profraw" "$out/fuzz_json_cov" -runs=0 "${inputs[@]}" >"$out/replay.log" 2>&1
"$profdata" merge -sparse "$out/run.profraw" -o "$out/run.profdata"
"$cov" report "$out/fuzz_json_cov" -instr-profile="$out/run.profdata" \
  "$root/core/src/json.cpp" "$root/core/internal/nomvik_data/json.hpp" "$root/core/src/error.cpp" \
  "$root/core/src/ids.cpp" "$root/core/src/text.cpp" | tee "$out/report.txt"
echo "coverage.sh: uncovered lines: $cov show $out/fuzz_json_cov -instr-profile=$out/run.profdata $root/core/src/json.cpp"
