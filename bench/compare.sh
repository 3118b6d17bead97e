#!/bin/bash
# Conversion speed side by side: our convert_file against what a user would run
# instead (ffmpeg's v360 filter: the peer), against a transcode with no
# unwrap at all (the floor) and against x264 alone on our own panoramas (the
# limit), on synthetic fisheye clips made here.
#
#   bench/compare.sh [--build DIR] [--runs N] [--work DIR] [--only 1080|4k] [--before DIR] [--cpus LIST]
#   bench/compare.sh --reference-build DIR [--build DIR] [--work DIR] [--only 1080|4k]
#
# The first form runs ours, the peer, the floor and the limit in turn, N rounds
# (A B A B), and prints each one's median wall time, the ratios, the median CPU
# time (user + system) and the peak RSS. The peer and the floor encode with the
# settings our encoder gets, read back from the x264 settings string our output
# carries, and the script checks that their strings match ours. The limit is
# ffmpeg encoding, from raw frames, the very pictures our conversion hands to
# its encoder (written once by the build's dump_panorama) with our settings and
# our thread count: what is left of ours above it is decoding, scaling,
# unwrapping and waiting. Its decoded frames must equal ours, which checks the
# dump. --before adds the convert_file of another build (say the one before a
# change) to every round. --cpus runs every command under `taskset -c LIST`.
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
cpus=""
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --reference-build) reference=$2; shift 2 ;;
        --before) before=$2; shift 2 ;;
        --cpus) cpus=$2; shift 2 ;;
        *) echo "usage: $0 [--build DIR] [--runs N] [--work DIR] [--only 1080|4k] [--before DIR] [--cpus LIST]" >&2
           echo "       $0 --reference-build DIR [--build DIR] [--work DIR] [--only 1080|4k]" >&2
           exit 2 ;;
    esac
done

convert="$build/bin/convert_file"
dump="$build/bin/dump_panorama"
[ -x "$convert" ] || { echo "no $convert: build the convert_file target first" >&2; exit 2; }
[ -n "$reference" ] || [ -x "$dump" ] || { echo "no $dump: build the dump_panorama target first" >&2; exit 2; }
if [ -n "$reference" ]; then
    reference_convert="$reference/bin/convert_file"
    [ -x "$reference_convert" ] || { echo "no $reference_convert" >&2; exit 2; }
fi
pin=()
if [ -n "$cpus" ]; then
    pin=(taskset -c "$cpus")
fi
for tool in ffmpeg ffprobe /usr/bin/time ${cpus:+taskset}; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 2; }
done
if [ -z "$work" ]; then
    work=$(mktemp -d /tmp/fisheye-compare.XXXXXX)
fi
mkdir -p "$work"
echo "work directory: $work; $(nproc) CPUs${cpus:+, commands on CPUs $cpus}; convert_file: $convert"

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

# Wall seconds, peak RSS (KiB) and CPU seconds (user + system) of one command,
# appended to FILE as "seconds kib cpu".
timed() {
    local file=$1; shift
    local stats
    stats=$(mktemp)
    "${pin[@]}" /usr/bin/time -f "%e %M %U %S" -o "$stats" "$@" >/dev/null 2>&1 ||
        { echo "failed: $*" >&2; cat "$stats" >&2; exit 1; }
    awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$stats" >>"$file"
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
    "${pin[@]}" "$binary" "$clip" --mode "$mode"
}

# The x264 settings string of an MP4's video.
x264_full_settings() {
    strings -n 40 "$1" | grep -m1 -o 'options: .*'
}

# The same without the thread counts.
x264_settings() {
    x264_full_settings "$1" | sed -E 's/ (threads|lookahead_threads)=[0-9]+//g'
}

setting() {  # value of key $2 in settings string $1
    echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"
}

framemd5() {
    ffmpeg -v error -i "$1" -map 0:v:0 -f framemd5 - | grep -v '^#'
}

# The pictures' hashes alone: the raw input's timestamps are in another time base.
picture_hashes() {
    framemd5 "$1" | awk -F', *' '{ print $6 }'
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

# The goals: on all CPUs ours <= 0.85 x peer, <= 1.10 x floor and <= 1.15 x
# limit; held to a few CPUs (--cpus, for small machines) ours <= 0.90 x peer.
peer_goal=$([ -n "$cpus" ] && echo 0.90 || echo 0.85)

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
        ours_full_settings=$(x264_full_settings "$output")
        picture_hashes "$output" >"$work/ours.hashes"
        keyint=$(setting "$ours_settings" keyint)
        bframes=$(setting "$ours_settings" bframes)
        threads=$(setting "$ours_full_settings" threads)
        video=(-c:v libx264 -qmin 10 -qmax 30 -qcomp 0 -qdiff 4 -me_range 32 -b:v "$bitrate"
               -g "$keyint" -bf "$bframes" -colorspace smpte170m -color_range tv)
        encode=("${video[@]}" -c:a copy)
        crop="crop=$side:$side:$(((width - side) / 2)):$(((height - side) / 2))"
        peer=(ffmpeg -v error -y -i "$clip" -map 0:v:0 -map 0:a -vf
              "$crop,v360=input=fisheye:output=equirect:ih_fov=180:iv_fov=180:w=$out_w:h=$out_h"
              "${encode[@]}" "$work/peer.mp4")
        floor=(ffmpeg -v error -y -i "$clip" -map 0:v:0 -map 0:a -vf "scale=$out_w:$out_h"
               "${encode[@]}" "$work/floor.mp4")

        # Our panoramas, raw, once; the limit encodes them at our frame rate and thread count.
        raw="$work/panorama.yuv"
        read -r dump_size _ dump_rate < <("$dump" "$clip" --mode "$mode" "$raw") ||
            { echo "dump_panorama $clip --mode $mode failed" >&2; exit 1; }
        [ "$dump_size" = "${out_w}x${out_h}" ] ||
            { echo "dump_panorama gave ${dump_size} pictures, our panorama is ${out_w}x${out_h}" >&2; exit 1; }
        limit=(ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -video_size "$dump_size" -framerate "$dump_rate"
               -i "$raw" "${video[@]}" -threads "$threads" "$work/limit.mp4")

        tag="$(basename "$clip" .mp4) $mode ${out_w}x${out_h}"
        rm -f "$work"/{ours,peer,floor,limit,before}.times
        for ((round = 1; round <= runs; ++round)); do
            rm -f "$output"
            timed "$work/ours.times" "$convert" "$clip" --mode "$mode"
            if [ -n "$before" ]; then
                rm -f "$output"
                timed "$work/before.times" "$before/bin/convert_file" "$clip" --mode "$mode"
            fi
            timed "$work/peer.times" "${peer[@]}"
            timed "$work/floor.times" "${floor[@]}"
            timed "$work/limit.times" "${limit[@]}"
        done
        for other in peer floor; do
            if [ "$(x264_settings "$work/$other.mp4")" != "$ours_settings" ]; then
                echo "warning: $tag: the $other's x264 settings differ from ours:" >&2
                diff <(echo "$ours_settings" | tr ' ' '\n') <(x264_settings "$work/$other.mp4" | tr ' ' '\n') >&2 || true
            fi
        done
        # Same pictures, settings and thread count: x264 must give the same frames.
        if [ "$(x264_full_settings "$work/limit.mp4")" != "$ours_full_settings" ]; then
            echo "warning: $tag: the limit's x264 settings differ from ours:" >&2
            diff <(echo "$ours_full_settings" | tr ' ' '\n') <(x264_full_settings "$work/limit.mp4" | tr ' ' '\n') >&2 || true
        elif ! cmp -s "$work/ours.hashes" <(picture_hashes "$work/limit.mp4"); then
            echo "warning: $tag: the limit's decoded frames differ from ours: the dump is not what our encoder gets" >&2
        fi
        rm -f "$raw"
        for name in ours peer floor limit; do
            for column in 1 2 3; do
                declare "${name}_$column=$(median "$work/$name.times" "$column")"
            done
        done
        line=$(awk -v t="$tag" -v o="$ours_1" -v p="$peer_1" -v f="$floor_1" -v l="$limit_1" -v g="$peer_goal" \
                   -v oc="$ours_3" -v pc="$peer_3" -v fc="$floor_3" -v lc="$limit_3" \
                   -v om="$ours_2" -v pm="$peer_2" -v fm="$floor_2" -v lm="$limit_2" 'BEGIN {
            printf "%-32s ours %6.2f s  peer %6.2f s  floor %6.2f s  limit %6.2f s", t, o, p, f, l
            printf " | ours/peer %.2f (<= %.2f %s)  ours/floor %.2f (<= 1.10 %s)  ours/limit %.2f (<= 1.15 %s)",
                   o / p, g, (o <= g * p) ? "ok" : "MISSED", o / f, (o <= 1.10 * f) ? "ok" : "MISSED",
                   o / l, (o <= 1.15 * l) ? "ok" : "MISSED"
            printf " | CPU s ours %.2f peer %.2f floor %.2f limit %.2f (ours/peer %.2f)", oc, pc, fc, lc, oc / pc
            printf " | RSS MiB ours %d peer %d floor %d limit %d (ours/peer %.2f)",
                   om / 1024, pm / 1024, fm / 1024, lm / 1024, om / pm }')
        if [ -n "$before" ]; then
            line="$line | before $(median "$work/before.times" 1) s, $(median "$work/before.times" 3) CPU s, $(awk -v k="$(median "$work/before.times" 2)" 'BEGIN { printf "%d", k / 1024 }') MiB"
        fi
        echo "$line"
        summary+=("$line")
    done
done

echo
echo "medians of $runs rounds (ours, peer, floor, limit in turn), wall time, CPU time and peak RSS by /usr/bin/time${cpus:+, on CPUs $cpus}:"
printf '%s\n' "${summary[@]}"
