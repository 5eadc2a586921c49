#!/usr/bin/env bash
# Builds every fuzz target into fuzz/out/ with libFuzzer and the address and
# undefined-behaviour sanitizers: fuzz_json (the JSON reader and writer) and
# one target per document reader under fuzz/targets/ (fuzz/out/fuzz_schema,
# ...). The core sources are compiled straight into the targets (not linked
# from a prebuilt library) so that they carry the same instrumentation; they
# are compiled once and shared. An object is rebuilt only when its source or
# any header is newer, so a second run is quick.
#
# Needs clang with its libFuzzer runtime; installs Debian's clang when it is
# missing (root, apt). Set CXX to use another clang++.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
out="$here/out"
obj="$out/obj"

find_clang() {
  if [[ -n "${CXX:-}" ]]; then echo "$CXX"; return; fi
  for c in clang++ clang++-16 clang++-15 clang++-14; do
    if command -v "$c" >/dev/null 2>&1; then echo "$c"; return; fi
  done
}

cxx="$(find_clang)"
if [[ -z "$cxx" ]]; then
  echo "build.sh: clang not found; installing it" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >&2
  cxx="$(find_clang)"
fi
[[ -n "$cxx" ]] || { echo "build.sh: no clang++ after installing" >&2; exit 1; }

mkdir -p "$obj"

# The fuzzer runtime ships apart from the compiler on some releases
# (libclang-rt-N-dev); check that a trivial target links before the real work.
probe_src="$obj/probe.cpp"
printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
  'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' >"$probe_src"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe_src" -o "$obj/probe" 2>/dev/null; then
  major="$("$cxx" -dumpversion | cut -d. -f1)"
  echo "build.sh: libFuzzer runtime missing; installing libclang-rt-$major-dev" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "libclang-rt-$major-dev" >&2
  "$cxx" -fsanitize=fuzzer,address,undefined "$probe_src" -o "$obj/probe"
fi
rm -f "$probe_src" "$obj/probe"

# UBSan findings abort instead of printing and going on, so the fuzzer keeps
# the input that caused them.
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=all)
# The version header is configured from VERSION, as the CMake build does.
generated="$obj/include"
mkdir -p "$generated/nomvik_data"
version="$(head -n1 "$root/VERSION")"
sed "s/@NOMVIK_DATA_VERSION@/$version/" "$root/core/version.hpp.in" >"$generated/nomvik_data/version.hpp.new"
if cmp -s "$generated/nomvik_data/version.hpp.new" "$generated/nomvik_data/version.hpp"; then
  rm "$generated/nomvik_data/version.hpp.new"
else
  mv "$generated/nomvik_data/version.hpp.new" "$generated/nomvik_data/version.hpp"
fi
cxxflags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Wno-unused-value -I"$root/core/include" -I"$root/core/internal" -I"$generated")

jobs="$(nproc 2>/dev/null || echo 2)"
newest_header="$(find "$root/core/include" "$root/core/internal" "$root/core/src" "$generated" "$root/core/tests" "$here" -maxdepth 3 -name '*.hpp' -newer "$obj/.stamp" -print -quit 2>/dev/null || true)"
[[ -f "$obj/.stamp" ]] || newest_header=all
# compile SRC OBJ: skipped when the object is newer than its source and no
# header changed since the last build.
compile() {
  local src="$1" o="$2"
  if [[ -z "$newest_header" && -f "$o" && "$o" -nt "$src" ]]; then return 0; fi
  "$cxx" "${cxxflags[@]}" -DNVD_FUZZ_ROOT="\"$root\"" "${sanitize[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$o"
}

core_objects=()
work=()
for src in "$root"/core/src/*.cpp; do
  o="$obj/core_$(basename "${src%.cpp}").o"
  core_objects+=("$o")
  work+=("$src" "$o")
done
targets=("$here/fuzz_json.cpp" "$here"/targets/fuzz_*.cpp)
for src in "${targets[@]}"; do
  work+=("$src" "$obj/$(basename "${src%.cpp}").o")
done

# Compile in parallel, one job per core.
status=0
running=0
for ((k = 0; k < ${#work[@]}; k += 2)); do
  compile "${work[k]}" "${work[k+1]}" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [[ $running -gt 0 ]]; do
  wait -n || status=1
  running=$((running - 1))
done
[[ $status -eq 0 ]] || { echo "build.sh: compilation failed" >&2; exit 1; }
touch "$obj/.stamp"

# Link a target only when one of its objects is newer than it.
for src in "${targets[@]}"; do
  name="$(basename "${src%.cpp}")"
  bin="$out/$name"
  if [[ -x "$bin" ]]; then
    fresh=1
    for o in "$obj/$name.o" "${core_objects[@]}"; do [[ "$o" -nt "$bin" ]] && fresh=0 && break; done
    [[ $fresh -eq 1 ]] && continue
  fi
  "$cxx" "${sanitize[@]}" -fsanitize=fuzzer "$obj/$name.o" "${core_objects[@]}" -o "$bin" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then wait -n || status=1; running=$((running - 1)); fi
done
while [[ $running -gt 0 ]]; do wait -n || status=1; running=$((running - 1)); done
[[ $status -eq 0 ]] || { echo "build.sh: linking failed" >&2; exit 1; }
echo "built ${#targets[@]} targets in $out with $("$cxx" --version | head -n1)"
