# SPDX-License-Identifier: MIT
# Recordings of what a sink plays; sourced by harness.sh. Each is raw s16le
# mono 48 kHz; record_pid is the last one's recorder, record_stop ends all.
record_pid=
record_pids=()   # one recorder a recording
record_files=()  # and its file
record_wavs=()   # a WAV that record_stop turns into the file, or nothing
stamper_pids=()  # stamp.py of each stamped recording: it writes its stamps once parec has ended

# The file is more than BYTES long: longer_than BYTES FILE
longer_than() {
    [ "$(stat -c %s "$2" 2>/dev/null || echo 0)" -gt "$1" ]
}

# Records what SINK (out unless told) plays into FILE: record_start FILE [SINK]
record_start() {
    local file=$1 sink=${2:-out} log
    log=$work/record-${#record_pids[@]}.log
    if [ "$SOUND_SERVER" = pipewire ]; then
        # pw-record writes a WAV file; record_stop leaves the raw samples.
        # PulseAudio's server keeps what parec is late to take; a PipeWire
        # capture stream does not, hence as_realtime.
        (as_realtime pw-record --target "$sink" -P '{ stream.capture.sink = true }' --rate 48000 --channels 1 \
            --format s16 --latency 10ms "$file.wav") 2>"$log" &
        record_started "$file" "$file.wav" "$log" longer_than 1024 "$file.wav"
    else
        parec -d "$sink.monitor" --format=s16le --rate=48000 --channels=1 --latency-msec=10 >"$file" 2>"$log" &
        record_started "$file" "" "$log" test -s "$file"
    fi
}

# Records what SINK plays into FILE through parec on either server, and into
# FILE.stamps when each read of it came back (harness/stamp.py): the
# recording's samples against CLOCK_MONOTONIC, for a sink whose clock stops
# with a hung server. record_stamped_start FILE [SINK]
record_stamped_start() {
    local file=$1 sink=${2:-out} log
    log=$work/record-${#record_pids[@]}.log
    rm -f "$file.pipe" && mkfifo "$file.pipe" || return 1
    python3 "$harness_dir/stamp.py" "$file" "$file.stamps" <"$file.pipe" &
    stamper_pids+=($!)
    parec -d "$sink.monitor" --format=s16le --rate=48000 --channels=1 --latency-msec=10 >"$file.pipe" 2>"$log" &
    record_started "$file" "" "$log" test -s "$file"
}

# Remembers a recorder just started and waits for its first sound: some
# bytes beyond a header show the stream is linked and running, and the
# program starts after. record_started FILE WAV LOG READY_COMMAND...
record_started() {
    record_pid=$!
    record_pids+=("$record_pid") record_files+=("$1") record_wavs+=("$2")
    wait_until 50 "${@:4}" && return 0
    echo "e2e: the recording did not start" >&2
    cat "$3" >&2
    return 1
}

record_stop() {
    local i
    for i in "${!record_pids[@]}"; do
        end_pid "${record_pids[i]}"
        if [ -n "${record_wavs[i]}" ] && [ -f "${record_wavs[i]}" ]; then
            sox -q "${record_wavs[i]}" -t raw -e signed -b 16 -L "${record_files[i]}" && rm -f "${record_wavs[i]}"
        fi
    done
    for i in "${stamper_pids[@]}"; do
        wait "$i" 2>/dev/null
    done
    record_pid=''
    record_pids=() record_files=() record_wavs=() stamper_pids=()
}
