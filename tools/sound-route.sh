#!/usr/bin/env bash
# Usage: tools/sound-route.sh PROGRAM [ARG]...
# Runs PROGRAM (Lumova) with its OSS device /dev/dsp led to the speakers:
# the real /dev/dsp when it opens; else, when a PulseAudio or PipeWire
# server answers, libaoss with ALSA's file plugin piping the stream into
# pacat; else silent, saying why on standard error, where the program's own
# sound messages go. The user's ALSA configuration is left alone. The
# program then runs in this process, as if started directly. ./demo.sh runs
# it in the checkout; installed, it is the launcher's second step.
set -uo pipefail

pipe_to_server() {
    # libaoss in the main process, the server connection in pacat: a sound
    # server's client connection does not survive the fork of the player,
    # a pipe does. pacat ignores the terminal's Ctrl-C and Ctrl-\\ and its
    # closing (SIGHUP), so that it ends at the end of its input, having
    # played what was written. A second of buffer in the server: a busy
    # machine (builds beside the demo on two cores) can keep pacat, or a
    # server without real-time priority, from running for half a second
    # and more, and a stall longer than what the stream holds (450 ms of
    # 500 ms latency) is a hole in the tune.
    export LD_PRELOAD="libaoss.so${LD_PRELOAD:+:$LD_PRELOAD}"
    export ALSA_OSS_PCM_DEVICE="file:'|trap \"\" INT QUIT HUP; exec pacat --raw --format=s16le --channels=2 --rate=22050 --latency-msec=1000 --client-name=Lumova',raw"
}

# True when a PulseAudio or PipeWire server answers. A client told by neither
# XDG_RUNTIME_DIR nor PULSE_RUNTIME_PATH where the server's socket is (a
# container, a shell outside a login session) looks behind the link
# ~/.config/pulse/<machine id>-runtime, and makes that link and a new
# /tmp/pulse-* directory for it when they are missing: asking alone would
# leave both. So without them pactl asks as usual only where a server's
# socket is behind the link; else it looks from an empty directory of its
# own, removed at once, without starting a server of its own into it
# (autospawn), and PULSE_SERVER then names what answered, to pacat too.
server_answers() {
    if [ -n "${XDG_RUNTIME_DIR:-}${PULSE_RUNTIME_PATH:-}${PULSE_SERVER:-}" ]; then
        timeout 5 pactl info >/dev/null 2>&1
        return
    fi
    local id own info rc
    id=$(cat /etc/machine-id 2>/dev/null || cat /var/lib/dbus/machine-id 2>/dev/null || uname -n)
    if [ -S "${XDG_CONFIG_HOME:-${HOME:-}/.config}/pulse/$id-runtime/native" ]; then
        timeout 5 pactl info >/dev/null 2>&1
        return
    fi
    own=$(mktemp -d) || return 1
    info=$(PULSE_RUNTIME_PATH=$own PULSE_BINARY=/bin/false timeout 5 pactl info 2>/dev/null)
    rc=$?
    rm -rf "$own"
    [ "$rc" -eq 0 ] || return 1
    PULSE_SERVER=$(sed -n 's/^Server String: //p' <<<"$info")
    export PULSE_SERVER
}

choose_route() {
    local dsp
    if [ -c /dev/dsp ] && (exec 3>>/dev/dsp) 2>/dev/null; then
        echo "Sound: /dev/dsp."
        return
    fi
    [ -e /dev/dsp ] && dsp="/dev/dsp does not open" || dsp="there is no /dev/dsp"
    if ! command -v pactl >/dev/null || ! command -v pacat >/dev/null; then
        echo "Silent: $dsp, and pactl/pacat (Debian: pulseaudio-utils) are not installed."
    elif ! server_answers; then
        echo "Silent: $dsp, and no PulseAudio or PipeWire server answers (pactl info)."
    elif LD_PRELOAD=libaoss.so /bin/true 2>&1 | grep -q .; then
        echo "Silent: $dsp, and libaoss.so (Debian: alsa-oss) is not installed."
    else
        echo "Sound: through the PulseAudio/PipeWire server (libaoss, pacat)."
        pipe_to_server
    fi
}

# Whether the program will open its window: a display whose default screen
# is 24 bits deep. Without one the program says so itself and ends, and a
# line about the sound before that would only mislead. xwininfo (Debian:
# x11-utils) tells the depth where it is installed.
display_usable() {
    [ -n "${DISPLAY:-}" ] || return 1
    command -v xwininfo >/dev/null || return 0
    timeout 5 xwininfo -root 2>/dev/null | grep -qx '  Depth: 24'
}

# A reader gone from standard error must not end the launcher before the
# program starts; the program ignores SIGPIPE as well.
trap '' PIPE
display_usable && choose_route >&2
exec "$@"
