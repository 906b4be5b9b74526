# SPDX-License-Identifier: MIT
# Recordings of what a sink plays; sourced by harness.sh. Each is raw s16le
# mono 48 kHz; record_pid is the last one's recorder, record_stop ends all.
record_pid=
record_pids=()   # one recorder a recording
record_files=()  # and its file
record_wavs=()   # a WAV that record_stop turns into the file, or nothing
stamper_pids=()  # stamp.py of each stamped recording: it writes its stamps once parec has ended

# What a recorder asks for. A PipeWire graph runs at the period its most
# demanding node asks for: a recorder asking 10 ms put every recording at
# 256 frames (5.3 ms), where a thread of the graph (the server's, the
# recorder's, the program's data thread) late by a period loses one. This
# machine's real-time threads wake up to 6 ms late (cyclictest, FIFO 90,
# idle or with a busy loop on every core), and recordings lost and gained
# periods that three recorders at once did not agree on. Asking no less
# than the 1024 frames the program asks for, the graph runs at that period,
# as a desktop's does with no other client; the quantum case runs other
# periods on purpose. parec on pipewire-pulse reads a fragment at a time:
# one of 1024 frames (2048 bytes) comes every period, promptly, which the
# stamps of a stamped recording need. PulseAudio's server keeps what a
# recorder is late to take and its null sink has no period to miss: there
# it keeps 10 ms.
record_latency_args() {  # record_latency_args pw-record|parec
    case $SOUND_SERVER:$1 in
    pipewire:pw-record) echo --latency 30ms ;;
    pipewire:parec) echo --latency=2048 ;;
    *) echo --latency-msec=10 ;;
    esac
}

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
        # A PipeWire capture stream loses what its client is late to take,
        # hence as_realtime.
        (as_realtime pw-record --target "$sink" -P '{ stream.capture.sink = true }' --rate 48000 --channels 1 \
            --format s16 $(record_latency_args pw-record) "$file.wav") 2>"$log" &
        record_started "$file" "$file.wav" "$log" longer_than 1024 "$file.wav"
    else
        record_parec_start "$file" "$sink"
    fi
}

# Records what SINK plays into FILE through parec, on either server (on
# PipeWire a second client of the graph beside record_start's pw-record,
# through pipewire-pulse): record_parec_start FILE [SINK]
record_parec_start() {
    local file=$1 sink=${2:-out} log
    log=$work/record-${#record_pids[@]}.log
    parec_into "$sink" "$file" "$log"
    record_started "$file" "" "$log" test -s "$file"
}

# Starts parec on SINK's monitor in the background, into OUT, its errors
# into LOG: parec_into SINK OUT LOG
parec_into() {
    parec -d "$1.monitor" --format=s16le --rate=48000 --channels=1 $(record_latency_args parec) >"$2" 2>"$3" &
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
    parec_into "$sink" "$file.pipe" "$log"
    record_started "$file" "" "$log" test -s "$file"
}

# How much a recording begun with record_start holds so far, in ms (what
# its recorder has written; it buffers a little more).
recorded_ms() {  # recorded_ms FILE
    local bytes header=0 file=$1
    if [ "$SOUND_SERVER" = pipewire ] && [ -f "$file.wav" ]; then
        file=$file.wav header=44
    fi
    bytes=$(stat -c %s "$file" 2>/dev/null || echo 0)
    echo $(((bytes > header ? bytes - header : 0) / 96))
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
