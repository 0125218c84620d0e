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
#
# The hogs are this script's own children; they are killed when it ends,
# however it ends. Prints each round's summary; exits non-zero when any
# round failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

clone=0
if [ "${1:-}" = "--clone" ]; then clone=1; shift; fi
rounds=${1:-3}
case "$rounds" in
    '' | *[!0-9]*) echo "usage: $0 [--clone] [rounds]" >&2; exit 2 ;;
esac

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
