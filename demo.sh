#!/usr/bin/env bash
# The main job: installs what is missing, builds, generates plover's default input video
# (two dynamic textures side by side, with its ground truth), segments it with plover on its
# default parameters and reports how well the labels match the ground truth; then reduces a
# generated 16-component mixture to 4 components with wren.
set -euo pipefail
cd "$(dirname "$0")"
source ./scripts/deps.sh
install_missing_packages

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target plover wren dtgen

# plover runs in build/bin and reads ../../testdata/vidsegm/ocean-fire-noborder/... by default.
data=testdata/vidsegm/ocean-fire-noborder
build/bin/dtgen plover "$data" --name ocean-fire-noborder.y --frames 100 --rows 240 --cols 320
# Learn anew from the video just generated instead of reusing an older model.
rm -f "$data/rslt/train.dtm"
(cd build/bin && ./plover)

echo
echo "Model:        $data/rslt/train.dtm"
echo "Label images: $data/rslt/0_segm/ (one PNG per frame; labels as grey 127 and 255)"
build/bin/dtgen match "$data/ocean-fire-noborder.y_gt" "$data/rslt/0_segm"

# wren reads ../../testdata/HEM/47fa110.dtm: a 16-component mixture learned from a generated video.
echo
build/bin/dtgen wren testdata
(cd build/bin && ./wren)
