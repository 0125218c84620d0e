#!/usr/bin/env bash
# Installs what is missing, builds, and starts the streamer with its defaults
# against the local test services on loopback (nothing outside this machine
# is reached). Everything lives in the run profile build/run/:
#   home/      the application's HOME: its config folder
#              home/.config/camstreamer/ ("settings.json", "preferences.json",
#              "pairing.png", the lock "camstreamer.lock") and its cache
#              home/Videos/camstreamer/ ("ZelConf", the SDK's run logs)
#   services/  the services' logs, their kept registrations, "services.json"
#   view/      what scripts/view.sh writes
#   run.lock   this script's lock while it runs (the pid of the one running;
#              empty when none runs)
# A user's own profile is never touched.
#
#   run.sh [--no-local-services] [--profile DIR] [--build-dir DIR]
#
#   --no-local-services  runs against the profile's "settings.json" as it is
#                        (a real deployment), starting no service
#   --profile DIR        another run profile (default build/run)
#   --build-dir DIR      an existing build: nothing is installed or built
#
# Exit status: the application's (0 after a stop by Ctrl-C or SIGTERM);
# 2 when the profile is in use, the LAN search port is taken or the
# "settings.json" is refused (nothing started, no file changed); 130 after a
# second Ctrl-C; 64 for a bad command line.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

local_services=1
profile="$root/build/run"
build=""
while [ $# -gt 0 ]; do
    case "$1" in
    --no-local-services) local_services=0 ;;
    --profile) [ $# -ge 2 ] || { echo "usage: run.sh [--no-local-services] [--profile DIR] [--build-dir DIR]" >&2; exit 64; }
        profile=$2; shift ;;
    --build-dir) [ $# -ge 2 ] || { echo "usage: run.sh [--no-local-services] [--profile DIR] [--build-dir DIR]" >&2; exit 64; }
        build=$2; shift ;;
    *) echo "usage: run.sh [--no-local-services] [--profile DIR] [--build-dir DIR]" >&2; exit 64 ;;
    esac
    shift
done
mkdir -p "$profile" || exit 2
profile=$(cd "$profile" && pwd)
shown=${profile#"$root"/}   # as the user knows it: build/run

# The profile's lock, taken before anything is built, started or written and
# held by this script for its whole run (the streamer takes its own lock
# only later): of two starts, at the same moment or not, one wins and the
# other changes nothing. Its file names the winner's pid while it runs and
# is emptied, still locked, when it ends; the file itself stays (removed, two
# starts could lock two different files). The descriptor is not passed to
# the services or the streamer: they must not keep the profile locked once
# this script is gone.
runlock="$profile/run.lock"
exec {lockfd}<>"$runlock" || exit 2
if ! flock -n "$lockfd"; then
    # The winner writes its pid right after its lock. A pid that is not
    # running is an earlier winner's (killed before it could empty the
    # file): never named.
    pid=""
    for _ in $(seq 50); do
        pid=$(tr -dc '0-9' <"$runlock" 2>/dev/null | head -c 10)
        [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && break
        pid=""
        sleep 0.1
    done
    echo "camstreamer is already running with profile $shown (pid ${pid:-unknown})" >&2
    exit 2
fi
echo "$$" >"$runlock"
trap ': >"$runlock"' EXIT

if [ -z "$build" ]; then
    build="$root/build/default"
    bash "$root/scripts/install-deps.sh" || exit 1
    cmake -S "$root" -B "$build" -G Ninja -DSANITIZE= >/dev/null || exit 1
    ninja -C "$build" run_programs || exit 1
fi
app="$build/app/shell/camstreamer"
shell_tool="$build/app/shell/shell_tool"
if [ ! -x "$app" ]; then
    echo "The streamer application is not built yet: nothing to start." >&2
    exit 1
fi

home="$profile/home"
config="$home/.config/camstreamer"
settings="$config/settings.json"
svcdir="$profile/services"
lock="$config/camstreamer.lock"

# The application's environment: the profile's HOME, and none of the user's
# XDG folders, so that every path of the application lies in the profile.
app_env=(env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_VIDEOS_DIR
         HOME="$home")

# A streamer started on the profile without this script: it holds its own
# lock while it runs (a kill -9 leaves the file but frees the lock). Looked
# up, not taken: the streamer must find its lock free.
. "$root/scripts/run/lock_holder.sh"
pid=$(lock_holder "$lock")
if [ -n "$pid" ]; then
    echo "camstreamer is already running with profile $shown (pid $pid)" >&2
    exit 2
fi

# The settings are checked before anything starts or any file changes.
if [ -x "$shell_tool" ] && ! "${app_env[@]}" "$shell_tool" check; then
    exit 2
fi

# The LAN search port: the profile's setting, else the default.
lan_port=5544
if [ -f "$settings" ]; then
    p=$(jq -r '.services.lan_listen_port // empty' "$settings" 2>/dev/null)
    case "$p" in ''|*[!0-9]*) ;; *) lan_port=$p ;; esac
fi
holder=$(ss -lunpH "sport = :$lan_port" 2>/dev/null | head -1)
if [ -n "$holder" ]; then
    who=$(sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p' <<<"$holder")
    echo "run: UDP port $lan_port (\"lan_listen_port\") is taken by ${who:-another process}" >&2
    exit 2
fi

svc_pid=""
app_pid=""
stopping=0
cleanup_services() {
    if [ -n "$svc_pid" ]; then
        exec {svc_in}>&-   # end of input: the services stop
        kill -TERM "$svc_pid" 2>/dev/null
        wait "$svc_pid" 2>/dev/null
        svc_pid=""
    fi
}

if [ "$local_services" = 1 ]; then
    (umask 077 && mkdir -p "$config" "$svcdir/state") || exit 2
    key=$(openssl rand -hex 16) || exit 2
    # The ports of the last run when they are free: the device stored the
    # addresses it was given and reaches them again at once.
    port_of() {
        local p
        p=$(jq -r --arg s "$1" '.[] | select(.service == $s) | .port' "$svcdir/services.json" 2>/dev/null)
        case "$p" in ''|*[!0-9]*) echo 0; return ;; esac
        if [ -n "$(ss -ltnH "sport = :$p" 2>/dev/null)" ]; then echo 0; else echo "$p"; fi
    }
    http_want=$(port_of http)
    p2p_want=$(port_of p2p)
    # The services run in their own process group: Ctrl-C reaches them only
    # through this script, after the application has stopped.
    coproc SVC { exec {lockfd}>&- setsid python3 "$root/sdk/transport/tests/servers/run_local_services.py" --key "$key" \
        --script "$root/scripts/run/local_services.json" --log-dir "$svcdir" --state-dir "$svcdir/state" \
        --http-port "$http_want" --p2p-port "$p2p_want"; }
    svc_pid=$SVC_PID
    exec {svc_out}<&"${SVC[0]}" {svc_in}>&"${SVC[1]}"
    lines=()
    ready=0
    while IFS= read -r -t 60 -u "$svc_out" line; do
        lines+=("$line")
        if [ "$(jq -r '.ready // false' <<<"$line" 2>/dev/null)" = true ]; then ready=1; break; fi
    done
    if [ "$ready" != 1 ]; then
        echo "run: the local services did not start (see $svcdir)" >&2
        cleanup_services
        exit 1
    fi
    printf '%s\n' "${lines[@]}" | jq -s '.' >"$svcdir/services.json.tmp" && mv "$svcdir/services.json.tmp" "$svcdir/services.json"
    http=$(printf '%s\n' "${lines[@]}" | jq -r 'select(.service == "http") | .port')
    p2p=$(printf '%s\n' "${lines[@]}" | jq -r 'select(.service == "p2p") | .port')
    echo "run: services on 127.0.0.1: http $http, p2p $p2p"
    # The services' keys into the profile's settings, the user's other keys
    # kept; written whole to a temporary, then renamed.
    base='{}'
    [ -s "$settings" ] && base=$(cat "$settings")
    if ! jq --arg key "$key" --argjson http "$http" \
        '.services = ((.services // {}) + {lookup_hosts: ["127.0.0.1", "127.0.0.1"], lookup_ip: "127.0.0.1", lookup_port: $http,
                      auth_hosts: ["127.0.0.1", "127.0.0.1"], auth_port: $http, upnp: false})
         | .body_key = $key | .company_id = "localservice" | .company_key = "1000000000000000001"
         | .app_id = "18" | .update_url = ("http://127.0.0.1:" + ($http | tostring))' \
        <<<"$base" >"$settings.tmp"; then
        rm -f "$settings.tmp"
        echo "run: cannot write $settings" >&2
        cleanup_services
        exit 2
    fi
    chmod 600 "$settings.tmp" && mv "$settings.tmp" "$settings"
fi

# The application's standard error: passed through, and once online the
# line that says how to watch and stop. Ctrl-C does not end this reader, so
# the stop lines still show.
watch_log() {
    trap '' INT TERM
    local online=0 line
    while IFS= read -r line; do
        printf '%s\n' "$line" >&2
        if [ "$online" = 0 ] && [[ $line =~ online\ as\ CID\ ([0-9]+) ]]; then
            online=1
            echo "run: streaming as CID ${BASH_REMATCH[1]} — watch: bash scripts/view.sh — stop: Ctrl-C" >&2
        fi
    done
}

on_signal() {
    if [ "$stopping" = 1 ]; then
        [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
        cleanup_services
        echo "run: killed" >&2
        exit 130
    fi
    stopping=1
    [ -n "$app_pid" ] && kill -TERM "$app_pid" 2>/dev/null
}
trap on_signal INT TERM

# The application in its own process group too (Ctrl-C is turned into its
# SIGTERM by this script, so the stop order runs once). Its standard error
# goes to the reader through a descriptor only the application keeps open,
# so the reader ends once the application's last line is passed through.
exec {logfd}> >(watch_log)
log_pid=$!
if [ -n "$svc_pid" ]; then
    "${app_env[@]}" setsid "$app" {svc_in}>&- {svc_out}<&- {lockfd}>&- 2>&"$logfd" {logfd}>&- &
else
    "${app_env[@]}" setsid "$app" {lockfd}>&- 2>&"$logfd" {logfd}>&- &
fi
app_pid=$!
exec {logfd}>&-
status=0
while :; do
    wait "$app_pid"
    status=$?
    # A wait cut short by a signal: the application is still there.
    kill -0 "$app_pid" 2>/dev/null || break
done
# A signal may have cut the last wait short just as the application ended.
if [ "$status" -gt 128 ]; then
    wait "$app_pid" 2>/dev/null
    s=$?
    [ "$s" = 127 ] || status=$s
fi
app_pid=""
# The application's last lines before this script's own: the reader ends
# at their end (waited for 5 s at most, should a child of the application
# keep its standard error open).
for _ in $(seq 100); do kill -0 "$log_pid" 2>/dev/null || break; sleep 0.05; done
cleanup_services
if [ "$stopping" = 1 ] && [ "$status" = 0 ]; then
    echo "run: stopped" >&2
    exit 0
fi
[ "$stopping" = 1 ] && echo "run: stopped (the application ended with status $status)" >&2
exit "$status"
