#!/usr/bin/env python3
"""Where one conversion's CPU goes, stage by stage, from a perf profile.

    bench/cpu_account.py --build DIR CLIP --mode sphere|cylinder [--cpus LIST] [--work DIR]

Runs `perf record -F 999 -g` over `convert_file CLIP --mode MODE` (under
`taskset -c LIST` with --cpus) and sorts every sample into a stage: decode,
read (demux), scale to RGB24, unwrap, I420, encode, mux, waiting, start-up and
the metadata step. Samples count their period, so the figures are CPU seconds
and hardly move with the load of the machine.

- The libraries' own code decides first: libx264 is encode, libswscale scale,
  libavcodec decode (encode on a thread that runs x264), libpython the
  metadata step, the dynamic loader start-up, libtbb waiting (its workers spin
  between jobs), the unwrap's functions in convert_file unwrap (its bilinear
  sampler counts as the remap it stands for).
- OpenCV's imgproc ships without symbols: its functions (ranges from the
  unwinding tables) are told apart by a calibration, perf of fisheye_bench
  doing only cv::remap and only the I420 conversion.
- The kernel's part goes with the user code it interrupted, except futexes,
  yields and the scheduler (waiting) and writes (mux); page faults stay with
  the stage that touched the memory and are also counted on their own.
- The C library's and OpenCV core's parts go to the stage that dominates
  their thread, and so does the kernel's part on top of them.

Besides the stages it prints every thread: its CPU seconds, the span from its
first to its last sample, and the stage that dominates it.
"""

import argparse
import bisect
import collections
import os
import re
import subprocess
import sys
import tempfile

IMGPROC = "libopencv_imgproc.so"
STAGES = [
    "decode", "read (demux)", "scale to RGB24", "unwrap: remap", "unwrap: blend and black rows",
    "unwrap: table build", "I420", "encode", "mux", "waiting", "start-up", "metadata step", "other",
]
WAIT_KERNEL = re.compile(r"futex|sched_yield|schedule|do_nanosleep|ep_poll|do_sys_poll|do_select")
WAIT_USER = re.compile(r"sched_yield|futex|pthread_cond|__lll_lock|pthread_mutex|nanosleep|clock_nanosleep|poll")
PAGE_FAULT = re.compile(r"exc_page_fault")
WRITE_KERNEL = re.compile(r"ksys_write|vfs_write|__x64_sys_write")
READ_KERNEL = re.compile(r"ksys_read|vfs_read|__x64_sys_read|__x64_sys_pread")


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def function_starts(library):
    """Sorted (start, end) of every function the unwinding tables describe."""
    text = run(["readelf", "--debug-dump=frames", library], capture_output=True, text=True).stdout
    ranges = sorted({(int(a, 16), int(b, 16)) for a, b in re.findall(r"FDE cie=\w+ pc=(\w+)\.\.(\w+)", text)})
    return ranges


def function_of(ranges, starts, address):
    index = bisect.bisect_right(starts, address) - 1
    if index >= 0 and ranges[index][0] <= address < ranges[index][1]:
        return ranges[index][0]
    return None


def samples(data):
    """(tid, time, period, [(symbol, dso, ip)] leaf first) of every sample."""
    script = subprocess.Popen(["perf", "script", "-i", data, "-F", "tid,time,period,ip,sym,dso"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    header = re.compile(r"^\s*(\d+)\s+([\d.]+):\s+(\d+)")
    frame = re.compile(r"^\s+([0-9a-f]+)\s+(.*?)\s+\((.*)\)$")
    current = None
    for line in script.stdout:
        match = header.match(line)
        if match:
            if current:
                yield current
            current = (int(match.group(1)), float(match.group(2)), int(match.group(3)), [])
            continue
        match = frame.match(line)
        if match and current:
            current[3].append((match.group(2), os.path.basename(match.group(3)), int(match.group(1), 16)))
    if current:
        yield current
    script.wait()


def calibrate(build, work, library):
    """imgproc function start -> "remap" or "I420", from fisheye_bench runs doing only that."""
    ranges = function_starts(library)
    starts = [start for start, _ in ranges]
    votes = collections.defaultdict(collections.Counter)
    bench = os.path.join(build, "bin", "fisheye_bench")
    for label, pattern in (("remap", "BM_RemapFloor/float"), ("I420", "BM_ConvertToI420")):
        data = os.path.join(work, f"calibrate-{label}.data")
        run(["perf", "record", "-q", "-F", "1999", "-g", "-o", data, "--", bench, f"--benchmark_filter={pattern}",
             "--benchmark_min_time=0.5"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _, _, _, chain in samples(data):
            if chain and chain[0][1].startswith(IMGPROC):
                start = function_of(ranges, starts, chain[0][2])
                if start is not None:
                    votes[start][label] += 1
    return ranges, starts, {start: counter.most_common(1)[0][0] for start, counter in votes.items()}


class Classifier:
    def __init__(self, imgproc_ranges, imgproc_starts, imgproc_labels):
        self.ranges = imgproc_ranges
        self.starts = imgproc_starts
        self.labels = imgproc_labels

    def user_stage(self, symbol, dso, ip):
        """The stage a user-space frame belongs to by its own code, or None."""
        if dso.startswith("libx264"):
            return "encode"
        if dso.startswith("libswscale"):
            return "scale to RGB24"
        if dso.startswith("libavcodec"):
            return "decode"  # encode on an encoding thread, see below
        if dso.startswith("libavformat"):
            return "read (demux)"  # mux on the encoder thread, see below
        if dso.startswith("libpython"):
            return "metadata step"
        if dso.startswith("ld-linux"):
            return "start-up"
        if dso.startswith("libtbb"):
            return "waiting"
        if dso.startswith(IMGPROC):
            start = function_of(self.ranges, self.starts, ip)
            label = self.labels.get(start)
            if label == "remap":
                return "unwrap: remap"
            if label == "I420":
                return "I420"
            return None
        if dso.startswith("convert_file"):
            if re.search(r"BilinearSampler|sampleBilinear|sampleRow|samplePixel|loadPairs|blendVertically|eight[XY]", symbol):
                return "unwrap: remap"
            if re.search(r"BlendIntoBand|SampleIntoBand|blendSampledBand|blendRows", symbol):
                return "unwrap: blend and black rows"
            if re.search(r"fillForwardTables|prepareSampledColumns|resizeBlends|fisheyeLinear", symbol):
                return "unwrap: table build"
            return None
        if dso.startswith("libc.so") and WAIT_USER.search(symbol):
            return "waiting"
        return None

    def classify(self, chain):
        """(direct stage or None, in the kernel, a page fault, a kernel-decided stage or None)."""
        kernel = [frame for frame in chain if frame[1] == "[kernel.kallsyms]"]
        user = [frame for frame in chain if frame[1] != "[kernel.kallsyms]" and frame[1] != "[unknown]"]
        in_kernel = bool(kernel)
        symbols = " ".join(symbol for symbol, _, _ in kernel)
        fault = bool(PAGE_FAULT.search(symbols))
        kernel_stage = None
        if in_kernel and not fault:
            if WAIT_KERNEL.search(symbols):
                kernel_stage = "waiting"
            elif WRITE_KERNEL.search(symbols):
                kernel_stage = "mux"
            elif READ_KERNEL.search(symbols):
                kernel_stage = "read (demux)"
        stage = None
        if user:
            stage = self.user_stage(*user[0])
        return stage, in_kernel, fault, kernel_stage


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("clip")
    parser.add_argument("--mode", choices=["sphere", "cylinder"], required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--cpus", help="run under taskset -c CPUS")
    parser.add_argument("--work", help="keeps the perf data here")
    parser.add_argument("--no-metadata", action="store_true", help="convert without the metadata step")
    parser.add_argument("--convert-file", help="another convert_file than the build's (a variant beside it)")
    args = parser.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="cpu-account.")
    os.makedirs(work, exist_ok=True)
    library = next((os.path.join(d, f) for d in ("/usr/lib/x86_64-linux-gnu", "/usr/lib")
                    if os.path.isdir(d) for f in os.listdir(d) if f.startswith(IMGPROC + ".")
                    and f.count(".") >= 4), None)
    if library is None:
        sys.exit("cpu_account: libopencv_imgproc not found")
    ranges, starts, labels = calibrate(args.build, work, library)
    classifier = Classifier(ranges, starts, labels)

    clip = os.path.abspath(args.clip)
    base = clip[:-4] if clip.endswith(".mp4") else clip
    for suffix in ("_Sphere.mp4", "_Sphere_360.mp4", "_Cylinder.mp4", "_Cylinder_360.mp4"):
        if os.path.exists(base + suffix):
            os.remove(base + suffix)
    data = os.path.join(work, "conversion.data")
    command = [args.convert_file or os.path.join(args.build, "bin", "convert_file"), clip, "--mode", args.mode]
    if args.no_metadata:
        command.append("--no-metadata")
    if args.cpus:
        command = ["taskset", "-c", args.cpus] + command
    run(["perf", "record", "-q", "-F", "999", "-g", "-o", data, "--"] + command,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # First pass: each thread's samples; the stage that dominates a thread
    # takes its samples that decide nothing by themselves.
    threads = collections.defaultdict(list)
    for tid, time, period, chain in samples(data):
        threads[tid].append((time, period) + classifier.classify(chain))

    totals = collections.Counter()
    faults = collections.Counter()
    kernel = collections.Counter()
    rows = []
    for tid, entries in threads.items():
        direct = collections.Counter()
        for _, period, stage, _, _, kernel_stage in entries:
            if stage and stage != "waiting":
                direct[stage] += period
        role = direct.most_common(1)[0][0] if direct else "other"
        # x264's calling thread and the muxer's share the encoder thread.
        encoding = role == "encode"
        own = collections.Counter()
        for _, period, stage, in_kernel, fault, kernel_stage in entries:
            chosen = kernel_stage or stage or role
            if encoding and chosen == "decode":
                chosen = "encode"
            if encoding and chosen == "read (demux)":
                chosen = "mux"
            own[chosen] += period
            if fault:
                faults[chosen] += period
            if in_kernel:
                kernel[chosen] += period
        totals.update(own)
        times = [entry[0] for entry in entries]
        rows.append((tid, sum(own.values()), max(times) - min(times), role, own))

    total = sum(totals.values())
    if total == 0:
        sys.exit("cpu_account: no samples")
    print(f"{' '.join(command)}")
    print(f"{'stage':<30} {'CPU s':>7} {'share':>6} {'kernel s':>9} {'faults s':>9}")
    for stage in STAGES:
        if totals[stage]:
            print(f"{stage:<30} {totals[stage] / 1e9:7.2f} {100.0 * totals[stage] / total:5.1f}% "
                  f"{kernel[stage] / 1e9:9.2f} {faults[stage] / 1e9:9.2f}")
    print(f"{'all':<30} {total / 1e9:7.2f} 100.0% {sum(kernel.values()) / 1e9:9.2f} {sum(faults.values()) / 1e9:9.2f}")
    print()
    print(f"{'thread':>8} {'CPU s':>7} {'span s':>7} {'busy':>5}  dominant stage (and the others above 10%)")
    for tid, cpu, span, role, own in sorted(rows, key=lambda row: -row[1]):
        if cpu < 0.01 * total:
            continue
        others = ", ".join(f"{stage} {100.0 * seconds / cpu:.0f}%" for stage, seconds in own.most_common()
                           if stage != role and seconds > 0.1 * cpu)
        busy = 100.0 * cpu / 1e9 / span if span > 0 else 0.0
        print(f"{tid:>8} {cpu / 1e9:7.2f} {span:7.2f} {busy:4.0f}%  {role}{'; ' + others if others else ''}")
    print(f"(threads under 1% of the CPU left out; perf data in {work})")


if __name__ == "__main__":
    main()
