#!/bin/sh
# netns-run.sh PROGRAM [ARGS...]: runs PROGRAM in a network namespace of its
# own, with only the loopback link, up, and broadcasts to 255.255.255.255
# routed to it. The tests that bind the host's fixed LAN search ports run in
# one each, side by side, instead of one after another. Fails (non-zero)
# when the namespace cannot be made: no root, a sandbox that forbids it, or
# no `ip` (125).
exec unshare --net -- /bin/sh -c '
  ip link set lo up && ip route add broadcast 255.255.255.255 dev lo table local || exit 125
  exec "$@"' netns-run.sh "$@"
