#!/bin/bash
# Steady-state cost of a long recording: the recorder against ffmpeg recording the same monitor
# (`ffmpeg -f pulse -i <monitor> -c:a aac -b:a 128k`) on one private sound server while a tone
# with noise plays, runs interleaved, medians per length, a line fitted over the lengths.
#
#   bench/cost_bench.sh [--program PATH] [--encode PATH] [--server pulse|pipewire|pipewire-pulse]
#                       [--lengths 3,30,120] [--runs 3] [--player-latency 20]
#                       [--alloc-seconds 20] [--long SECONDS] [--quick] [--skip live,offline,paced,allocs]
#                       [--also PATH]... [--also-args ARGS]...
#
# Prints, per audio second (slope of CPU against run length; the intercept is the fixed cost):
#   - CPU of each recorder (user+system from wait4, all threads);
#   - the sound server's CPU during each (from /proc/<pid>/stat), and during the player alone;
#   - the AAC encoder alone, offline on the same kind of PCM: ffmpeg -f f32le and our own file
#     writer (build/bench/encode_file, which writes 10 ms buffers as a recording does), and our
#     writer paced as a steady recording is fed (100 ms of audio each 100 ms, in real time): the
#     encoder's own cost in a live recorder, whose every batch starts with cold caches;
#   - context switches (wake-ups) per second of each recorder (wait4) and of the server;
#   - private memory (USS = Private_Clean + Private_Dirty of /proc/PID/smaps_rollup) mid-run, and
#     the growth of its dirty part (the clean part swings with what other processes map) from the
#     end of the first quarter (at most the first minute) to the end of the longest run; the
#     thread count mid-run; the USS of a process that only loads the program's libraries (what
#     loading Debian's shared FFmpeg, libpulse and ICU costs before any of our code runs);
#   - allocations per second in steady state and per captured chunk (an LD_PRELOAD counter, in
#     separate runs so that it costs the CPU figures nothing);
# and the ratios. --long S adds one run of S seconds of both recorders at once, sampling USS
# each 30 s (flatness over a long recording). --quick: lengths 2,6, one run, 6 s of counting.
# --also PATH runs another build of the recorder in the same runs (before and after a change);
# --also-args ARGS runs the recorder again with ARGS added (--also-args --levels: what the level
# meter costs), labelled by ARGS, with its ratio to the recorder without them.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PROGRAM=$REPO/build/system-audio-recorder
ENCODE=""
SERVER=pulse
LENGTHS=3,30,120
RUNS=3
PLAYER_LATENCY=20
ALLOC_SECONDS=20
LONG=0
SKIP=""
ALSO=""
ALSO_ARGS=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --program) PROGRAM=$2; shift 2 ;;
    --encode) ENCODE=$2; shift 2 ;;
    --server) SERVER=$2; shift 2 ;;
    --lengths) LENGTHS=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --player-latency) PLAYER_LATENCY=$2; shift 2 ;;
    --alloc-seconds) ALLOC_SECONDS=$2; shift 2 ;;
    --long) LONG=$2; shift 2 ;;
    --quick) LENGTHS=2,6; RUNS=1; ALLOC_SECONDS=6; shift ;;
    --skip) SKIP=$2; shift 2 ;;
    --also) ALSO=$ALSO:$2; shift 2 ;;
    --also-args) ALSO_ARGS=$ALSO_ARGS\;$2; shift 2 ;;
    *) sed -n '2,30p' "$0" >&2; exit 2 ;;
  esac
done
[[ -x "$PROGRAM" ]] || { echo "no program at $PROGRAM (build it, or give --program)" >&2; exit 1; }
# Our writer alone, built with -DBUILD_BENCHMARKS=ON beside the program.
ENCODE=${ENCODE:-$(dirname "$PROGRAM")/bench/encode_file}
for tool in ffmpeg pacat pactl g++; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/sar-cost.XXXXXX) # short: it holds the server's sockets
trap 'rm -rf "$WORK"' EXIT

# A process that loads the program's libraries and then only waits: the part of the USS that the
# program's code does not decide (pages of the libraries touched by loading them).
mapfile -t NEEDED < <(readelf -d "$PROGRAM" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/-l:\1/p')
g++ -O2 -o "$WORK/idle" "$REPO/bench/library_floor.cc" -Wl,--no-as-needed "${NEEDED[@]}"

export SAR_PROGRAM=$PROGRAM SAR_ENCODE=$ENCODE SAR_REPO=$REPO SAR_WORK=$WORK SAR_SERVER=$SERVER \
  SAR_LENGTHS=$LENGTHS SAR_RUNS=$RUNS SAR_PLAYER_LATENCY=$PLAYER_LATENCY SAR_ALLOC_SECONDS=$ALLOC_SECONDS \
  SAR_LONG=$LONG SAR_SKIP=$SKIP SAR_ALSO=$ALSO SAR_ALSO_ARGS=$ALSO_ARGS
/usr/bin/python3 "$REPO/bench/cost_bench.py"
