#!/usr/bin/env bash
# A person steps back from the first picture and meets "Picture not
# found" in a real message box: the program's title, one OK button, no icon;
# Return answers it and the viewer goes on.
. "$(dirname "$0")/lib.sh"

e2e_start_with_one_picture

# The program's window on show that is not the viewer.
message_box() {
    local w
    for w in $(xdotool search --onlyvisible --pid "$SORVANE_PID"); do
        [ "$w" != "$VIEWER" ] && { echo "$w"; return 0; }
    done
    return 1
}

# Reads a picture of the box's client area; prints "BUTTONS COLOURED": how many
# button outlines stand on the first row that holds a long dark line (the top
# edge of the button row), and how many coloured pixels lie above that row,
# where a message icon would stand. Text is drawn in greys.
box_features() {
    convert "$1" -depth 8 -compress none ppm:- | awk '
        { for (i = 1; i <= NF; i++) v[n++] = $i }
        END {
            w = v[1]; h = v[2]
            for (y = 0; y < h; y++) for (x = 0; x < w; x++) {
                p = 4 + 3 * (y * w + x); R[x, y] = v[p]; G[x, y] = v[p + 1]; B[x, y] = v[p + 2]
            }
            br = R[1, 1]; bgr = G[1, 1]; bb = B[1, 1]
            top = -1
            for (y = 0; y < h && top < 0; y++) {
                run = 0; runs = 0
                for (x = 0; x <= w; x++) {
                    dark = x < w && br - R[x, y] > 40 && bgr - G[x, y] > 40 && bb - B[x, y] > 20
                    if (dark) run++
                    else { if (run >= 30) runs++; run = 0 }
                }
                if (runs > 0) { top = y; buttons = runs }
            }
            coloured = 0
            for (y = 0; y < (top < 0 ? h : top); y++) for (x = 0; x < w; x++) {
                mx = R[x, y]; mn = R[x, y]
                if (G[x, y] > mx) mx = G[x, y]; if (B[x, y] > mx) mx = B[x, y]
                if (G[x, y] < mn) mn = G[x, y]; if (B[x, y] < mn) mn = B[x, y]
                if (mx - mn > 40) coloured++
            }
            print buttons + 0, coloured
        }'
}

click_viewer_button 2880 1455 # Next: the first picture, at position 0
click_viewer_button 1440 1335 # Previous: nothing at -1
wait_for 10 message_box || fail "no message box came up for Picture not found"
BOX=$(message_box)
[ "$(xdotool getwindowname "$BOX")" = "Sorvane 2.1" ] || fail "the message box is titled '$(xdotool getwindowname "$BOX")'"
has_wm_state "$BOX" _NET_WM_STATE_MODAL || fail "the message box is not modal: $(wm_state "$BOX" | tr '\n' ' ')"
pass "the message box carries the program's title and is modal"

sleep 0.3 # drawn
import -window "$BOX" "$E2E_DIR/box.png"
read -r buttons coloured <<<"$(box_features "$E2E_DIR/box.png")"
[ "$buttons" -eq 1 ] || fail "the message box shows $buttons buttons, not one"
[ "$coloured" -eq 0 ] || fail "the message box shows an icon ($coloured coloured pixels beside its text)"
pass "the message box has one button and no icon"

wait_for 5 is_active "$BOX" || fail "the message box is not the active window"
xdotool key Return
wait_for 5 sh -c "! xwininfo -id $BOX 2>/dev/null | grep -q IsViewable" || fail "Return did not answer the message box"
kill -0 "$SORVANE_PID" || fail "the program ended when the message box was answered"
click_viewer_button 2880 1455 # Next: back to position 0
colour=$(viewer_picture_colour)
colour_near "$colour" "255,0,0" || fail "after the answer, Next shows $colour, not a.jpg's red"
pass "Return answers the message box and the viewer goes on"
