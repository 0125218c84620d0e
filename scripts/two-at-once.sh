#!/bin/sh
# two-at-once.sh MARK PROGRAM [ARGS...]: runs PROGRAM twice at the same
# time, as two checkouts or two CI jobs on one machine do, and fails unless
# both copies pass. The second copy starts once the first has printed the
# line MARK (or has ended): then what the first set up is in place while the
# second sets up its own, instead of the two racing to the same first
# steps. Both outputs are printed once both copies have ended.
set -u
mark=$1
shift
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
{
    "$@" >"$dir/first" 2>&1
    echo $? >"$dir/first.rc"
} &
# A busy machine may take long to reach the mark: two minutes at most.
i=0
while [ "$i" -lt 1200 ] && [ ! -e "$dir/first.rc" ] && ! grep -sqxF "$mark" "$dir/first"; do
    sleep 0.1
    i=$((i + 1))
done
"$@" >"$dir/second" 2>&1
rc2=$?
wait
rc1=$(cat "$dir/first.rc")
echo "==== first copy (exit $rc1) ===="
cat "$dir/first"
echo "==== second copy (exit $rc2) ===="
cat "$dir/second"
[ "$rc1" -eq 0 ] && [ "$rc2" -eq 0 ]
