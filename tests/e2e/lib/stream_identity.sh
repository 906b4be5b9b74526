# SPDX-License-Identifier: MIT
# Whether the program's stream shows itself as the program's own to every
# mixer (stream_is_own); sourced by e2e.sh.

# Whether the one stream playing is the program's own to every mixer, read
# while it plays: its application's name, id and icon, what it plays, the
# process that plays it, and no media role (mixers hide a stream of role
# "event", and the server gives it the volume of every event sound), so that
# the server keeps its volume by the application's id. As mixers see it
# through the PulseAudio protocol on either server, and on PipeWire as the
# native node has it. Prints the restore key, or what is wrong.
stream_is_own() {
    local id=org.kelvoran.kelvoran pulse props node wrong=
    # identity PROPS ICON_KEY WHERE: the properties every view must show.
    identity() {
        local want
        for want in application.name=kelvoran application.id=$id "$2=kelvoran" "media.name=Chord pattern"; do
            grep -qxF "$want" <<<"$1" || wrong+=" no $want$3;"
        done
        ! grep -q '^media.role=' <<<"$1" || wrong+=" a media role$3;"
    }
    wait_until 50 eval 'pactl list short sink-inputs | grep -q .'
    pulse=$(pactl list sink-inputs)
    props=$(sed -n 's/^[[:space:]]*\([a-z._-]*\) = "\(.*\)"$/\1=\2/p' <<<"$pulse")
    [ "$(grep -c '^Sink Input #' <<<"$pulse")" -eq 1 ] || wrong+=" not one stream;"
    identity "$props" application.icon_name ""
    grep -qxF "module-stream-restore.id=sink-input-by-application-id:$id" <<<"$props" ||
        wrong+=" no restore key by the application's id;"
    [ "$(cat "/proc/$(sed -n 's/^application.process.id=//p' <<<"$props")/comm" 2>/dev/null)" = kelvoran ] ||
        wrong+=" application.process.id is not the program's;"
    if [ "$SOUND_SERVER" = pipewire ]; then
        node=$(pw-dump | python3 "$lib_dir/pw_stream_props.py")
        identity "$node" application.icon-name " on the node"
    fi
    echo "restore key: $(sed -n 's/^module-stream-restore.id=//p' <<<"$props")"
    [ -z "$wrong" ] || { echo "the stream:$wrong"; return 1; }
}
