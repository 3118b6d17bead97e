"""Mutation testing of metadata_utils.inputmetadata on damaged MP4 files.

Each case is a small MP4 made by ffmpeg with one to three mutations of its
boxes (sizes, types, counts, bytes, cuts, copies). inputmetadata must either
return or raise MetadataError, within a time limit, and in both cases leave
the input as it was; a failure leaves no output and no temporary file, a
success leaves an output that inputmetadata itself reads again.

The run is bounded: METADATA_MUTATION_CASES cases (default 300) from
METADATA_MUTATION_SEED (default 1), or, with METADATA_MUTATION_SECONDS set,
as many cases as fit in that time from that seed. A failing case is reported
with the seed and index that rebuild it.
"""

import hashlib
import os
import random
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import metadata_utils

FFMPEG = os.environ.get("FFMPEG") or shutil.which("ffmpeg")
CLIP = ["-f", "lavfi", "-i", "testsrc2=size=64x32:rate=10:duration=1",
        "-f", "lavfi", "-i", "sine=duration=1",
        "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"]

CASES = int(os.environ.get("METADATA_MUTATION_CASES", "300"))
SECONDS = float(os.environ.get("METADATA_MUTATION_SECONDS", "0"))
SEED = int(os.environ.get("METADATA_MUTATION_SEED", "1"))
# Far above what a file of a few kB takes; reaching it means a hang.
CASE_TIMEOUT_SECONDS = 10

# Boxes whose payload is a list of boxes, and how many bytes come first.
CONTAINERS = {b"moov": 0, b"trak": 0, b"mdia": 0, b"minf": 0, b"stbl": 0, b"edts": 0,
              b"dinf": 0, b"udta": 0, b"stsd": 8, b"avc1": 78, b"mp4a": 28}
BOX_TYPES = [b"moov", b"trak", b"mdia", b"minf", b"stbl", b"stsd", b"avc1", b"avcC",
             b"hdlr", b"stco", b"co64", b"moof", b"mdat", b"free", b"uuid", b"sv3d", b"st3d"]
SIZES = [0, 1, 7, 8, 9, 15, 16, 0x7FFFFFFF, 0xFFFFFFFF]
WORDS = [0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]


class CaseTimeout(BaseException):
    """Raised by the alarm inside a case that runs too long."""


def boxes(data, start=0, end=None, depth=0):
    """(offset, size, type) of every box found by walking the containers."""
    end = len(data) if end is None else end
    found = []
    while start + 8 <= end:
        size, kind = struct.unpack(">I4s", data[start:start + 8])
        header = 8
        if size == 1 and start + 16 <= end:
            size = struct.unpack(">Q", data[start + 8:start + 16])[0]
            header = 16
        elif size == 0:
            size = end - start
        if size < header or start + size > end:
            break
        found.append((start, size, kind))
        if kind in CONTAINERS and depth < 8:
            found += boxes(data, start + header + CONTAINERS[kind], start + size, depth + 1)
        start += size
    return found


def set_box_size(rng, data, found):
    offset, size, _ = rng.choice(found)
    value = rng.choice(SIZES + [size - 1, size + 1, len(data) - offset, len(data)])
    data[offset:offset + 4] = struct.pack(">I", value & 0xFFFFFFFF)
    return "size of the box at %d set to %d" % (offset, value & 0xFFFFFFFF)


def set_box_type(rng, data, found):
    offset, _, kind = rng.choice(found)
    new = rng.choice(BOX_TYPES)
    data[offset + 4:offset + 8] = new
    return "box %r at %d renamed %r" % (kind, offset, new)


def set_word(rng, data, found):
    """A 32-bit field of a box: entry counts, versions, sample sizes."""
    offset, size, kind = rng.choice(found)
    if size < 12:
        return "nothing"
    position = offset + 8 + 4 * rng.randrange((size - 8) // 4)
    value = rng.choice(WORDS + [rng.randrange(1 << 32)])
    data[position:position + 4] = struct.pack(">I", value)
    return "word at %d in %r set to %d" % (position, kind, value)


def flip_bytes(rng, data, found):
    offset, size, kind = rng.choice(found)
    count = rng.randint(1, 8)
    for _ in range(count):
        data[offset + rng.randrange(size)] ^= 1 << rng.randrange(8)
    return "%d bits flipped in %r at %d" % (count, kind, offset)


def cut(rng, data, found):
    length = rng.randrange(len(data))
    del data[length:]
    return "cut to %d bytes" % length


def remove_range(rng, data, found):
    offset, size, kind = rng.choice(found)
    start = offset + rng.randrange(size)
    length = rng.randint(1, 16)
    del data[start:start + length]
    return "%d bytes removed at %d in %r" % (length, start, kind)


def insert_bytes(rng, data, found):
    offset, size, kind = rng.choice(found)
    start = offset + rng.randrange(size)
    extra = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
    data[start:start] = extra
    return "%d bytes inserted at %d in %r" % (len(extra), start, kind)


def duplicate_box(rng, data, found):
    offset, size, kind = rng.choice(found)
    if size > 1 << 16:
        return "nothing"
    data[offset:offset] = data[offset:offset + size]
    return "box %r at %d doubled" % (kind, offset)


MUTATORS = [set_box_size, set_box_type, set_word, flip_bytes, cut, remove_range,
            insert_bytes, duplicate_box]


def mutate(original, seed, index):
    """The mutated file and what was done to it, rebuilt from (seed, index)."""
    rng = random.Random("%d:%d" % (seed, index))
    data = bytearray(original)
    steps = []
    for _ in range(rng.randint(1, 3)):
        found = boxes(data)
        if not found:
            break
        steps.append(rng.choice(MUTATORS)(rng, data, found))
    return bytes(data), steps


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class InputMetadataMutationTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # A missing ffmpeg must fail the run, not skip the cases.
        if not FFMPEG:
            raise RuntimeError("ffmpeg is needed (set FFMPEG)")
        cls.work_dir = tempfile.mkdtemp(prefix="metadata_mutation.")
        cls.originals = []
        for name, extra in (("last.mp4", []), ("first.mp4", ["-movflags", "+faststart"])):
            path = os.path.join(cls.work_dir, name)
            subprocess.run([FFMPEG, "-v", "error", "-y", *CLIP, *extra, path], check=True)
            with open(path, "rb") as f:
                cls.originals.append(f.read())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work_dir, ignore_errors=True)

    def run_case(self, data, folder):
        """None when the case behaved, else what went wrong."""
        source = os.path.join(folder, "in.mp4")
        output = os.path.join(folder, "in_Sphere_360.mp4")
        with open(source, "wb") as f:
            f.write(data)
        before = digest(source)
        signal.setitimer(signal.ITIMER_REAL, CASE_TIMEOUT_SECONDS)
        try:
            metadata_utils.inputmetadata(source, output)
            error = None
        except CaseTimeout:
            return "no result within %d s" % CASE_TIMEOUT_SECONDS
        except metadata_utils.MetadataError as raised:
            error = raised
        except Exception as raised:  # anything but the module's own error is a fault
            return "raised %s: %s" % (type(raised).__name__, raised)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        if digest(source) != before:
            return "the input changed"
        left = sorted(os.listdir(folder))
        if error is not None:
            if left != ["in.mp4"]:
                return "raised %r and left %s" % (str(error), left)
            return None
        if left != ["in.mp4", "in_Sphere_360.mp4"]:
            return "returned and left %s" % left
        try:
            metadata_utils.inputmetadata(output, os.path.join(folder, "again.mp4"))
        except metadata_utils.MetadataError as raised:
            return "its own output does not read again: %s" % raised
        return None

    def test_mutated_files_raise_or_succeed_and_leave_nothing_partial(self):
        def on_alarm(signum, frame):
            raise CaseTimeout()

        previous = signal.signal(signal.SIGALRM, on_alarm)
        self.addCleanup(signal.signal, signal.SIGALRM, previous)
        deadline = time.monotonic() + SECONDS
        failures = []
        outcomes = {"raised": 0, "returned": 0}
        index = 0
        while (index < CASES) if SECONDS <= 0 else (time.monotonic() < deadline):
            original = self.originals[index % len(self.originals)]
            data, steps = mutate(original, SEED, index)
            with tempfile.TemporaryDirectory(dir=self.work_dir) as folder:
                problem = self.run_case(data, folder)
                outcomes["returned" if os.path.exists(os.path.join(folder, "in_Sphere_360.mp4"))
                         else "raised"] += 1
            if problem:
                failures.append("seed %d case %d (%s): %s" % (SEED, index, "; ".join(steps), problem))
            index += 1
        print("\n%d mutated files from seed %d: %d raised MetadataError, %d returned"
              % (index, SEED, outcomes["raised"], outcomes["returned"]))
        self.assertEqual(failures, [], "%d of %d cases misbehaved" % (len(failures), index))


if __name__ == "__main__":
    unittest.main()
