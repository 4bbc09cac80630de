#!/usr/bin/env bash
# A person opens the Options window with "Menu" and turns on and off
# "Pictures Always On Top" and "Options Always on Top"; the window manager must
# keep the chosen window above the other, in place, through hiding and showing;
# a new Options window starts ordinary.
. "$(dirname "$0")/lib.sh"

ABOVE=_NET_WM_STATE_ABOVE

e2e_start_with_one_picture

# "Menu": shows the Options window and sets OPTIONS.
open_options() {
    click_viewer_button 0 1335
    wait_for 10 window_of '^Options$' || fail "Menu did not show the Options window"
    OPTIONS=$(window_of '^Options$')
    wait_for 5 is_viewable "$OPTIONS" || fail "the Options window is not on show"
    wait_for 5 sh -c "xprop -id $OPTIONS _NET_FRAME_EXTENTS | grep -q =" || fail "the Options window was not framed"
}

# The check boxes sit in Frame4, whose left is 120: a click near the box's left end.
click_pictures_on_top() { click_twips "$OPTIONS" $((120 + 90)) $((6120 + 97)); }
click_options_on_top() { click_twips "$OPTIONS" $((120 + 90)) $((6360 + 97)); }
click_ok() { click_twips "$OPTIONS" $((2760 + 907)) $((6480 + 187)); }

# Records what happens to a window's X window from now on: hiding or making
# it anew would show as an UnmapNotify or DestroyNotify.
watch_window() {
    local log="$E2E_DIR/$2-events.log"
    xev -id "$1" -event structure -event property >"$log" 2>&1 &
    E2E_PIDS+=($!)
    # A property of our own, set until xev reports it: then it is listening.
    wait_for 5 sh -c "xprop -id $1 -f _SORVANE_E2E_PROBE 8s -set _SORVANE_E2E_PROBE 1; grep -q PropertyNotify '$log'" ||
        fail "could not watch window $1"
}
expect_untouched() {
    if grep -Eq 'UnmapNotify|DestroyNotify' "$E2E_DIR/$1-events.log"; then
        fail "the $1 window was unmapped or destroyed: $(grep -E 'UnmapNotify|DestroyNotify' "$E2E_DIR/$1-events.log" | head -2)"
    fi
}

# Moves a window's frame to about x, y through the window manager.
place_window() {
    wmctrl -i -r "$1" -e "0,$2,$3,-1,-1"
    wait_for 5 placed_near "$1" "$2" "$3" || fail "window $1 could not be moved to $2, $3: it stands at $(outer_geometry "$1")"
}
placed_near() {
    local x y
    read -r x y _ <<<"$(outer_geometry "$1")"
    [ $(( (x - $2) * (x - $2) < 900 && (y - $3) * (y - $3) < 900 )) -eq 1 ]
}

open_options
# Away from the origin, with left and top far apart: a switch that hands the
# window system its place with x and y swapped moves the window, wherever the
# window manager would have put it. The Options window overlaps the viewer's
# lower right corner, its switches and OK left uncovered.
place_window "$VIEWER" 200 40
place_window "$OPTIONS" 640 420
lacks_wm_state "$VIEWER" "$ABOVE" || fail "the viewer is on top before anything was chosen"
lacks_wm_state "$OPTIONS" "$ABOVE" || fail "the Options window is on top before anything was chosen"
viewer_place=$(outer_geometry "$VIEWER")
options_place=$(outer_geometry "$OPTIONS")
watch_window "$VIEWER" viewer
watch_window "$OPTIONS" options

# --- Pictures Always On Top ---------------------------------------------------
click_pictures_on_top
wait_for 5 has_wm_state "$VIEWER" "$ABOVE" || fail "Pictures Always On Top did not put the viewer on top: $(wm_state "$VIEWER" | tr '\n' ' ')"
lacks_wm_state "$OPTIONS" "$ABOVE" || fail "Pictures Always On Top put the Options window on top too"
[ "$(outer_geometry "$VIEWER")" = "$viewer_place" ] || fail "the viewer moved from $viewer_place to $(outer_geometry "$VIEWER")"
[ "$(window_of '^Sorvane 2.1$')" = "$VIEWER" ] && is_viewable "$VIEWER" || fail "the viewer's window was replaced or hidden"
activate "$OPTIONS" || fail "the Options window could not be activated"
wait_for 5 stacked_above "$VIEWER" "$OPTIONS" || fail "the active Options window stands above the topmost viewer"
pass "Pictures Always On Top keeps the viewer above the active Options window, in place"

click_pictures_on_top
wait_for 5 lacks_wm_state "$VIEWER" "$ABOVE" || fail "unchecking Pictures Always On Top left the viewer on top"
[ "$(outer_geometry "$VIEWER")" = "$viewer_place" ] || fail "the viewer moved from $viewer_place to $(outer_geometry "$VIEWER")"
activate "$OPTIONS" || fail "the Options window could not be activated"
wait_for 5 stacked_above "$OPTIONS" "$VIEWER" || fail "the ordinary viewer still stands above the active Options window"
pass "unchecking it makes the viewer ordinary again"

expect_untouched viewer
pass "the viewer's window was neither hidden nor made anew"

# --- Options Always on Top ----------------------------------------------------
click_options_on_top
wait_for 5 has_wm_state "$OPTIONS" "$ABOVE" || fail "Options Always on Top did not put the Options window on top"
lacks_wm_state "$VIEWER" "$ABOVE" || fail "Options Always on Top put the viewer on top too"
[ "$(outer_geometry "$OPTIONS")" = "$options_place" ] || fail "the Options window moved from $options_place to $(outer_geometry "$OPTIONS")"
activate "$VIEWER" || fail "the viewer could not be activated"
wait_for 5 stacked_above "$OPTIONS" "$VIEWER" || fail "the active viewer stands above the topmost Options window"
pass "Options Always on Top keeps the Options window above the active viewer, in place"

click_options_on_top
wait_for 5 lacks_wm_state "$OPTIONS" "$ABOVE" || fail "unchecking Options Always on Top left the Options window on top"
[ "$(outer_geometry "$OPTIONS")" = "$options_place" ] || fail "the Options window moved from $options_place to $(outer_geometry "$OPTIONS")"
expect_untouched options
[ "$(window_of '^Options$')" = "$OPTIONS" ] || fail "the Options window was replaced"
pass "unchecking it makes the Options window ordinary again; the window was neither hidden nor made anew"

# --- hidden with OK, shown again with Menu ------------------------------------
# The first showing after a change of the hint gives the Options window a new
# X window; the next one keeps it. Both must come back on top.
click_options_on_top
wait_for 5 has_wm_state "$OPTIONS" "$ABOVE" || fail "Options Always on Top did not put the Options window on top again"
for showing in first second; do
    hidden=$OPTIONS
    click_ok
    wait_for 5 is_not_viewable "$hidden" || fail "OK did not hide the Options window"
    open_options
    wait_for 5 has_wm_state "$OPTIONS" "$ABOVE" ||
        fail "shown again ($showing time), the Options window is no longer on top: $(wm_state "$OPTIONS" | tr '\n' ' ')"
    activate "$VIEWER" || fail "the viewer could not be activated"
    wait_for 5 stacked_above "$OPTIONS" "$VIEWER" || fail "shown again ($showing time), the Options window falls below the active viewer"
done
pass "OK then Menu, twice, gives an Options window that is still on top"

click_options_on_top
wait_for 5 lacks_wm_state "$OPTIONS" "$ABOVE" || fail "shown again, the Options window cannot be made ordinary"
click_options_on_top
wait_for 5 has_wm_state "$OPTIONS" "$ABOVE" || fail "shown again, the Options window cannot be put on top"
pass "the switch still works on the Options window shown again"

# --- closed by the window manager, made anew by Menu ---------------------------
click_pictures_on_top
wait_for 5 has_wm_state "$VIEWER" "$ABOVE" || fail "Pictures Always On Top did not put the viewer on top"
closed=$OPTIONS
wmctrl -i -c "$closed"
wait_for 10 sh -c "! xwininfo -id $closed >/dev/null 2>&1 || ! xwininfo -id $closed | grep -q IsViewable" ||
    fail "the Options window did not close"
open_options
[ "$OPTIONS" != "$closed" ] || fail "Menu showed the closed Options window instead of a new one"
has_wm_state "$VIEWER" "$ABOVE" || fail "the viewer lost its place on top when the Options window was made anew"
lacks_wm_state "$OPTIONS" "$ABOVE" || fail "the new Options window is on top, though nothing was chosen in it"
activate "$OPTIONS" || fail "the new Options window could not be activated"
wait_for 5 stacked_above "$VIEWER" "$OPTIONS" || fail "the new, active Options window stands above the topmost viewer"
pass "a new Options window starts ordinary while the viewer stays on top"

# Closing the viewer ends the program cleanly, whatever was made topmost.
wmctrl -i -c "$VIEWER"
wait_for 10 sh -c "! kill -0 $SORVANE_PID" || fail "the program is still running after its viewer was closed"
status=0; wait "$SORVANE_PID" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"
pass "closing the viewer ends the program with status 0"
