#!/usr/bin/env bash
# A person starts the program on a stored folder of many pictures: the folder
# is read once, and the first Next shows its first picture.
. "$(dirname "$0")/lib.sh"

command -v strace >/dev/null || { echo "skipped: strace is missing (Debian package strace)"; exit 77; }
pics="$E2E_DIR/pics"
mkdir -p "$pics/sub"
e2e_picture "$pics/a.jpg" red
e2e_picture "$pics/b.jpg" "rgb(0,0,255)"
for i in $(seq 1 200); do : >"$pics/other-$i.txt"; done
e2e_seed "Text1=$pics" "Text2=*.jpg"
e2e_start_x

strace -f -qq -e trace=openat,open -o "$E2E_DIR/opens.log" "$SORVANE" >"$E2E_DIR/sorvane.log" 2>&1 &
SORVANE_PID=$!
E2E_PIDS+=("$SORVANE_PID")
wait_for 30 xdotool search --onlyvisible --name '^Sorvane 2.1$' || fail "the viewer window did not open"
VIEWER=$(xdotool search --onlyvisible --name '^Sorvane 2.1$' | head -1)
sleep 0.5

reads=$(grep -c "\"$pics/\?\".*O_DIRECTORY" "$E2E_DIR/opens.log" || true)
[ "$reads" -eq 1 ] || fail "the folder was opened for reading $reads times at start, not once: $(grep "\"$pics/\?\"" "$E2E_DIR/opens.log")"
pass "the folder is read once at start"

# The program's own process, as it starts: its decoders run in the helpers,
# and Qt's image plugins and the icon theme wait until something needs them.
main=$(awk 'NR == 1 { print $1 }' "$E2E_DIR/opens.log")
own=$(awk -v pid="$main" '$1 == pid' "$E2E_DIR/opens.log")
for lib in libjpeg libheif libde265 libdav1d libraw_r libspng libwebp libtiff libmng; do
    ! grep -q "/$lib\.so[^\"]*\", O_RDONLY|O_CLOEXEC) = [0-9]" <<<"$own" || fail "the program itself loaded $lib at start"
done
! grep -q "/icons/hicolor/" <<<"$own" || fail "the program read the icon theme at start: $(grep "/icons/hicolor/" <<<"$own" | head -1)"
pass "the program itself loads no decoder, no image plugin's library and no icon theme at start"

click_viewer_button 2880 1455 # Next: the first entry
colour=$(viewer_picture_colour)
colour_near "$colour" "255,0,0" || fail "after Next the box shows $colour, not a.jpg's red"
pass "the first Next shows the folder's first picture"
