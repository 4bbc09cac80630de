#!/usr/bin/env bash
# The command line: --help and --version answer on the terminal without a
# display; a picture given opens its folder, remembered, with it on show; and
# Space steps through the real keyboard, whatever button was clicked last.
. "$(dirname "$0")/lib.sh"

out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$SORVANE" --help) || fail "--help ended with $?"
grep -q '^Usage: sorvane \[FOLDER | PICTURE\]' <<<"$out" || fail "--help printed: $out"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$SORVANE" --version) || fail "--version ended with $?"
[ "$out" = "Sorvane 2.1" ] || fail "--version printed: $out"
status=0; env -u DISPLAY "$SORVANE" --frobnicate 2>"$E2E_DIR/err" || status=$?
[ "$status" -eq 2 ] && grep -q "unknown option --frobnicate" "$E2E_DIR/err" || fail "an unknown option: status $status"
pass "--help and --version answer without a display, an unknown option is refused"

mkdir -p "$E2E_DIR/pics" "$E2E_DIR/keep"
e2e_picture "$E2E_DIR/pics/a.jpg" red
e2e_picture "$E2E_DIR/pics/b.jpg" "rgb(0,0,255)"
e2e_picture "$E2E_DIR/pics/c.jpg" "rgb(0,200,0)"
e2e_seed "TextMoveName-0=Keep" "TextMove-0=$E2E_DIR/keep"
e2e_start_x
"$SORVANE" "$E2E_DIR/pics/b.jpg" >"$E2E_DIR/sorvane.log" 2>&1 &
SORVANE_PID=$!
E2E_PIDS+=("$SORVANE_PID")
title_is() { [ "$(xdotool getwindowname "$(window_of '^Sorvane 2.1')" 2>/dev/null)" = "$1" ]; }
wait_for 20 title_is "Sorvane 2.1 — b.jpg (2 of 3)" || fail "the viewer did not open on b.jpg"
VIEWER=$(window_of '^Sorvane 2.1')
wait_for 10 grep -q "Text1=$E2E_DIR/pics" "$XDG_CONFIG_HOME/Ostrelle/Ostrelle.conf" || fail "the folder was not remembered"
pass "a picture given opens its folder, remembered, with that picture on show"

xdotool windowactivate --sync "$VIEWER" 2>/dev/null || true
click_viewer_button 4440 1455 # Keep: b.jpg copied, c.jpg on show, the focus on Keep
wait_for 10 test -f "$E2E_DIR/keep/b.jpg" || fail "Keep did not copy b.jpg"
wait_for 10 title_is "Sorvane 2.1 — c.jpg (3 of 3)" || fail "Keep did not step on"
xdotool key --window "$VIEWER" shift+space
wait_for 10 title_is "Sorvane 2.1 — b.jpg (2 of 3) · in Keep" || fail "Shift+Space did not step back"
xdotool key --window "$VIEWER" space
wait_for 10 title_is "Sorvane 2.1 — c.jpg (3 of 3)" || fail "Space did not step on"
[ ! -e "$E2E_DIR/keep/c.jpg" ] || fail "Space pressed the Keep button"
pass "after a click on Keep, Space and Shift+Space step and never press it"
