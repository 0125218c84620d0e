#!/usr/bin/env bash
# Installs what is missing, builds the three flavours and runs CTest in each:
#   build/default  -O2, line tables only (-g1)
#   build/asan     address + undefined-behaviour sanitizers (all tests)
#   build/tsan     thread sanitizer (tests labelled "concurrency")
#   (the asan flavour also builds the JSON fuzz target with clang and runs it briefly)
# Prints each CTest summary and the time of each phase; exits non-zero on any
# failure.
#
# The phases overlap: a flavour's tests run while the next flavour builds
# beside them at the lowest CPU priority. The tests spend much of their time
# waiting on processes and sockets; the build takes the CPU they leave, and
# gives it back the moment a test wants it. The flavours' order and results
# are the same as one after the other.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
t0=$(date +%s)
timings=()
bash "$root/scripts/install-deps.sh" || exit 1
timings+=("install: $(($(date +%s) - t0)) s")

# The tests run the tools install-deps installed from Debian (python3 with
# its numpy and pycryptodome, ffmpeg, jq), not others earlier on the PATH: a
# version manager's interpreter lacks those modules, and its shim costs a
# second of CPU at every start.
export PATH="/usr/bin:/bin:$PATH"

jobs=$(nproc)
# Tests wait on events a good part of their time: twice as many as there are
# cores keep the cores busy.
test_jobs=$((2 * jobs))
# Ten frames of each allocation's and free's stack in a report (thirty by
# default): the same checks at a sixth less CPU in allocation-heavy tests.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1:malloc_context_size=10"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# Clips the tests make from synthetic sources are made once and shared by
# every flavour of this run.
export COS_TEST_CACHE="$root/build/test-cache"

status=0
summary=()

# build NAME DIR [cmake args...] [-- targets...]: configures and builds; its
# log goes to build/NAME-build.log, printed when the build ends. The time of
# the phase is kept in the timings.
build() {
    local name=$1 dir=$2; shift 2
    local args=() targets=() t rc
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift
    targets=("$@")
    t=$(date +%s)
    {
        cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" >/dev/null &&
            ninja -C "$dir" -j"$jobs" "${targets[@]}"
    } >"$root/build/$name-build.log" 2>&1
    rc=$?
    echo "==== build $name ($(($(date +%s) - t)) s) ===="
    tail -n 40 "$root/build/$name-build.log"
    echo "$name build: $(($(date +%s) - t)) s" >"$root/build/$name-build.time"
    return $rc
}

# run_ctest NAME DIR [ctest args...]: runs and prints CTest in DIR, keeps
# its summary line and time.
failed=()
run_ctest() {
    local name=$1 dir=$2; shift 2
    local out t rc
    out="$root/build/$name-test.log"
    t=$(date +%s)
    (cd "$dir" && "${wrap[@]}" ctest -j"$test_jobs" --output-on-failure "$@") >"$out" 2>&1
    rc=$?
    echo "==== tests $name ($(($(date +%s) - t)) s) ===="
    cat "$out"
    summary+=("$name: $(grep -E 'tests passed|tests failed|No tests were found' "$out" | tail -1)")
    timings+=("$name tests: $(($(date +%s) - t)) s")
    [ "$rc" -eq 0 ] || failed+=("$name $dir")
    return $rc
}

# A build in the background at the lowest priority; wait_build collects it.
bg_pid=""
bg_name=""
bg_build() {
    bg_name=$1
    (renice -n 19 -p "$BASHPID" >/dev/null; build "$@") >"$root/build/$bg_name-build.out" 2>&1 &
    bg_pid=$!
}
# Back to the normal priority, parents before children (a compiler started
# after its ninja is reniced inherits the new value). Once the tests it
# yields to are done, a build left at the lowest priority would get almost
# no CPU beside any other busy process of the machine. Only root may raise a
# priority; elsewhere the build stays low.
renice_tree() {
    local p
    for p in "$@"; do
        renice -n 0 -p "$p" >/dev/null 2>&1 || continue  # ended meanwhile
        renice_tree $(pgrep -P "$p")
    done
}
wait_build() {
    local rc
    # Only a build still running: a finished one's process id may be another's.
    if [ "$(id -u)" = 0 ] && jobs -rp | grep -qx "$bg_pid"; then renice_tree "$bg_pid"; fi
    wait "$bg_pid"
    rc=$?
    cat "$root/build/$bg_name-build.out"
    timings+=("$(cat "$root/build/$bg_name-build.time" 2>/dev/null || echo "$bg_name build: ?")")
    [ $rc -eq 0 ] || { echo "build failed: $bg_name"; summary+=("$bg_name: build failed"); status=1; }
    return $rc
}

mkdir -p "$root/build" "$COS_TEST_CACHE"
wrap=()

# Benchmarks are built by hand (-DBUILD_BENCH=ON); CI builds what it runs.
if build default "$root/build/default" -DSANITIZE= -DBUILD_BENCH=OFF -DCOS_DEBUG_INFO=-g1; then
    timings+=("$(cat "$root/build/default-build.time")")
    bg_build asan "$root/build/asan" -DSANITIZE=asan -DBUILD_BENCH=OFF
    run_ctest default "$root/build/default" || status=1
else
    timings+=("$(cat "$root/build/default-build.time")")
    echo "build failed: default"; status=1; summary+=("default: build failed")
    bg_build asan "$root/build/asan" -DSANITIZE=asan -DBUILD_BENCH=OFF
fi

# TSan needs a fixed address layout on some kernels; setarch -R disables ASLR.
tsan_wrap=()
if setarch "$(uname -m)" -R true 2>/dev/null; then tsan_wrap=(setarch "$(uname -m)" -R); fi

if wait_build; then
    bg_build tsan "$root/build/tsan" -DSANITIZE=tsan -DBUILD_BENCH=OFF -- concurrency_tests
    run_ctest asan "$root/build/asan" || status=1
else
    bg_build tsan "$root/build/tsan" -DSANITIZE=tsan -DBUILD_BENCH=OFF -- concurrency_tests
fi

if wait_build; then
    wrap=("${tsan_wrap[@]}")
    run_ctest tsan "$root/build/tsan" -L concurrency || status=1
    wrap=()
fi

# The failed tests' own lines again at the end, where a check that keeps
# only the tail of a long log still shows why: each failure with a few
# lines after it, and the last lines of the test's output.
failed_output() {
    local name=$1 dir=$2/Testing/Temporary
    echo "==== failed tests: $name ===="
    awk -F: 'NR == FNR { want[$2] = 1; next }
        block && /^<end of output>$/ {
            block = 0
            if (!(test in want)) next
            print "---- " test
            for (i = 1; i <= n; i++)
                if (line[i] ~ /: Failure$|ERROR: [A-Za-z]*Sanitizer|runtime error:|WARNING: ThreadSanitizer/)
                    for (j = i; j < i + 8 && j <= n; j++) keep[j] = 1
            for (j = n - 14; j <= n; j++) if (j > 0) keep[j] = 1
            shown = 0
            for (i = 1; i <= n && shown < 120; i++) if (i in keep) { print line[i]; shown++ }
            delete keep
            next }
        block { line[++n] = $0; next }
        / Test: / { test = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", test); next }
        /^Output:$/ { block = 1; n = 0; getline; next }' "$dir/LastTestsFailed.log" "$dir/LastTest.log" | head -n 600
}

for f in "${failed[@]}"; do failed_output $f; done

timings+=("total: $(($(date +%s) - t0)) s")
echo
echo "==== summary ===="
printf '%s\n' "${summary[@]}"
echo "==== times ===="
printf '%s\n' "${timings[@]}"
exit $status
