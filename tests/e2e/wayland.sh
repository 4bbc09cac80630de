#!/usr/bin/env bash
# A person on a Wayland desktop starts the program without choosing a
# platform: it must come up through XWayland, where a window can be kept on
# top. A real compositor: Weston's headless backend with Xwayland.
. "$(dirname "$0")/lib.sh"

for tool in weston Xwayland; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (Debian packages weston, xwayland)"; exit 77; }
done
[ -n "$(find /usr/lib -path '*qt6/plugins/platforms/libqwayland-generic.so' -print -quit 2>/dev/null)" ] ||
    { echo "skipped: Qt's Wayland platform is missing (Debian package qt6-wayland)"; exit 77; }

mkdir -p "$E2E_DIR/pics"
e2e_picture "$E2E_DIR/pics/a.jpg" red
e2e_seed "Text1=$E2E_DIR/pics"
unset DISPLAY WAYLAND_DISPLAY
weston --backend=headless-backend.so --socket=sorvane-e2e --xwayland --idle-time=0 >"$E2E_DIR/weston.log" 2>&1 &
E2E_PIDS+=($!)
wait_for 10 grep -q 'xserver listening on display' "$E2E_DIR/weston.log" || fail "weston did not start Xwayland: $(tail -3 "$E2E_DIR/weston.log")"
export WAYLAND_DISPLAY=sorvane-e2e XDG_SESSION_TYPE=wayland
export DISPLAY=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$E2E_DIR/weston.log" | head -1)

"$SORVANE" >"$E2E_DIR/sorvane.log" 2>&1 &
SORVANE_PID=$!
E2E_PIDS+=("$SORVANE_PID")
wait_for 20 xdotool search --name '^Sorvane 2.1$' ||
    fail "no X window came up: the program did not run through XWayland ($(tail -2 "$E2E_DIR/sorvane.log"))"
kill -0 "$SORVANE_PID" || fail "the program is gone"
pass "with no platform chosen on a Wayland desktop, the program runs on X11 through XWayland"

# A platform the user chose is kept.
kill "$SORVANE_PID"
QT_QPA_PLATFORM=wayland "$SORVANE" >"$E2E_DIR/chosen.log" 2>&1 &
CHOSEN_PID=$!
E2E_PIDS+=("$CHOSEN_PID")
sleep 2
kill -0 "$CHOSEN_PID" || fail "the program did not run on the Wayland platform it was given: $(tail -2 "$E2E_DIR/chosen.log")"
[ "$(xdotool search --name '^Sorvane 2.1$' 2>/dev/null | wc -l)" -eq 0 ] || fail "QT_QPA_PLATFORM=wayland was not kept"
pass "QT_QPA_PLATFORM chosen by the user is kept"
