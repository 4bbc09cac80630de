#!/usr/bin/env bash
# A person who knows where each picture goes presses 1 fifty times, 15 ms
# apart: every press sorts the picture that was on show when it came, once.
. "$(dirname "$0")/lib.sh"

mkdir -p "$E2E_DIR/pics" "$E2E_DIR/keep"
for i in $(seq -w 1 51); do
    e2e_picture "$E2E_DIR/pics/p$i.jpg" "rgb($((10#$i * 5)),$((255 - 10#$i * 5)),128)" 64x48
done
e2e_seed "Text1=$E2E_DIR/pics" "Text2=*.jpg" "TextMoveName-0=Keep" "TextMove-0=$E2E_DIR/keep"
e2e_start_x
e2e_start_program
xdotool windowactivate --sync "$VIEWER" 2>/dev/null || xdotool windowfocus --sync "$VIEWER"

xdotool key Right # p01
sleep 0.5
keys=()
for i in $(seq 1 50); do keys+=(1); done
xdotool key --delay 15 "${keys[@]}"

count() { find "$E2E_DIR/keep" -name '*.jpg' | wc -l; }
wait_for 30 sh -c "[ \$(find '$E2E_DIR/keep' -name '*.jpg' | wc -l) -ge 50 ]" ||
    fail "after 50 presses Keep holds $(count) pictures: $(cd "$E2E_DIR/pics" && for f in p*.jpg; do [ -f "$E2E_DIR/keep/$f" ] || printf '%s ' "$f"; done)missing"
sleep 1
want=$(cd "$E2E_DIR/pics" && ls p*.jpg | head -50 | tr '\n' ' ')
got=$(cd "$E2E_DIR/keep" && ls | tr '\n' ' ')
[ "$got" = "$want" ] || fail "Keep holds $got, not the first 50 pictures"
for f in $want; do cmp -s "$E2E_DIR/pics/$f" "$E2E_DIR/keep/$f" || fail "the copy of $f differs"; done
colour_near "$(viewer_picture_colour)" "255,0,128" || fail "after 50 sorts the box shows $(viewer_picture_colour), not p51"
pass "50 presses 15 ms apart sort the 50 pictures on show, each once"
wmctrl -c "Sorvane 2.1"
