# SPDX-License-Identifier: MIT
# The server starts after the program.
# The server starts 2 s after the program: as root, who has the console's
# speaker to fall back on, and as a user with no device at all; run by
# another user, as that user alone.
users=(root nobody)
if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$work"
    mkdir -p "$work/nobody"
    chown nobody:nogroup "$work/nobody"
else
    users=(user)  # the user running the tests
fi
for user in "${users[@]}"; do
    client_environment
    as_user=()
    [ "$user" = nobody ] &&
        as_user=(env HOME="$work/nobody" setpriv --reuid=nobody --regid=nogroup --clear-groups)
    has_speaker=
    [ "$user" = root ] && has_speaker=yes
    for device in /dev/tty0 /dev/console /dev/input/by-path/platform-pcspkr-event-spkr; do
        [ "$user" != nobody ] && [ -w "$device" ] && has_speaker=yes
    done
    spawn sh -c 'err=$1; shift; exec "$@" >/dev/null 2>"$err"' sh "$work/err" "${as_user[@]}" "$kelvoran"
    pid=${started_pids[-1]}
    sleep 2
    server_back || exit 1
    watch_start $pid "$record_pid"
    sleep 5.6
    check "as $user: keeps running" kill -0 $pid
    end_pid $pid
    watch_end
    sleep 0.2
    record_stop
    back_ms=$(sound_back_ms "$up" "$recording" "$work/rec.raw")
    echo "as $user: sound $back_ms ms after the server started"
    check "as $user: heard within 1.5 s of the server's start" [ "$back_ms" -le 1500 ]
    check "as $user: the pattern goes on" scan_watched --cycles 1 "$work/rec.raw"
    sed "s/^/as $user: /" "$work/err"
    if [ -n "$has_speaker" ]; then
        # The speaker opened at start, and the server was found later.
        check "as $user: the speaker, then found" [ "$(said "$work/err")" = "speaker found" ]
    else
        check "as $user: no device, then found" [ "$(said "$work/err")" = "none found" ]
    fi
    server_stop
done
