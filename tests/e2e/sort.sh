#!/usr/bin/env bash
# A person with two destinations stored clicks a sorting button: the picture
# on show is copied there and the next one comes up.
. "$(dirname "$0")/lib.sh"

mkdir -p "$E2E_DIR/pics" "$E2E_DIR/keep" "$E2E_DIR/family"
e2e_picture "$E2E_DIR/pics/a.jpg" red
e2e_picture "$E2E_DIR/pics/b.jpg" "rgb(0,0,255)"
e2e_picture "$E2E_DIR/pics/c.jpg" "rgb(0,200,0)"
e2e_seed "Text1=$E2E_DIR/pics" "TextMoveName-0=Keep" "TextMove-0=$E2E_DIR/keep" \
    "TextMoveName-1=Family" "TextMove-1=$E2E_DIR/family"
e2e_start_x
e2e_start_program

click_viewer_button 2880 1455 # Next: a.jpg
click_viewer_button 2880 1455 # Next: b.jpg
click_viewer_button 6000 1455 # Family
wait_for 5 test -f "$E2E_DIR/family/b.jpg" || fail "Family holds no copy of b.jpg"
cmp -s "$E2E_DIR/pics/b.jpg" "$E2E_DIR/family/b.jpg" || fail "the copy differs from b.jpg"
[ -f "$E2E_DIR/pics/b.jpg" ] || fail "the source is gone"
colour=$(viewer_picture_colour)
colour_near "$colour" "0,200,0" || fail "after sorting the box shows $colour, not c.jpg's green"
pass "Family copies the picture on show and the next one comes up"

click_viewer_button 4440 1455 # Keep: c.jpg
wait_for 5 test -f "$E2E_DIR/keep/c.jpg" || fail "Keep holds no copy of c.jpg"
[ -z "$(ls -A "$E2E_DIR/keep" | grep -v '^c.jpg$')" ] || fail "Keep holds more than c.jpg"
pass "Keep copies the last picture"

wmctrl -c "Sorvane 2.1"
