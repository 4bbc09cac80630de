#!/usr/bin/env bash
# A person opens a picture from a file manager: the program starts on it, and
# the window manager's frame grows the box right after the window shows. The
# picture is read once on its way to the screen, not again for the framed box.
. "$(dirname "$0")/lib.sh"

command -v strace >/dev/null || { echo "skipped: strace is missing (Debian package strace)"; exit 77; }
pics="$E2E_DIR/pics"
mkdir -p "$pics"
e2e_picture "$pics/a.jpg" red 1600x1200
e2e_seed
e2e_start_x

strace -f -qq -e trace=openat,open -o "$E2E_DIR/opens.log" "$SORVANE" "$pics/a.jpg" >"$E2E_DIR/sorvane.log" 2>&1 &
SORVANE_PID=$!
E2E_PIDS+=("$SORVANE_PID")
wait_for 30 xdotool search --onlyvisible --name '^Sorvane 2.1 — a.jpg' || fail "the viewer did not open on a.jpg"
VIEWER=$(window_of '^Sorvane 2.1 — a.jpg')
wait_for 10 eval 'colour_near "$(viewer_picture_colour)" "255,0,0"' || fail "a.jpg never showed: $(viewer_picture_colour)"
sleep 0.5

# The program opens a file for its decoder helper once per decode.
opens=$(grep -c "open[a-z]*(.*\"$pics/a.jpg\"" "$E2E_DIR/opens.log" || true)
[ "$opens" -eq 1 ] || fail "a.jpg was opened $opens times on its way to the screen, not once"
pass "the picture given is decoded once, framed window and all"
