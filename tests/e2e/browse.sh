#!/usr/bin/env bash
# A person starts the program on a stored folder, presses Next, sees the
# picture, and closes the viewer through the window manager.
. "$(dirname "$0")/lib.sh"

mkdir -p "$E2E_DIR/pics"
e2e_picture "$E2E_DIR/pics/a.jpg" red
e2e_picture "$E2E_DIR/pics/b.jpg" "rgb(0,0,255)"
e2e_picture "$E2E_DIR/pics/c.jpg" "rgb(0,200,0)"
e2e_seed "Text1=$E2E_DIR/pics"
e2e_start_x
e2e_start_program

[ "$(xdotool getwindowname "$VIEWER")" = "Sorvane 2.1" ] || fail "the viewer's caption"
client_geometry "$VIEWER"
[ "$CW" -eq 829 ] && [ "$CH" -eq 420 ] || fail "the viewer's client area is ${CW}x${CH}, not 829x420"

click_viewer_button 2880 1455 # Next: the first entry
colour=$(viewer_picture_colour)
colour_near "$colour" "255,0,0" || fail "after the first Next the box shows $colour, not a.jpg's red"
title=$(xdotool getwindowname "$VIEWER")
[ "$title" = "Sorvane 2.1 — a.jpg (1 of 3)" ] || fail "the viewer's title after the first Next is '$title'"
pass "the first Next shows the first picture and the title names it"

click_viewer_button 2880 1455 # Next: the second
colour=$(viewer_picture_colour)
colour_near "$colour" "0,0,255" || fail "after Next the box shows $colour, not b.jpg's blue"
[ "$(xdotool getwindowname "$VIEWER")" = "Sorvane 2.1 — b.jpg (2 of 3)" ] || fail "the title after the second Next"
pass "Next shows the second picture"

click_viewer_button 1440 1335 # Previous: the first
colour=$(viewer_picture_colour)
colour_near "$colour" "255,0,0" || fail "after Previous the box shows $colour, not a.jpg's red"
pass "Previous shows the first picture"

wmctrl -c "Sorvane 2.1"
for _ in $(seq 50); do kill -0 "$SORVANE_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$SORVANE_PID" 2>/dev/null && fail "the program is still running after its viewer was closed"
status=0; wait "$SORVANE_PID" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"
grep -q "Text1=$E2E_DIR/pics" "$XDG_CONFIG_HOME/Ostrelle/Ostrelle.conf" || fail "the folder is no longer stored"
pass "closing the viewer ends the program with status 0"
