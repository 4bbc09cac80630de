#!/usr/bin/env bash
# A person brings the options back from a maximized Options window and closes
# that window while the window manager is still restoring it, several times at
# different moments: the program must go on, and Menu must bring a new window.
. "$(dirname "$0")/lib.sh"

e2e_start_with_one_picture

# Menu, Hide Options, maximized by the window manager: sets OPTIONS.
open_maximized_compact() {
    click_viewer_button 0 1335 # Menu: a new Options window each time
    wait_for 10 window_of '^Options$' || fail "Menu did not show the Options window"
    OPTIONS=$(window_of '^Options$')
    wait_for 5 sh -c "xprop -id $OPTIONS _NET_FRAME_EXTENTS | grep -q =" || fail "the Options window was not framed"
    click_twips "$OPTIONS" $((4680 + 900)) $((6480 + 187)) # Hide Options
    wmctrl -i -r "$OPTIONS" -b add,maximized_vert,maximized_horz
    wait_for 5 sh -c "xprop -id $OPTIONS _NET_WM_STATE | grep -q MAXIMIZED" || fail "the window manager did not maximize"
    sleep 0.3
}
# In the compact layout the buttons' top is the window's outer height less 1000 twips.
click_show_options() {
    client_geometry "$OPTIONS"
    frame_extents "$OPTIONS"
    local outer_h=$((CH + FT + FB))
    xdotool mousemove $((CX + (4680 + 900) / 15)) $((CY + (outer_h * 15 - 1000 + 187) / 15)) click 1
}

# Once without closing: the click is Show Options, and the window comes back restored.
open_maximized_compact
click_show_options
wait_for 5 sh -c "! xprop -id $OPTIONS _NET_WM_STATE | grep -q MAXIMIZED" || fail "Show Options did not restore the window"
wmctrl -i -c "$OPTIONS"
wait_for 10 sh -c "! xwininfo -id $OPTIONS 2>/dev/null | grep -q IsViewable" || fail "the Options window did not close"

for delay in 0.01 0.04 0.08 0.12 0.15; do
    open_maximized_compact
    click_show_options
    sleep "$delay"
    wmctrl -i -c "$OPTIONS" # the close box
    wait_for 10 sh -c "! xwininfo -id $OPTIONS 2>/dev/null | grep -q IsViewable" || fail "the Options window did not close"
    sleep 0.3
    kill -0 "$SORVANE_PID" 2>/dev/null || fail "the program died when the Options window was closed ${delay}s after Show Options: $(tail -3 "$E2E_DIR/sorvane.log")"
    is_viewable "$VIEWER" || fail "the viewer is gone after closing the Options window ${delay}s after Show Options"
done
pass "closing the Options window 10 to 150 ms after Show Options, five times, leaves the program running"

click_viewer_button 0 1335
wait_for 10 window_of '^Options$' || fail "Menu did not show a new Options window after all that"
pass "Menu still brings a new Options window"
wmctrl -i -c "$VIEWER"
wait_for 10 sh -c "! kill -0 $SORVANE_PID" || fail "the program is still running after its viewer was closed"
status=0; wait "$SORVANE_PID" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"
