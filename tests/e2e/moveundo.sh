#!/usr/bin/env bash
# A person chooses "Move Files", sorts the picture on show with the key 1,
# sees the next one and the line saying what happened, then takes the sort
# back with Ctrl+Z.
. "$(dirname "$0")/lib.sh"

names=(a b c)
colours=("255,0,0" "0,0,255" "0,200,0")
mkdir -p "$E2E_DIR/pics" "$E2E_DIR/keep"
for i in 0 1 2; do e2e_picture "$E2E_DIR/pics/${names[i]}.jpg" "rgb(${colours[i]})"; done
e2e_seed "Text1=$E2E_DIR/pics" "TextMoveName-0=Keep" "TextMove-0=$E2E_DIR/keep"
e2e_start_x
e2e_start_program

e2e_open_options
click_twips "$OPTIONS" $((120 + 3480 + 1440 + 300)) $((5280 + 240 + 97)) # Move Files
activate "$VIEWER" || fail "the viewer could not be activated"

# Which picture is on show after one step.
on_show() {
    local colour i
    colour=$(viewer_picture_colour)
    for i in 0 1 2; do colour_near "$colour" "${colours[i]}" && { echo "$i"; return; }; done
    echo none
}
shows() { [ "$(on_show)" = "$1" ]; }
some_picture() { ! shows none; }
xdotool key Right
wait_for 3 some_picture || fail "Right showed no picture"
shown=$(on_show)
[ "$shown" != none ] && [ "$shown" -lt 2 ] || fail "Right showed no picture with a next one ($shown)"
name=${names[shown]}.jpg
cp "$E2E_DIR/pics/$name" "$E2E_DIR/original"

xdotool key 1
wait_for 5 test -f "$E2E_DIR/keep/$name" || fail "the key 1 did not move $name into Keep"
# The line over the foot of the picture box: a dark band where the box is empty.
foot_is_dark() {
    local foot r g b
    client_geometry "$VIEWER"
    frame_extents "$VIEWER"
    foot=$(pixel_at $((CX + 20)) $((CY + (120 + (CH + FT + FB) * 15 - 1000) / 15 - 4)))
    IFS=, read -r r g b <<<"$foot"
    [ "$r" -lt 120 ] && [ "$g" -lt 120 ] && [ "$b" -lt 120 ]
}
wait_for 2 foot_is_dark || fail "no line over the foot of the box"
[ ! -e "$E2E_DIR/pics/$name" ] || fail "$name is still in its folder after the move"
wait_for 3 shows $((shown + 1)) || fail "the picture after $name is not on show"
pass "Move Files moves $name, shows the one after it and says what happened"

xdotool key ctrl+z
wait_for 5 test -f "$E2E_DIR/pics/$name" || fail "Ctrl+Z did not bring $name back"
cmp -s "$E2E_DIR/pics/$name" "$E2E_DIR/original" || fail "$name came back changed"
[ -z "$(ls -A "$E2E_DIR/keep")" ] || fail "Keep still holds $(ls -A "$E2E_DIR/keep")"
wait_for 3 shows "$shown" || fail "$name is not on show again after the undo"
pass "Ctrl+Z moves $name back and shows it again"

wmctrl -c "Sorvane 2.1"
