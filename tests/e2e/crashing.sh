#!/usr/bin/env bash
# A person starts the program on a folder where files crash the RAW decoder
# (found by the fuzzer), read ahead at start: the program starts, steps past
# each of them to the pictures beside them, and keeps its helpers.
. "$(dirname "$0")/lib.sh"

FUZZ=${FUZZ:?path of sorvane_fuzz}
pics="$E2E_DIR/pics"
mkdir -p "$pics"
"$FUZZ" --write-found "$E2E_DIR/found" || fail "the found files could not be written"
cp "$E2E_DIR/found/found-dng.dng" "$pics/a crash.dng"
e2e_picture "$pics/b.jpg" red
cp "$E2E_DIR/found/found-dng.tif" "$pics/c crash.tif"
e2e_picture "$pics/d.jpg" "rgb(0,0,255)"
cp "$E2E_DIR/found/found-overrun.cr2" "$pics/e overrun.cr2"
e2e_picture "$pics/f.jpg" "rgb(0,200,0)"
e2e_seed "Text1=$pics" "Text2=*.*"
e2e_start_x
e2e_start_program


# Helpers start as decodes ask for them; one at least is always there.
wait_for 10 sh -c "[ \$(pgrep -P $SORVANE_PID -c -f sorvane-decoder) -ge 1 ]" || fail "no decoder helpers beside the program"
pass "the program starts with its decoder helpers"

step() { # expected title, then the colour of the picture or "none"
    click_viewer_button 2880 1455 # Next
    wait_for 10 sh -c "[ \"\$(xdotool getwindowname $VIEWER)\" = \"$1\" ]" || fail "the title is '$(xdotool getwindowname "$VIEWER")', not '$1'"
    e2e_running "$SORVANE_PID" || fail "the program ended at '$1'"
    if [ "$2" != none ]; then
        colour=$(viewer_picture_colour)
        colour_near "$colour" "$2" || fail "at '$1' the box shows $colour, not $2"
    fi
}

step "Sorvane 2.1 — a crash.dng (1 of 6)" none
pass "a file that crashes the decoder at start leaves the program running"
step "Sorvane 2.1 — b.jpg (2 of 6)" "255,0,0"
step "Sorvane 2.1 — c crash.tif (3 of 6)" none
step "Sorvane 2.1 — d.jpg (4 of 6)" "0,0,255"
step "Sorvane 2.1 — e overrun.cr2 (5 of 6)" none
step "Sorvane 2.1 — f.jpg (6 of 6)" "0,200,0"
pass "it steps past each crashing file to the picture beside it"
wait_for 10 sh -c "[ \$(pgrep -P $SORVANE_PID -c -f sorvane-decoder) -ge 1 ]" || fail "the helpers that crashed were not replaced"
pass "the helpers that crashed are replaced"
