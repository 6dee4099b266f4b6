#!/bin/bash
# Outputs benchmark: what changes of the default output cost a recording, on private PulseAudio and
# PipeWire servers (PipeWire recorded through its own interface and through its pulse server), in one
# run.
#
#   bench/outputs_bench.sh [--program PATH] [--before PATH] [--switches 20] [--interval 1.0]
#                          [--seconds 20] [--repeats 3] [--skip seams,cpu]
#
# 1. Seams: outputs out and out2 play two distinct tones (players the server never moves); the recorder
#    records while the default output is switched --switches times, every --interval seconds. From the
#    decoded file: each seam, from the end of the old output's tone to the start of the new one's
#    (positive: silence between them; negative: both at once), median and max of their lengths; and the
#    file's duration against the recorded time (audio missing, or written twice, over all the seams).
# 2. CPU of a recording without switches: --seconds of a tone, the recorder, the recorder built before
#    (--before: a build of the base branch, if given) and ffmpeg recording the same monitor to AAC,
#    --repeats times each in turn; medians and their ratios.
#
# Needs a build with the tests (build/tests/tone_player), sox, ffmpeg, pactl, and python3 with numpy.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PROGRAM=$REPO/build/system-audio-recorder
BEFORE=""
SWITCHES=20
INTERVAL=1.0
SECONDS_CPU=20
REPEATS=3
SKIP=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --program) PROGRAM=$2; shift 2 ;;
    --before) BEFORE=$2; shift 2 ;;
    --switches) SWITCHES=$2; shift 2 ;;
    --interval) INTERVAL=$2; shift 2 ;;
    --seconds) SECONDS_CPU=$2; shift 2 ;;
    --repeats) REPEATS=$2; shift 2 ;;
    --skip) SKIP=$2; shift 2 ;;
    *) sed -n '2,17p' "$0" >&2; exit 2 ;;
  esac
done
[[ -x "$PROGRAM" ]] || { echo "no program at $PROGRAM (build it, or give --program)" >&2; exit 1; }
[[ -z "$BEFORE" || -x "$BEFORE" ]] || { echo "no program at $BEFORE" >&2; exit 1; }
TONE_PLAYER=${SAR_TONE_PLAYER:-$(dirname "$PROGRAM")/tests/tone_player}
[[ -x "$TONE_PLAYER" ]] || { echo "no $TONE_PLAYER (build with the tests)" >&2; exit 1; }

export SAR_PROGRAM=$PROGRAM SAR_TONE_PLAYER=$TONE_PLAYER SAR_BEFORE=$BEFORE SAR_SWITCHES=$SWITCHES \
  SAR_INTERVAL=$INTERVAL SAR_SECONDS_CPU=$SECONDS_CPU SAR_REPEATS=$REPEATS SAR_SKIP=$SKIP
exec /usr/bin/python3 "$REPO/bench/outputs_bench.py"
