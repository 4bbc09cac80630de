#!/usr/bin/env bash
# A person sorts into a destination on a card whose FUSE server stops
# answering: the viewer goes on stepping at once, and when the session asks
# the program to end (SIGTERM) it waits, saying so, until the sort under way
# has written its picture once the card answers again.
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || { echo "skipped: mounting a FUSE card needs root"; exit 77; }
[ -e /dev/fuse ] || { echo "skipped: FUSE is not available here (/dev/fuse is missing)"; exit 77; }
command -v mount.exfat-fuse >/dev/null && command -v mkfs.exfat >/dev/null ||
    { echo "skipped: exFAT over FUSE needs Debian's exfat-fuse and exfatprogs"; exit 77; }

card="$E2E_DIR/card"
mkdir -p "$card"
truncate -s 16M "$E2E_DIR/card.img"
mkfs.exfat "$E2E_DIR/card.img" >/dev/null
loop=$(losetup -f --show "$E2E_DIR/card.img") || { echo "skipped: no loop device"; exit 77; }
server=""
stopped_cleanup() {
    [ -n "$server" ] && kill -CONT "$server" 2>/dev/null || true
    e2e_stop_started
    umount "$card" 2>/dev/null || umount -l "$card" 2>/dev/null || true
    losetup -d "$loop" 2>/dev/null || true
    e2e_cleanup
}
trap stopped_cleanup EXIT
mount.exfat-fuse "$loop" "$card" >/dev/null 2>&1 || { echo "skipped: mounting exFAT over FUSE failed"; exit 77; }
server=$(pgrep -f "exfat.*$card" | head -1)
[ -n "$server" ] || fail "the card's FUSE server was not found"
mkdir -p "$card/keep"

names=(a b c)
colours=("255,0,0" "0,0,255" "0,200,0")
mkdir -p "$E2E_DIR/pics"
for i in 0 1 2; do e2e_picture "$E2E_DIR/pics/${names[i]}.jpg" "rgb(${colours[i]})"; done
e2e_seed "Text1=$E2E_DIR/pics" "TextMoveName-0=Keep" "TextMove-0=$card/keep"
e2e_start_x
e2e_start_program
activate "$VIEWER" || fail "the viewer could not be activated"

shows() { colour_near "$(viewer_picture_colour)" "${colours[$1]}"; }
xdotool key Right
wait_for 5 shows 0 || fail "Right did not show a.jpg"

kill -STOP "$server"
xdotool key 1
wait_for 3 shows 1 || fail "with the card stopped, the sort held the step to b.jpg"
xdotool key Right
wait_for 3 shows 2 || fail "with the card stopped, Right did not show c.jpg"
xdotool key Left
wait_for 3 shows 1 || fail "with the card stopped, Left did not show b.jpg"
pass "steps go on while a sort waits for a card that answers nothing"

kill -TERM "$SORVANE_PID"
sleep 1
e2e_running "$SORVANE_PID" || fail "SIGTERM ended the program with a sort under way"
[ -n "$(window_of '^Sorvane 2.1')" ] || fail "the viewer went away with a sort under way"
pass "SIGTERM waits for the sort under way"

kill -CONT "$server"
wait_for 15 eval '! e2e_running "$SORVANE_PID"' || fail "the program did not end once the sort had run"
cmp -s "$E2E_DIR/pics/a.jpg" "$card/keep/a.jpg" || fail "a.jpg did not reach the card whole"
pass "once the card answers the sort completes and the program ends"
