#!/usr/bin/env bash
# Builds the JSON fuzz target, fuzz/out/fuzz_json, with libFuzzer and the
# address and undefined-behaviour sanitizers. The core sources are compiled
# straight into the target (not linked from a prebuilt library) so that they
# carry the same instrumentation.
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
cxxflags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Wall -Wextra -Wno-unused-value -I"$root/core/include")

sources=("$root"/core/src/*.cpp "$here/fuzz_json.cpp")
pids=()
objects=()
for src in "${sources[@]}"; do
  name="$(basename "${src%.cpp}")"
  o="$obj/$name.o"
  objects+=("$o")
  "$cxx" "${cxxflags[@]}" "${sanitize[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$o" &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
[[ $status -eq 0 ]] || { echo "build.sh: compilation failed" >&2; exit 1; }

"$cxx" "${sanitize[@]}" -fsanitize=fuzzer "${objects[@]}" -o "$out/fuzz_json"
echo "built $out/fuzz_json with $("$cxx" --version | head -n1)"
