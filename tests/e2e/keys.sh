#!/usr/bin/env bash
# A person sorts with the keyboard alone: Right to step, 1 and 2 (and the
# keypad's 1 with NumLock on) to sort.
. "$(dirname "$0")/lib.sh"

mkdir -p "$E2E_DIR/pics" "$E2E_DIR/keep" "$E2E_DIR/family"
e2e_picture "$E2E_DIR/pics/a.jpg" red
e2e_picture "$E2E_DIR/pics/b.jpg" "rgb(0,0,255)"
e2e_picture "$E2E_DIR/pics/c.jpg" "rgb(0,200,0)"
e2e_picture "$E2E_DIR/pics/d.jpg" "rgb(200,200,0)"
e2e_seed "Text1=$E2E_DIR/pics" "TextMoveName-0=Keep" "TextMove-0=$E2E_DIR/keep" \
    "TextMoveName-1=Family" "TextMove-1=$E2E_DIR/family"
e2e_start_x
e2e_start_program
xdotool windowactivate --sync "$VIEWER" 2>/dev/null || xdotool windowfocus --sync "$VIEWER"

numlock_on() { xset q | grep -q "Num Lock: *on"; }

xdotool key Right # a.jpg, the first
sleep 0.3
colour_near "$(viewer_picture_colour)" "255,0,0" || fail "Right did not show the first picture, a.jpg"
xdotool key Right # b.jpg
sleep 0.3
colour_near "$(viewer_picture_colour)" "0,0,255" || fail "Right did not step to b.jpg"
xdotool key 1 # Keep: b.jpg, then c.jpg
wait_for 5 test -f "$E2E_DIR/keep/b.jpg" || fail "the key 1 did not copy b.jpg into Keep"
xdotool key 2 # Family: c.jpg, then d.jpg
wait_for 5 test -f "$E2E_DIR/family/c.jpg" || fail "the key 2 did not copy c.jpg into Family"
sleep 0.3
colour_near "$(viewer_picture_colour)" "200,200,0" || fail "after two sorts d.jpg is not on show"
pass "the keys 1 and 2 sort and step on"

numlock_on || xdotool key Num_Lock
wait_for 2 numlock_on || fail "NumLock could not be switched on"
xdotool key KP_1 # Keep: d.jpg
wait_for 5 test -f "$E2E_DIR/keep/d.jpg" || fail "the keypad's 1 with NumLock on did not copy d.jpg"
cmp -s "$E2E_DIR/pics/d.jpg" "$E2E_DIR/keep/d.jpg" || fail "the copy differs"
pass "the keypad's 1 sorts with NumLock on"
wmctrl -c "Sorvane 2.1"
