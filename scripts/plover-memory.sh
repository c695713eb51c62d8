#!/usr/bin/env bash
# Peak memory of plover per voxel on generated 768 x 576 videos of several lengths.
#
#   scripts/plover-memory.sh [frames ...]        (default: 200 400)
#
# For each length a video of two dynamic textures is generated with dtgen, plover learns its
# model from the first NFRM frames (default 60; the learning holds every patch of those
# frames) and segments the whole video; then it runs again with the stored model, which
# segments only. "Maximum resident set size" of /usr/bin/time -v is reported in bytes per
# voxel of the video, and between two lengths as the growth per added voxel: the part that
# scales with the video. Takes several minutes; not part of the tests.
#
# Environment: BUILD (default build) holds bin/plover and bin/dtgen; NFRM; ROWS, COLS;
# KEEP=1 keeps the generated data under the temporary folder it prints.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build}
nfrm=${NFRM:-60}
rows=${ROWS:-576}
cols=${COLS:-768}
lengths=("$@")
[ ${#lengths[@]} -gt 0 ] || lengths=(200 400)
for tool in plover dtgen; do
    [ -x "$build/bin/$tool" ] || { echo "missing $build/bin/$tool (cmake --build $build --target plover dtgen)" >&2; exit 1; }
done
plover=$(realpath "$build/bin/plover")
dtgen=$(realpath "$build/bin/dtgen")

tmp=$(mktemp -d)
if [ "${KEEP:-0}" = 1 ]; then echo "data kept in $tmp"; else trap 'rm -rf "$tmp"' EXIT; fi

# Peak resident set size in KiB of one plover run in folder $1.
peak_kib() {
    (cd "$1" && /usr/bin/time -v "$plover" params.cfg 2>"$tmp/time.txt" >"$tmp/plover.txt") ||
        { cat "$tmp/plover.txt" "$tmp/time.txt" >&2; exit 1; }
    awk -F': ' '/Maximum resident set size/ {print $2}' "$tmp/time.txt"
}

printf '%8s %12s %14s %14s %14s %14s\n' frames voxels "learn+segm MiB" "B/voxel" "segment MiB" "B/voxel"
prev_frames=0
for frames in "${lengths[@]}"; do
    root="$tmp/f$frames"
    mkdir -p "$root/run/here"
    "$dtgen" plover "$root/data" --frames "$frames" --rows "$rows" --cols "$cols" >/dev/null
    cat >"$root/run/here/params.cfg" <<EOF
vidpath = ../../data/vid
trainvidnum = 0
totalvids = 1
nfrm = $nfrm
savepath = ../../out/
savename = rslt
EOF
    voxels=$((frames * rows * cols))
    both=$(peak_kib "$root/run/here")     # learns the model, then segments
    segment=$(peak_kib "$root/run/here")  # the stored model: segments only
    awk -v f="$frames" -v v="$voxels" -v b="$both" -v s="$segment" \
        'BEGIN { printf "%8d %12d %14.1f %14.2f %14.1f %14.2f\n", f, v, b / 1024, b * 1024 / v, s / 1024, s * 1024 / v }'
    if [ "$prev_frames" -gt 0 ]; then
        awk -v p="$prev_frames" -v f="$frames" -v a=$(((frames - prev_frames) * rows * cols)) \
            -v s="$segment" -v q="$prev_segment" -v b="$both" -v c="$prev_both" \
            'BEGIN { printf "   from %d to %d frames: %.2f (learn+segm) and %.2f (segment) bytes per added voxel\n", p, f, (b - c) * 1024 / a, (s - q) * 1024 / a }'
    fi
    prev_frames=$frames
    prev_segment=$segment
    prev_both=$both
    rm -rf "$root"
done
