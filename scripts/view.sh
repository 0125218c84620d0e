#!/usr/bin/env bash
# Watches the streamer that scripts/run.sh started, as a phone would: scans
# its pairing code ("pairing.png", printed with the password as ***), watches
# that CID's live stream for SECONDS (default 10) through the local test
# services with the SDK's viewer (cbmd_tool; tras_tool where that is not
# built), writes build/run/view/video.h264 and audio.aac and prints
# ffprobe's summary of both.
#
#   view.sh [SECONDS] [--profile DIR] [--build-dir DIR]
#
# The files of an earlier view stay until new data replaces them.
#
# Exit status: 0 when a stream arrived; 1 with one line when nothing
# arrived or there is nothing to watch; 64 for a bad command line.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: view.sh [SECONDS] [--profile DIR] [--build-dir DIR]" >&2; exit 64; }
seconds=10
profile="$root/build/run"
build="$root/build/default"
while [ $# -gt 0 ]; do
    case "$1" in
    --profile) [ $# -ge 2 ] || usage; profile=$2; shift ;;
    --build-dir) [ $# -ge 2 ] || usage; build=$2; shift ;;
    ''|*[!0-9]*) usage ;;
    *) seconds=$1; { [ "$seconds" -ge 1 ] && [ "$seconds" -le 3600 ]; } || usage ;;
    esac
    shift
done

config="$profile/home/.config/camstreamer"
pairing="$config/pairing.png"
services="$profile/services/services.json"
out="$profile/view"
# Nothing to watch is said at once, in one line: no code, no streamer
# holding the profile, or no local services.
if [ ! -f "$pairing" ]; then
    echo "view: no pairing code at $pairing: is scripts/run.sh running?" >&2
    exit 1
fi
# The streamer's lock is looked up, never taken or made: a streamer starting
# at this moment must find it free.
. "$root/scripts/run/lock_holder.sh"
if [ -z "$(lock_holder "$config/camstreamer.lock")" ]; then
    echo "view: no streamer is running with profile $profile: start bash scripts/run.sh" >&2
    exit 1
fi
p2p=$(jq -r '.[] | select(.service == "p2p") | .port' "$services" 2>/dev/null)
case "$p2p" in
''|*[!0-9]*) echo "view: no local services in $services: view.sh watches a run with the local services" >&2; exit 1 ;;
esac
if [ -z "$(ss -ltnH "sport = :$p2p" 2>/dev/null)" ]; then
    echo "view: the local services of profile $profile are not running: is scripts/run.sh running?" >&2
    exit 1
fi
code=$(zbarimg --raw -q "$pairing" 2>/dev/null | head -1)
if [[ ! $code =~ (^|&)cid=([1-9][0-9]*)(&|$) ]]; then
    echo "view: $pairing holds no pairing code with a CID" >&2
    exit 1
fi
cid=${BASH_REMATCH[2]}
echo "view: pairing code: $(sed -E 's/(^|&)password=[^&]*/\1password=***/' <<<"$code")"

mkdir -p "$out" || exit 1
# The SDK's own viewer (its player), else the transport's tool.
tool="$build/sdk/playback/cbmd_tool"
viewer="$root/scripts/run/view_cbmd.py"
if [ ! -x "$tool" ]; then
    tool="$build/sdk/transport/tras_tool"
    viewer="$root/scripts/run/view_tras.py"
fi
if [ ! -x "$tool" ]; then
    echo "view: $tool is not built: run scripts/run.sh first" >&2
    exit 1
fi
mark=$(mktemp) || exit 1
trap 'rm -f "$mark"' EXIT
python3 "$viewer" "$tool" "$p2p" "$cid" "$seconds" "$out" || exit 1

# The viewer replaced only the files that got new data; an older one
# beside them is not shown as this view's.
got=0
for f in "$out/video.h264" "$out/audio.aac"; do
    [ -s "$f" ] && [ "$f" -nt "$mark" ] || continue
    got=1
    echo "$f:"
    ffprobe -v error -count_frames -show_entries \
        stream=codec_name,profile,width,height,r_frame_rate,sample_rate,channels,nb_read_frames \
        -of default=noprint_wrappers=1 "$f"
done
if [ "$got" = 0 ]; then
    echo "view: nothing arrived from CID $cid in $seconds s" >&2
    exit 1
fi
