#!/bin/bash
# Recording benchmark: the recorder against ffmpeg and parec on private sound servers, in one run.
#
#   bench/record_bench.sh [--program PATH] [--seconds 20] [--starts 20] [--stop-after 180]
#                         [--skip cpu,start,stop]
#
# 1. CPU seconds and peak memory (/usr/bin/time -v) of recording --seconds of a tone, the recorder
#    against `ffmpeg -f pulse -i <output>.monitor -c:a aac -b:a 128k`, and their ratios.
# 2. Over --starts starts, in each situation (PulseAudio idle output, idle output that was
#    suspended, a 20 ms player playing, a default-latency player playing; PipeWire): the time from
#    launch to the first buffer libpulse hands the recorder (an LD_PRELOAD probe built here), from
#    the record stream's connect to that buffer, and to RECORDING_STARTED; how many runs ended
#    STREAM_FUNCTION_NOT_CALLED. The peer is parec at 10 ms: launch to its first byte. Then the
#    capture layer's own probe (bench/first_buffer, if built beside the program, or $FIRST_BUFFER).
# 3. On each server, the time from the stop to the end of the process after --stop-after seconds of audio: the
#    recorder stopped by SIGINT, by SIGTERM and by closing the reading end of its standard output
#    (a controlling program that died), against ffmpeg stopped by SIGINT.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PROGRAM=$REPO/build/system-audio-recorder
SECONDS_CPU=20
STARTS=20
STOP_AFTER=180
SKIP=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --program) PROGRAM=$2; shift 2 ;;
    --seconds) SECONDS_CPU=$2; shift 2 ;;
    --starts) STARTS=$2; shift 2 ;;
    --stop-after) STOP_AFTER=$2; shift 2 ;;
    --skip) SKIP=$2; shift 2 ;;
    *) sed -n '2,15p' "$0" >&2; exit 2 ;;
  esac
done
[[ -x "$PROGRAM" ]] || { echo "no program at $PROGRAM (build it, or give --program)" >&2; exit 1; }
# The capture layer's own probe, built with -DBUILD_BENCHMARKS=ON beside the program.
FIRST_BUFFER=${FIRST_BUFFER:-$(dirname "$PROGRAM")/bench/first_buffer}
for tool in /usr/bin/time ffmpeg parec paplay sox g++; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/sar-bench.XXXXXX) # short: it holds the servers' sockets
trap 'rm -rf "$WORK"' EXIT

# Interposes on libpulse to see the moment the first captured bytes reach the program.
g++ -std=c++20 -O2 -Wall -Wextra -shared -fPIC -o "$WORK/probe.so" "$REPO/bench/first_peek_probe.cc" -ldl

export SAR_PROGRAM=$PROGRAM SAR_REPO=$REPO SAR_WORK=$WORK SAR_SECONDS_CPU=$SECONDS_CPU SAR_STARTS=$STARTS \
  SAR_STOP_AFTER=$STOP_AFTER SAR_SKIP=$SKIP SAR_FIRST_BUFFER=$FIRST_BUFFER
/usr/bin/python3 "$REPO/bench/record_bench.py"
