#!/usr/bin/env bash
# A person opens the Options window, hides the options, and brings them back
# from a maximized window.
. "$(dirname "$0")/lib.sh"

e2e_start_with_one_picture

e2e_open_options
client_geometry "$OPTIONS"
[ "$CW" -eq 442 ] && [ "$CH" -eq 463 ] || fail "the Options window's client area is ${CW}x${CH}, not 442x463"

# Counts the distinct colours in a rectangle of the window's client area.
colours_in() { # x y w h, in pixels of the client area
    client_geometry "$OPTIONS"
    import -window root -crop "$3x$4+$((CX + $1))+$((CY + $2))" +repage "$E2E_DIR/part.png"
    convert "$E2E_DIR/part.png" -format '%k' info:
}

[ "$(colours_in 10 20 180 80)" -gt 2 ] || fail "the folder field and folder list are not drawn"
click_twips "$OPTIONS" $((4680 + 900)) $((6480 + 187)) # Hide Options
client_geometry "$OPTIONS"
[ "$CW" -eq 442 ] && [ "$CH" -eq 463 ] || fail "Hide Options changed the window's size"
frame_extents "$OPTIONS"
outer_h=$((CH + FT + FB))
list_bottom=$(( (outer_h * 15 - 1000) / 15 ))
# Below the list's bottom edge, left of the two buttons, nothing is left.
[ "$(colours_in 0 $((list_bottom + 2)) 180 20)" -eq 1 ] || fail "something is still drawn beside the buttons"
# The list now starts at the window's top-left corner, where the folder field was.
import -window root "$E2E_DIR/compact.png"
pass "Hide Options leaves only the list and its two buttons"

click_twips "$OPTIONS" $((4680 + 900)) $(( (outer_h * 15 - 1000) + 187 )) # Show Options
sleep 0.3
[ "$(colours_in 10 20 180 80)" -gt 2 ] || fail "Show Options did not bring the fields back"

click_twips "$OPTIONS" $((4680 + 900)) $((6480 + 187)) # Hide Options again
wmctrl -i -r "$OPTIONS" -b add,maximized_vert,maximized_horz
wait_for 5 sh -c "xprop -id $OPTIONS _NET_WM_STATE | grep -q MAXIMIZED" || fail "the window manager did not maximize"
sleep 0.5
client_geometry "$OPTIONS"
frame_extents "$OPTIONS"
outer_h=$((CH + FT + FB))
click_twips "$OPTIONS" $((4680 + 900)) $(( (outer_h * 15 - 1000) + 187 )) # Show Options
wait_for 5 sh -c "! xprop -id $OPTIONS _NET_WM_STATE | grep -q MAXIMIZED" || fail "the window stayed maximized"
sleep 0.5
client_geometry "$OPTIONS"
frame_extents "$OPTIONS"
[ $((CW + FL + FR)) -eq 450 ] && [ $((CH + FT + FB)) -eq 497 ] || fail "the full layout came back at $((CW + FL + FR))x$((CH + FT + FB)), not 450x497"
[ "$(colours_in 10 20 180 80)" -gt 2 ] || fail "the fields are not back after a maximized window"
pass "Show Options from a maximized window brings the full layout back whole"
wmctrl -c "Sorvane 2.1"
