# Shared by the end-to-end tests: a virtual X server with a real window
# manager, the real program, and a person's clicks through xdotool.
set -euo pipefail

SORVANE=${SORVANE:?path of the sorvane program}
E2E_DIR=$(mktemp -d /tmp/sorvane-e2e-XXXXXX)
E2E_PIDS=()
export XDG_CONFIG_HOME="$E2E_DIR/config"
export XDG_RUNTIME_DIR="$E2E_DIR/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM
export LANG=C.UTF-8

# True while pid runs: not gone, and not a zombie waiting to be reaped.
e2e_running() {
    local state
    state=$(sed -E 's/^[0-9]+ \(.*\) ([A-Z]).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

# Ends what was started, last started first: the program before the window
# manager and the X server; each is waited for, so that the next test finds
# its display gone.
e2e_stop_started() {
    local i pid tries
    for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do
        pid=${E2E_PIDS[i]}
        kill "$pid" 2>/dev/null || true
        for ((tries = 30; tries > 0; tries--)); do
            e2e_running "$pid" || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    E2E_PIDS=()
}

e2e_cleanup() {
    e2e_stop_started
    rm -rf "$E2E_DIR"
}
trap e2e_cleanup EXIT

fail() { echo "FAIL: $*" >&2; [ -n "${DISPLAY:-}" ] && import -window root "$E2E_DIR/failure.png" 2>/dev/null && cp "$E2E_DIR/failure.png" "/tmp/sorvane-e2e-failure-$(basename "$0" .sh).png"; exit 1; }
pass() { echo "ok: $*"; }

# Waits until a command succeeds, for up to $1 seconds.
wait_for() {
    local seconds=$1; shift
    local tries=$((seconds * 10))
    while ! "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# Xvfb at 96 dpi (15 twips to the pixel) on a free display, with openbox.
# The server picks the display itself and tells it (-displayfd), so two
# servers never race for one. A machine busy with other tests now and then
# loses a server as it starts: then a new one, up to three times.
e2e_start_x() {
    local attempt
    for attempt in 1 2 3; do
        e2e_try_start_x && return 0
        echo "the virtual X server or openbox did not come up (attempt $attempt): $(cat "$E2E_DIR/xvfb.log" "$E2E_DIR/openbox.log" 2>/dev/null)" >&2
        e2e_stop_started
    done
    fail "no virtual X server with openbox could be started"
}

e2e_try_start_x() {
    rm -f "$E2E_DIR/display"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp 3>"$E2E_DIR/display" >"$E2E_DIR/xvfb.log" 2>&1 &
    E2E_PIDS+=($!)
    wait_for 10 test -s "$E2E_DIR/display" || return 1
    export DISPLAY=":$(head -1 "$E2E_DIR/display")"
    wait_for 10 xdpyinfo || return 1
    openbox >"$E2E_DIR/openbox.log" 2>&1 &
    E2E_PIDS+=($!)
    wait_for 15 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
}

# Settings as an earlier run left them: e2e_seed KEY=VALUE ...
e2e_seed() {
    mkdir -p "$XDG_CONFIG_HOME/Ostrelle"
    { echo "[pathData]"; for kv in "$@"; do echo "$kv"; done; } >"$XDG_CONFIG_HOME/Ostrelle/Ostrelle.conf"
}

# A picture of one colour: e2e_picture PATH COLOUR [WxH]
e2e_picture() { convert -size "${3:-300x200}" "xc:$2" -quality 95 "$1"; }

# Starts the program and waits for its viewer window.
e2e_start_program() {
    "$SORVANE" >"$E2E_DIR/sorvane.log" 2>&1 &
    SORVANE_PID=$!
    E2E_PIDS+=("$SORVANE_PID")
    wait_for 20 xdotool search --onlyvisible --name '^Sorvane 2.1$' || fail "the viewer window did not open"
    VIEWER=$(xdotool search --onlyvisible --name '^Sorvane 2.1$' | head -1)
    sleep 0.5 # let the window manager finish placing it
}

window_of() { xdotool search --onlyvisible --name "$1" | head -1; }

# The usual start: one red picture, a.jpg, in the folder an earlier run
# chose, then the X server, the window manager and the program.
e2e_start_with_one_picture() {
    mkdir -p "$E2E_DIR/pics"
    e2e_picture "$E2E_DIR/pics/a.jpg" red
    e2e_seed "Text1=$E2E_DIR/pics"
    e2e_start_x
    e2e_start_program
}

# Clicks Menu in the viewer and waits for the Options window: sets OPTIONS.
e2e_open_options() {
    click_viewer_button 0 1335 # Menu
    wait_for 10 xdotool search --onlyvisible --name '^Options$' || fail "the Options window did not open"
    OPTIONS=$(window_of '^Options$')
    sleep 0.5
}

# The client area's top-left corner on the screen: sets CX CY CW CH.
client_geometry() {
    local info
    info=$(xwininfo -id "$1")
    CX=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
    CY=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
    CW=$(awk '/Width:/ {print $2}' <<<"$info")
    CH=$(awk '/Height:/ {print $2}' <<<"$info")
}

# The window manager's frame around a window: sets FL FR FT FB.
frame_extents() {
    local e
    e=$(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ' ')
    IFS=, read -r FL FR FT FB <<<"${e:-0,0,0,0}"
}

# Clicks at a point given in twips of a window's client area.
click_twips() {
    local win=$1 x=$2 y=$3
    client_geometry "$win"
    xdotool mousemove $((CX + x / 15)) $((CY + y / 15)) click 1
    sleep 0.3
}

# A button of the viewer's bar: its left and width in twips, inside the bar
# whose top is the window's outer height less 800 twips.
click_viewer_button() {
    local left=$1 width=$2
    client_geometry "$VIEWER"
    frame_extents "$VIEWER"
    local outer_h=$((CH + FT + FB))
    local bar_top=$((outer_h * 15 - 800))
    click_twips "$VIEWER" $((120 + left + width / 2)) $((bar_top + 127))
}

# The colour of a screen pixel, as "r,g,b".
pixel_at() {
    import -window root "$E2E_DIR/shot.png"
    convert "$E2E_DIR/shot.png" -format "%[fx:int(255*p{$1,$2}.r)],%[fx:int(255*p{$1,$2}.g)],%[fx:int(255*p{$1,$2}.b)]" info:
}

# True when colour "r,g,b" is within 40 levels of the expected one.
colour_near() {
    local IFS=,
    read -r r g b <<<"$1"
    read -r er eg eb <<<"$2"
    [ $(( (r-er)*(r-er) < 1600 && (g-eg)*(g-eg) < 1600 && (b-eb)*(b-eb) < 1600 )) -eq 1 ]
}

# The colour at the middle of the viewer's picture box's top-left area.
viewer_picture_colour() {
    client_geometry "$VIEWER"
    pixel_at $((CX + 120 / 15 + 40)) $((CY + 120 / 15 + 40))
}

# --- stacking and window state ------------------------------------------------

# The atoms of a window's _NET_WM_STATE, one a line.
wm_state() { xprop -id "$1" _NET_WM_STATE | sed -n 's/.*= //p' | tr ',' '\n' | tr -d ' '; }

# True when the window's _NET_WM_STATE holds the atom: has_wm_state WIN ATOM
has_wm_state() { wm_state "$1" | grep -qx "$2"; }
lacks_wm_state() { ! has_wm_state "$1" "$2"; }

# The outer rectangle, frame included, as "x y width height".
outer_geometry() {
    client_geometry "$1"
    frame_extents "$1"
    echo "$((CX - FL)) $((CY - FT)) $((CW + FL + FR)) $((CH + FT + FB))"
}

# True when the window is mapped and on show.
is_viewable() { xwininfo -id "$1" | grep -q 'Map State: IsViewable'; }
is_not_viewable() { ! is_viewable "$1"; }

# True when the window manager has made the window the active one.
is_active() { [ "$(( $(xprop -root _NET_ACTIVE_WINDOW | sed -n 's/.*# //p' | cut -d, -f1) ))" -eq "$(( $1 ))" ]; }

# True when window A stands above window B in the window manager's stacking order.
stacked_above() {
    local a=$(( $1 )) b=$(( $2 )) position=0 pa=-1 pb=-1 id
    for id in $(xprop -root _NET_CLIENT_LIST_STACKING | sed -n 's/.*# //p' | tr ',' ' '); do
        [ $(( id )) -eq "$a" ] && pa=$position
        [ $(( id )) -eq "$b" ] && pb=$position
        position=$((position + 1))
    done
    [ "$pa" -ge 0 ] && [ "$pb" -ge 0 ] && [ "$pa" -gt "$pb" ]
}

# Activates a window through the window manager and waits until it is active.
activate() { wmctrl -i -a "$1"; wait_for 5 is_active "$1"; }
