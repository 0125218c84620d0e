#!/usr/bin/env bash
# The suite on a busy machine, by hand (not in CI): starts one CPU hog per
# core (`yes > /dev/null`), then runs scripts/test.sh (the three flavours,
# CTest with -j$(nproc)) N times in a row beside them. A test must pass this:
# a test that fails here waits on time instead of on the event it needs.
#
#   scripts/test-busy.sh [N]          this checkout, N rounds (default 3)
#   scripts/test-busy.sh --clone [N]  a fresh clone of this checkout's HEAD
#                                     in a temporary folder, its .ci/run
#                                     N times (the clone is removed after)
#   scripts/test-busy.sh --sweep [FOLDER...]
#                                     the concurrency sweep: every test
#                                     program labelled "concurrency" of the
#                                     folders (default sdk/business
#                                     sdk/recording sdk/playback sdk/api
#                                     app/capture app/shell platform), built
#                                     in the thread-sanitizer flavour
#                                     (build/tsan), one program at a time as
#                                     COPIES copies (default 8), copy i
#                                     pinned with taskset -c to the i-th CPU
#                                     this script may use (round robin),
#                                     beside `stress-ng --cpu HOGS` (default
#                                     4); each copy runs every test of its
#                                     program, each in a process of its own
#                                     as CTest does, again and again until
#                                     SWEEP_SECONDS (default 60) have
#                                     passed. A copy that fails or prints a
#                                     sanitizer report fails the sweep; its
#                                     output is kept under build/tsan/sweep/.
#                                     The test servers and tools the tests
#                                     start run on every CPU this script may
#                                     use (COS_TEST_CHILD_CPUS), not on the
#                                     copy's. On a smaller machine scale
#                                     COPIES and HOGS to its CPUs, e.g.
#                                     COPIES=6 HOGS=3 on three.
#
# The hogs are this script's own children; they are killed when it ends,
# however it ends. Prints each round's summary; exits non-zero when any
# round failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

clone=0
sweep=0
if [ "${1:-}" = "--clone" ]; then clone=1; shift; fi
if [ "${1:-}" = "--sweep" ]; then sweep=1; shift; fi
if [ $sweep -eq 0 ]; then
    rounds=${1:-3}
    case "$rounds" in
        '' | *[!0-9]*) echo "usage: $0 [--clone] [rounds] | --sweep [folder...]" >&2; exit 2 ;;
    esac
fi

hogs=()
workdir=""
cleanup() {
    local pid
    for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null; done
    hogs=()
    if [ -n "$workdir" ]; then rm -rf "$workdir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The CPUs this script may use, one number a line ("2-4,7" expanded).
allowed_cpus() {
    local list part
    list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
    IFS=, read -ra parts <<<"$list"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
    done
}

if [ $sweep -eq 1 ]; then
    copies=${COPIES:-8}
    hog_count=${HOGS:-4}
    seconds=${SWEEP_SECONDS:-60}
    folders=("$@")
    [ ${#folders[@]} -gt 0 ] || folders=(sdk/business sdk/recording sdk/playback sdk/api app/capture app/shell platform)
    mapfile -t cpus < <(allowed_cpus)
    export COS_TEST_CHILD_CPUS
    COS_TEST_CHILD_CPUS=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    tsan=(); if setarch "$(uname -m)" -R true 2>/dev/null; then tsan=(setarch "$(uname -m)" -R); fi
    build="$root/build/tsan"
    bash "$root/scripts/install-deps.sh" >/dev/null || exit 1
    cmake -S "$root" -B "$build" -G Ninja -DSANITIZE=tsan -DBUILD_BENCH=OFF >/dev/null || exit 1
    # The concurrency programs of the folders only (and what they run).
    mapfile -t wanted < <(ninja -C "$build" -t query concurrency_tests |
        awk '/^  input:/ {f = 1; next} /^  outputs:/ {f = 0} f {print $1}' |
        while read -r t; do for f in "${folders[@]}"; do [[ $t == "${f%/}/"* ]] && echo "$t"; done; done)
    [ ${#wanted[@]} -gt 0 ] || { echo "no concurrency programs in: ${folders[*]}" >&2; exit 2; }
    ninja -C "$build" -j"${#cpus[@]}" "${wanted[@]}" || exit 1
    out="$build/sweep"
    rm -rf "$out" && mkdir -p "$out"
    # The programs CTest runs with the label (not whatever lies in the
    # folder: a program of an earlier layout may still be there).
    mapfile -t labelled < <(ctest --test-dir "$build" -L concurrency --show-only=json-v1 |
        jq -r '.tests[].command[0] // empty' | sort -u)
    programs=()
    for f in "${folders[@]}"; do
        for p in "${labelled[@]}"; do
            [[ $p == "$build/${f%/}/"* ]] && programs+=("$p")
        done
    done
    echo "sweep: ${#programs[@]} programs, $copies copies each on CPUs ${cpus[*]} beside stress-ng --cpu $hog_count," \
         "${seconds} s each"
    status=0
    results=()
    for prog in "${programs[@]}"; do
        name=$(basename "$prog")
        mapfile -t tests < <("$prog" --gtest_list_tests |
            awk '/^[^ ]/ {suite = $1; next} $1 !~ /^DISABLED_/ && suite !~ /^DISABLED_/ {print suite $1}')
        # A program whose tests hold a fixed port of the host (a CTest
        # resource lock): its copies take turns, test by test, as CTest
        # would have them.
        lock=$(ctest --test-dir "$build" -L concurrency --show-only=json-v1 |
            jq -r --arg p "$prog" '[.tests[] | select(.command[0] == $p) | .properties[]? |
                select(.name == "RESOURCE_LOCK") | .value[]] | unique | join("+")')
        turn=()
        [ -z "$lock" ] || turn=(flock "$out/$lock.lock")
        stress-ng --cpu "$hog_count" --quiet &
        hogs=("$!")
        started=$(date +%s)
        pids=()
        for i in $(seq 0 $((copies - 1))); do
            cpu=${cpus[$((i % ${#cpus[@]}))]}
            (
                cd "$(dirname "$prog")" || exit 1
                n=0
                end=$((started + seconds))
                while :; do
                    n=$((n + 1))
                    # Each test in a process of its own, as CTest runs it.
                    for test in "${tests[@]}"; do
                        log="$out/$name.$i.$n.${test//\//_}.log"
                        # A run that hangs is a failure too (the slowest test well within this).
                        "${turn[@]}" timeout --kill-after=10 1800 "${tsan[@]}" taskset -c "$cpu" "$prog" \
                            --gtest_filter="$test" >"$log" 2>&1
                        rc=$?
                        if [ $rc -ne 0 ] || grep -q "WARNING: ThreadSanitizer\|ERROR: ThreadSanitizer" "$log"; then
                            echo "FAILED run $n (exit $rc): $log"
                            exit 1
                        fi
                        rm -f "$log"
                    done
                    [ "$(date +%s)" -lt "$end" ] || break
                done
                echo "ok ($n runs)"
            ) >"$out/$name.$i.result" &
            pids+=($!)
        done
        failed=0
        for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
        load=$(cut -d' ' -f1 /proc/loadavg)
        cleanup
        took=$(($(date +%s) - started))
        runs=$(sed -n 's/^ok (\([0-9]*\) runs)$/\1/p' "$out/$name".*.result | awk '{n += $1} END {print n + 0}')
        verdict=passed
        [ $failed -eq 0 ] || verdict="FAILED in $failed of $copies copies"
        line="$name: $verdict, $runs passes of ${#tests[@]} tests in $took s, load $load"
        echo "$line"
        results+=("$line")
        [ $failed -eq 0 ] || { status=1; grep -h FAILED "$out/$name".*.result; }
    done
    echo
    echo "==== sweep summary ===="
    printf '%s\n' "${results[@]}"
    exit $status
fi

run=("bash" "$root/scripts/test.sh")
if [ $clone -eq 1 ]; then
    workdir=$(mktemp -d "${TMPDIR:-/tmp}/test-busy.XXXXXX") || exit 1
    git clone --quiet "$root" "$workdir/src" || exit 1
    git -C "$workdir/src" checkout --quiet "$(git -C "$root" rev-parse HEAD)" || exit 1
    run=("bash" "$workdir/src/.ci/run")
fi

for _ in $(seq "$(nproc)"); do
    yes > /dev/null &
    hogs+=($!)
done
echo "started ${#hogs[@]} CPU hogs; $rounds round(s) of: ${run[*]}"

status=0
results=()
for i in $(seq "$rounds"); do
    log=$(mktemp)
    echo "==== round $i of $rounds, load $(cut -d' ' -f1-3 /proc/loadavg) ===="
    "${run[@]}" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    [ "$rc" -eq 0 ] || status=1
    results+=("round $i: $([ "$rc" -eq 0 ] && echo passed || echo FAILED)")
    while IFS= read -r line; do results+=("  $line"); done < <(sed -n '/==== summary ====/,$p' "$log" | tail -n +2)
    rm -f "$log"
done

echo
echo "==== busy-machine summary ===="
printf '%s\n' "${results[@]}"
exit $status
