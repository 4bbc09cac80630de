#!/usr/bin/env bash
# A person keeps a window on top and steps past the last picture: "Picture not
# found" must come up above every window of the program, active, so that Return
# answers it.
. "$(dirname "$0")/lib.sh"

ABOVE=_NET_WM_STATE_ABOVE

e2e_start_with_one_picture

click_viewer_button 2880 1455 # Next: a.jpg, the title now names it
wait_for 5 sh -c "xdotool getwindowname $VIEWER | grep -q 'a.jpg (1 of 1)'" || fail "the first Next did not show a.jpg"
click_viewer_button 0 1335 # Menu
wait_for 10 window_of '^Options$' || fail "Menu did not show the Options window"
OPTIONS=$(window_of '^Options$')
wait_for 5 sh -c "xprop -id $OPTIONS _NET_FRAME_EXTENTS | grep -q =" || fail "the Options window was not framed"
click_pictures_on_top() { click_twips "$OPTIONS" $((120 + 90)) $((6120 + 97)); }
click_options_on_top() { click_twips "$OPTIONS" $((120 + 90)) $((6360 + 97)); }

# The message box: the one window titled just "Sorvane 2.1" (the viewer's title names its picture).
message_box() { xdotool search --onlyvisible --name '^Sorvane 2.1$' | head -1; }

# Raises "Picture not found" from the viewer and checks the box stands above
# every window of the program, is active, shows its title whole, and goes on Return.
expect_box_in_sight() { # what is on top, for the messages
    activate "$VIEWER" || fail "the viewer could not be activated"
    click_viewer_button 2880 1455 # Next: past the last picture
    wait_for 5 message_box || fail "($1) no message box came up"
    local box
    box=$(message_box)
    wait_for 5 is_viewable "$box" || fail "($1) the message box is not on show"
    wait_for 5 stacked_above "$box" "$VIEWER" || fail "($1) the message box stands below the viewer"
    wait_for 5 stacked_above "$box" "$OPTIONS" || fail "($1) the message box stands below the Options window"
    wait_for 5 is_active "$box" || fail "($1) the message box is not the active window"
    xprop -id "$box" WM_TRANSIENT_FOR | grep -qi "$(printf '0x%x' "$VIEWER")" || fail "($1) the box is not owned by the viewer"
    client_geometry "$box"
    [ "$CW" -ge 240 ] || fail "($1) the message box is ${CW} pixels wide: too narrow for its title"
    xdotool key Return
    wait_for 5 sh -c "! xwininfo -id $box 2>/dev/null | grep -q IsViewable" || fail "($1) Return did not answer the message box"
    kill -0 "$SORVANE_PID" || fail "($1) the program is gone"
    pass "($1) \"Picture not found\" comes up above every window, active, and Return answers it"
}

expect_box_in_sight "neither window on top"

click_pictures_on_top
wait_for 5 has_wm_state "$VIEWER" "$ABOVE" || fail "Pictures Always On Top did not put the viewer on top"
expect_box_in_sight "the viewer on top"
click_pictures_on_top
wait_for 5 lacks_wm_state "$VIEWER" "$ABOVE" || fail "the viewer stayed on top"

click_options_on_top
wait_for 5 has_wm_state "$OPTIONS" "$ABOVE" || fail "Options Always on Top did not put the Options window on top"
# The Options window covers the middle of the viewer, where the box comes up,
# but not the viewer's Next.
wmctrl -i -r "$VIEWER" -e 0,0,0,-1,-1
wmctrl -i -r "$OPTIONS" -e 0,320,0,-1,-1
sleep 0.3
expect_box_in_sight "the Options window on top"

click_pictures_on_top
expect_box_in_sight "both on top"

wmctrl -i -c "$VIEWER"
wait_for 10 sh -c "! kill -0 $SORVANE_PID" || fail "the program is still running after its viewer was closed"
status=0; wait "$SORVANE_PID" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"
pass "closing the viewer ends the program with status 0"
