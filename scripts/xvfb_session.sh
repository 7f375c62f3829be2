#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb), for a machine without a display:
#   scripts/xvfb_session.sh [-s WIDTHxHEIGHTxDEPTH] COMMAND [ARG]...
# The server runs in a session of its own (setsid), so that Ctrl+C in the terminal
# reaches the command alone: lorvex saves its session and exits 0 while the server
# stays up for it. The server is stopped when the command ends, and the command's exit
# status is the script's. The server listens on no TCP port and lets in only clients
# with a fresh MIT-MAGIC-COOKIE, kept in a private XAUTHORITY file.
set -euo pipefail
screen=1600x1000x24
if [ "${1:-}" = "-s" ]; then
    screen=${2:?"-s needs WIDTHxHEIGHTxDEPTH"}
    shift 2
fi
if [ $# -eq 0 ]; then
    echo "usage: $0 [-s WIDTHxHEIGHTxDEPTH] COMMAND [ARG]..." >&2
    exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/xvfb-session.XXXXXX")
xvfb_pid=
stop_server() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    xvfb_pid=
}
trap 'stop_server; rm -rf "$dir"' EXIT

export XAUTHORITY="$dir/Xauthority"
cookie=$(mcookie)
# The first free display number from 99 on; another server may take it first, then
# the next one is tried.
number=
for n in $(seq 99 199); do
    if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then continue; fi
    : >"$XAUTHORITY"
    xauth -q -f "$XAUTHORITY" add ":$n" . "$cookie"
    : >"$dir/ready"
    setsid Xvfb ":$n" -auth "$XAUTHORITY" -nolisten tcp -screen 0 "$screen" -displayfd 3 \
        3>"$dir/ready" </dev/null >/dev/null 2>"$dir/xvfb.log" &
    xvfb_pid=$!
    # -displayfd: the server writes its number once it takes connections.
    for _ in $(seq 200); do
        if [ -s "$dir/ready" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
        sleep 0.05
    done
    if [ -s "$dir/ready" ]; then
        number=$n
        break
    fi
    stop_server
done
if [ -z "$number" ]; then
    echo "$0: cannot start Xvfb: $(tail -n 1 "$dir/xvfb.log" 2>/dev/null)" >&2
    exit 2
fi

# Ctrl+C is the command's to answer: the script waits for it to end, then stops the
# server and passes its status on.
trap : INT
status=0
DISPLAY=":$number" "$@" || status=$?
exit "$status"
