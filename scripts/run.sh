#!/usr/bin/env bash
# Installs what is missing, builds, and starts the streamer with its defaults.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/default" -G Ninja -DSANITIZE= >/dev/null
ninja -C "$root/build/default"
app="$root/build/default/app/shell/camstreamer"
if [ ! -x "$app" ]; then
    echo "The streamer application is not built yet: nothing to start." >&2
    exit 1
fi
exec "$app"
