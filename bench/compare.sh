#!/bin/bash
# Conversion speed side by side: our convert_file against what a user would run
# instead (ffmpeg's v360 filter: the peer) and against a transcode with no
# unwrap at all (the floor), on synthetic fisheye clips made here.
#
#   bench/compare.sh [--build DIR] [--runs N] [--work DIR] [--only 1080|4k] [--before DIR]
#   bench/compare.sh --reference-build DIR [--build DIR] [--work DIR]
#
# The first form runs ours, the peer and the floor in turn, N rounds (A B A B),
# and prints each one's median wall time, the ratios and the peak RSS. The peer
# and the floor encode with the settings our encoder gets, read back from the
# x264 settings string our output carries, and the script checks that their
# strings match ours. --before adds the convert_file of another build (say the
# one before a change) to every round.
#
# The second form checks pixels instead of time: the decoded video frames
# (ffmpeg -f framemd5) of our output must equal those of the convert_file of
# another build (say one of the straightforward serial pipeline), and those of
# a second run of ours (x264 is deterministic for one thread count); both with
# glibc's MALLOC_PERTURB_ set, see below.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build"
runs=3
work=""
only=""
reference=""
before=""
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --reference-build) reference=$2; shift 2 ;;
        --before) before=$2; shift 2 ;;
        *) echo "usage: $0 [--build DIR] [--runs N] [--work DIR] [--only 1080|4k] [--reference-build DIR]" >&2
           exit 2 ;;
    esac
done

convert="$build/bin/convert_file"
[ -x "$convert" ] || { echo "no $convert: build the convert_file target first" >&2; exit 2; }
if [ -n "$reference" ]; then
    reference_convert="$reference/bin/convert_file"
    [ -x "$reference_convert" ] || { echo "no $reference_convert" >&2; exit 2; }
fi
for tool in ffmpeg ffprobe /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done
if [ -z "$work" ]; then
    work=$(mktemp -d /tmp/fisheye-compare.XXXXXX)
fi
mkdir -p "$work"
echo "work directory: $work; $(nproc) CPUs; convert_file: $convert"

# A clip of WIDTH x HEIGHT with a centred fisheye circle as wide as it is high,
# H.264 with AAC. Made with a fixed thread count, so the same on every machine.
make_clip() {
    local name=$1 width=$2 height=$3 seconds=$4
    local clip="$work/$name.mp4"
    if [ ! -s "$clip" ]; then
        echo "making $name.mp4 (${width}x${height}, 30 fps, ${seconds} s)" >&2
        ffmpeg -v error -y -f lavfi -i "testsrc2=size=$((2 * height))x${height}:rate=30:duration=$seconds" \
            -f lavfi -i "sine=duration=$seconds" \
            -vf "v360=input=equirect:output=fisheye:h_fov=180:v_fov=180:w=$height:h=$height,pad=$width:$height:$(((width - height) / 2)):0" \
            -c:v libx264 -threads 4 -pix_fmt yuv420p -c:a aac -shortest "$clip"
    fi
    echo "$clip"
}

# Wall seconds and peak RSS (KiB) of one command, appended to FILE as "seconds kib".
timed() {
    local file=$1; shift
    local stats
    stats=$(mktemp)
    /usr/bin/time -f "%e %M" -o "$stats" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; cat "$stats" >&2; exit 1; }
    cat "$stats" >>"$file"
    rm -f "$stats"
}

median() {  # of column $2 of file $1
    sort -n -k"$2","$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Our final output for CLIP and MODE (the one with spherical metadata).
ours_output() {
    local clip=$1 mode=$2
    local capital
    capital=$([ "$mode" = sphere ] && echo Sphere || echo Cylinder)
    echo "${clip%.mp4}_${capital}_360.mp4"
}

# The whole conversion, metadata step included, as the user gets it.
run_ours() {
    local binary=$1 clip=$2 mode=$3
    rm -f "${clip%.mp4}"_Sphere*.mp4 "${clip%.mp4}"_Cylinder*.mp4
    "$binary" "$clip" --mode "$mode"
}

# The x264 settings string of an MP4's video, without the thread counts.
x264_settings() {
    strings -n 40 "$1" | grep -m1 -o 'options: .*' | sed -E 's/ (threads|lookahead_threads)=[0-9]+//g'
}

setting() {  # value of key $2 in settings string $1
    echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"
}

framemd5() {
    ffmpeg -v error -i "$1" -map 0:v:0 -f framemd5 - | grep -v '^#'
}

clips=()
[ "$only" != 4k ] && clips+=("$(make_clip fish1080 1920 1080 10)")
[ "$only" != 1080 ] && clips+=("$(make_clip fish2160 3840 2160 5)")

if [ -n "$reference" ]; then
    # The serial pipeline's 4K sphere output was seen to depend on what the heap
    # held before (it changes with glibc's MALLOC_PERTURB_, ours does not):
    # both run with the same fill, so the comparison is of the pipelines alone.
    export MALLOC_PERTURB_=${MALLOC_PERTURB_:-85}
    status=0
    for clip in "${clips[@]}"; do
        for mode in sphere cylinder; do
            run_ours "$reference_convert" "$clip" "$mode" >"$work/reference.log" 2>&1 ||
                { echo "the reference conversion of $clip failed; see $work/reference.log" >&2; exit 1; }
            framemd5 "$(ours_output "$clip" "$mode")" >"$work/reference.md5"
            for attempt in 1 2; do
                run_ours "$convert" "$clip" "$mode" >"$work/ours.log" 2>&1 ||
                    { echo "our conversion of $clip failed; see $work/ours.log" >&2; exit 1; }
                framemd5 "$(ours_output "$clip" "$mode")" >"$work/ours.md5"
                frames=$(wc -l <"$work/ours.md5")
                if cmp -s "$work/reference.md5" "$work/ours.md5"; then
                    echo "$(basename "$clip") $mode run $attempt: $frames frames, identical to the reference"
                else
                    echo "$(basename "$clip") $mode run $attempt: DIFFERS from the reference" \
                         "($(diff "$work/reference.md5" "$work/ours.md5" | grep -c '^>') of $frames frames)"
                    status=1
                fi
            done
        done
    done
    exit $status
fi

summary=()
for clip in "${clips[@]}"; do
    read -r width height bitrate < <(ffprobe -v error -select_streams v:0 \
        -show_entries stream=width,height,bit_rate -of csv=p=0 "$clip" | tr ',' ' ')
    side=$((width < height ? width : height))
    for mode in sphere cylinder; do
        # Our panorama: the shorter side wide, half as high (sphere) or three quarters (cylinder).
        out_w=$side
        out_h=$([ "$mode" = sphere ] && echo $((side / 2)) || echo $((3 * (side / 4))))
        output=$(ours_output "$clip" "$mode")

        # One conversion first, to learn the settings our encoder was given.
        run_ours "$convert" "$clip" "$mode" >"$work/ours.log" 2>&1 ||
            { echo "our conversion of $clip failed; see $work/ours.log" >&2; exit 1; }
        ours_settings=$(x264_settings "$output")
        keyint=$(setting "$ours_settings" keyint)
        bframes=$(setting "$ours_settings" bframes)
        encode=(-c:v libx264 -qmin 10 -qmax 30 -qcomp 0 -qdiff 4 -me_range 32 -b:v "$bitrate"
                -g "$keyint" -bf "$bframes" -colorspace smpte170m -color_range tv
                -c:a copy)
        crop="crop=$side:$side:$(((width - side) / 2)):$(((height - side) / 2))"
        peer=(ffmpeg -v error -y -i "$clip" -map 0:v:0 -map 0:a -vf
              "$crop,v360=input=fisheye:output=equirect:ih_fov=180:iv_fov=180:w=$out_w:h=$out_h"
              "${encode[@]}" "$work/peer.mp4")
        floor=(ffmpeg -v error -y -i "$clip" -map 0:v:0 -map 0:a -vf "scale=$out_w:$out_h"
               "${encode[@]}" "$work/floor.mp4")

        tag="$(basename "$clip" .mp4) $mode ${out_w}x${out_h}"
        rm -f "$work"/{ours,peer,floor,before}.times
        for ((round = 1; round <= runs; ++round)); do
            rm -f "$output"
            timed "$work/ours.times" "$convert" "$clip" --mode "$mode"
            if [ -n "$before" ]; then
                rm -f "$output"
                timed "$work/before.times" "$before/bin/convert_file" "$clip" --mode "$mode"
            fi
            timed "$work/peer.times" "${peer[@]}"
            timed "$work/floor.times" "${floor[@]}"
        done
        for other in peer floor; do
            if [ "$(x264_settings "$work/$other.mp4")" != "$ours_settings" ]; then
                echo "warning: $tag: the $other's x264 settings differ from ours:" >&2
                diff <(echo "$ours_settings" | tr ' ' '\n') <(x264_settings "$work/$other.mp4" | tr ' ' '\n') >&2 || true
            fi
        done
        ours_s=$(median "$work/ours.times" 1)
        peer_s=$(median "$work/peer.times" 1)
        floor_s=$(median "$work/floor.times" 1)
        ours_kib=$(median "$work/ours.times" 2)
        peer_kib=$(median "$work/peer.times" 2)
        floor_kib=$(median "$work/floor.times" 2)
        line=$(awk -v t="$tag" -v o="$ours_s" -v p="$peer_s" -v f="$floor_s" \
                   -v om="$ours_kib" -v pm="$peer_kib" -v fm="$floor_kib" 'BEGIN {
            printf "%-32s ours %6.2f s  peer %6.2f s  floor %6.2f s | ours/peer %.2f (<= 0.85 %s)  ours/floor %.2f (<= 1.10 %s) | RSS MiB ours %d peer %d floor %d (ours/peer %.2f)",
                   t, o, p, f, o / p, (o <= 0.85 * p) ? "ok" : "MISSED", o / f, (o <= 1.10 * f) ? "ok" : "MISSED",
                   om / 1024, pm / 1024, fm / 1024, om / pm }')
        if [ -n "$before" ]; then
            line="$line | before $(median "$work/before.times" 1) s, $(awk -v k="$(median "$work/before.times" 2)" 'BEGIN { printf "%d", k / 1024 }') MiB"
        fi
        echo "$line"
        summary+=("$line")
    done
done

echo
echo "medians of $runs rounds (ours, peer, floor in turn), wall time and peak RSS by /usr/bin/time:"
printf '%s\n' "${summary[@]}"
