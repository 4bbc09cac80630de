#!/usr/bin/env bash
# The process tree's memory (proportional set size of the program and its
# decoder helpers, sampled every 20 ms) while stepping through a folder of
# pictures in a maximized window, then feh's on the same files for comparison.
#   tools/measure-memory.sh PROGRAM FOLDER [steps] [screen WxH] [auto|own]
# Needs Xvfb, openbox, xdotool, wmctrl, x11-utils and feh (the test set).
set -uo pipefail
PROGRAM=$1 PICS=$2 STEPS=${3:-20} SCREEN=${4:-1920x1080} MODE=${5:-auto}
W=$(mktemp -d /tmp/sorvane-mem-XXXXXX)
export XDG_CONFIG_HOME=$W/config XDG_RUNTIME_DIR=$W/runtime LANG=C.UTF-8
unset QT_QPA_PLATFORM
mkdir -p "$XDG_CONFIG_HOME/Ostrelle" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
printf '[pathData]\nText1=%s\nText2=*.jpg\n' "$PICS" >"$XDG_CONFIG_HOME/Ostrelle/Ostrelle.conf"
PIDS=()
cleanup() {
    local i
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill "${PIDS[i]}" 2>/dev/null
        wait "${PIDS[i]}" 2>/dev/null
    done
    rm -rf "$W"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 "${SCREEN}x24" -dpi 96 -nolisten tcp 3>"$W/display" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$W/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$W/display")"
openbox >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done

# kB of pid and its children.
tree_pss() {
    local total=0 p v
    for p in $1 $(pgrep -P "$1"); do
        v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null)
        total=$((total + ${v:-0}))
    done
    echo "$total"
}
# Writes "peak now" to $2 every 20 ms until $W/stop exists.
sample() {
    local peak=0 now
    while [ ! -e "$W/stop" ]; do
        now=$(tree_pss "$1")
        [ "$now" -gt "$peak" ] && peak=$now
        echo "$peak $now" >"$2"
        sleep 0.02
    done
}
steps() {
    local i
    rm -f "$W/stop"
    sample "$1" "$W/pss" &
    local sampler=$!
    for i in $(seq "$STEPS"); do
        xdotool key --window "$2" Right
        sleep 0.5
    done
    sleep 1.5
    touch "$W/stop"
    wait $sampler
    read -r PEAK LAST <"$W/pss"
}
client_origin() { xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4} END {print x, y}'; }

"$PROGRAM" >"$W/sorvane.log" 2>&1 &
SP=$!
PIDS+=($SP)
for _ in $(seq 200); do
    V=$(xdotool search --onlyvisible --name '^Sorvane 2.1' 2>/dev/null | head -1)
    [ -n "$V" ] && break
    sleep 0.1
done
sleep 0.5
wmctrl -i -r "$V" -b add,maximized_vert,maximized_horz
sleep 1
read -r CX CY < <(client_origin "$V")
CH=$(xwininfo -id "$V" | awk '/Height:/ {print $2}')
FB=$(xprop -id "$V" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ' ' | cut -d, -f3,4 | tr , +)
FB=$((${FB:-0}))
if [ "$MODE" = auto ]; then
    # Menu, then "Auto Size Images" in the Options window moved aside.
    xdotool mousemove $((CX + (120 + 667) / 15)) $((CY + ((CH + FB) * 15 - 800 + 127) / 15)) click 1
    sleep 1
    O=$(xdotool search --onlyvisible --name '^Options$' | head -1)
    wmctrl -i -r "$O" -e 0,1300,10,-1,-1
    sleep 0.5
    read -r OX OY < <(client_origin "$O")
    xdotool mousemove $((OX + 270 / 15)) $((OY + 6697 / 15)) click 1
    sleep 0.3
fi
xdotool mousemove $((CX + 300)) $((CY + 300)) click 1
sleep 0.5
steps "$SP" "$V"
echo "sorvane ($MODE size): peak $((PEAK / 1024)) MB, at the end $((LAST / 1024)) MB"
kill "$SP"
wait "$SP" 2>/dev/null

if command -v feh >/dev/null; then
    feh --geometry "$SCREEN" --scale-down -B black $(ls "$PICS"/*.jpg | sort) >/dev/null 2>&1 &
    FP=$!
    PIDS+=($FP)
    for _ in $(seq 100); do
        F=$(xdotool search --onlyvisible --class feh 2>/dev/null | head -1)
        [ -n "$F" ] && break
        sleep 0.1
    done
    sleep 1
    steps "$FP" "$F"
    echo "feh: peak $((PEAK / 1024)) MB, at the end $((LAST / 1024)) MB"
fi
