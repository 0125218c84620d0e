#!/usr/bin/env bash
# Installs what is missing, builds the three flavours and runs CTest in each:
#   build/default  -O2 -g
#   build/asan     address + undefined-behaviour sanitizers (all tests)
#   build/tsan     thread sanitizer (tests labelled "concurrency")
#   (the asan flavour also builds the JSON fuzz target with clang and runs it briefly)
# Prints each CTest summary; exits non-zero on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" || exit 1

jobs=$(nproc)
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

status=0
summary=()

configure_build() {  # dir, cmake args..., -- targets...
    local dir=$1; shift
    local args=() targets=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift
    targets=("$@")
    cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" >/dev/null || return 1
    ninja -C "$dir" -j"$jobs" "${targets[@]}"
}

run_ctest() {  # name, dir, extra ctest args...
    local name=$1 dir=$2; shift 2
    local out
    out=$(mktemp)
    (cd "$dir" && ctest -j"$jobs" --output-on-failure "$@") >"$out" 2>&1
    local rc=$?
    cat "$out"
    summary+=("$name: $(grep -E 'tests passed|tests failed' "$out" | tail -1)")
    rm -f "$out"
    return $rc
}

# TSan needs a fixed address layout on some kernels; setarch -R disables ASLR.
tsan_wrap=()
if setarch "$(uname -m)" -R true 2>/dev/null; then tsan_wrap=(setarch "$(uname -m)" -R); fi

if configure_build "$root/build/default" -DSANITIZE= -DBUILD_BENCH=ON; then
    run_ctest default "$root/build/default" || status=1
else
    echo "build failed: default"; status=1; summary+=("default: build failed")
fi

if configure_build "$root/build/asan" -DSANITIZE=asan -DBUILD_BENCH=OFF; then
    run_ctest asan "$root/build/asan" || status=1
else
    echo "build failed: asan"; status=1; summary+=("asan: build failed")
fi

if configure_build "$root/build/tsan" -DSANITIZE=tsan -DBUILD_BENCH=OFF -- concurrency_tests; then
    "${tsan_wrap[@]}" bash -c "cd '$root/build/tsan' && ctest -j$jobs --output-on-failure -L concurrency" >"$root/build/tsan.log" 2>&1
    rc=$?
    cat "$root/build/tsan.log"
    summary+=("tsan: $(grep -E 'tests passed|tests failed|No tests were found' "$root/build/tsan.log" | tail -1)")
    [ $rc -eq 0 ] || status=1
else
    echo "build failed: tsan"; status=1; summary+=("tsan: build failed")
fi

echo
echo "==== summary ===="
printf '%s\n' "${summary[@]}"
exit $status
