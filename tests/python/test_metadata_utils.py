"""metadata_utils against tiny MP4 files that ffmpeg makes at test time."""

import errno
import hashlib
import io
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from unittest import mock

import metadata_utils

FFMPEG = os.environ.get("FFMPEG") or shutil.which("ffmpeg")
FFPROBE = os.environ.get("FFPROBE") or shutil.which("ffprobe")

SPHERICAL_UUID = bytes.fromhex("ffcc8263f8554a938814587a02521fdd")
GSPHERICAL = "{http://ns.google.com/videos/1.0/spherical/}"
CLIP = ["-f", "lavfi", "-i", "testsrc2=size=64x32:rate=10:duration=1",
        "-f", "lavfi", "-i", "sine=duration=1",
        "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"]

work_dir = None
fixtures = {}


def run(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError("%s failed: %s" % (" ".join(command), result.stderr))
    return result


def ffmpeg(*arguments):
    run([FFMPEG, "-v", "error", "-y", *arguments])


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def child_boxes(data, start, end):
    """(type, offset, size) of the plain 32-bit-size boxes in data[start:end]."""
    boxes = []
    while start < end:
        size, kind = struct.unpack(">I4s", data[start:start + 8])
        if size < 8:
            raise AssertionError("bad box size %d at %d" % (size, start))
        boxes.append((kind, start, size))
        start += size
    if start != end:
        raise AssertionError("boxes overrun their parent by %d bytes" % (start - end))
    return boxes


def child(data, parent, kind):
    _, start, size = parent
    matches = [b for b in child_boxes(data, start + 8, start + size) if b[0] == kind]
    if len(matches) != 1:
        raise AssertionError("expected one %r, found %d" % (kind, len(matches)))
    return matches[0]


def traks(data):
    moov = [b for b in child_boxes(data, 0, len(data)) if b[0] == b"moov"][0]
    return [b for b in child_boxes(data, moov[1] + 8, moov[1] + moov[2]) if b[0] == b"trak"]


def video_traks(data):
    return [t for t in traks(data) if b"vide" in data[t[1]:t[1] + t[2]]]


def video_trak(data):
    return video_traks(data)[0]


def sample_entry_children(data, trak):
    """The child boxes of a track's one sample entry, after its 78 bytes of
    fields."""
    stbl = child(data, child(data, child(data, trak, b"mdia"), b"minf"), b"stbl")
    stsd = child(data, stbl, b"stsd")
    (_, entry_start, entry_size), = child_boxes(data, stsd[1] + 16, stsd[1] + stsd[2])
    return child_boxes(data, entry_start + 86, entry_start + entry_size)


def marked_parts(data, trak):
    """Which of st3d, sv3d and the V1 uuid box a track carries."""
    kinds = [kind for kind, _, _ in sample_entry_children(data, trak)]
    parts = [kind for kind in (b"st3d", b"sv3d") if kind in kinds]
    if any(kind == b"uuid" and data[start + 8:start + 24] == SPHERICAL_UUID
           for kind, start, _ in child_boxes(data, trak[1] + 8, trak[1] + trak[2])):
        parts.append(b"uuid")
    return parts


def packets(path):
    """Every packet's stream, timing, flags and data hash, read through the
    chunk offsets: equal lists mean the offsets still find the same samples."""
    return run([FFPROBE, "-v", "error", "-show_entries",
                "packet=stream_index,pts,dts,duration,size,flags",
                "-show_data_hash", "MD5", "-of", "csv", path]).stdout


def decoded_video(path):
    return run([FFMPEG, "-v", "error", "-i", path, "-map", "0:v",
                "-f", "framemd5", "-"]).stdout


def setUpModule():
    global work_dir
    # Missing tools must fail the run: a skip would pass it untested.
    if not FFMPEG or not FFPROBE:
        raise RuntimeError("ffmpeg and ffprobe are needed (set FFMPEG and FFPROBE)")
    work_dir = tempfile.mkdtemp(prefix="metadata_utils_test.")
    fixtures["moov last"] = os.path.join(work_dir, "last.mp4")
    fixtures["moov first"] = os.path.join(work_dir, "first.mp4")
    fixtures["audio only"] = os.path.join(work_dir, "audio.mp4")
    fixtures["fragmented"] = os.path.join(work_dir, "fragmented.mp4")
    fixtures["two video tracks"] = os.path.join(work_dir, "two_video.mp4")
    ffmpeg(*CLIP, fixtures["moov last"])
    ffmpeg(*CLIP, "-movflags", "+faststart", fixtures["moov first"])
    ffmpeg("-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", fixtures["audio only"])
    ffmpeg(*CLIP, "-movflags", "frag_keyframe+empty_moov", fixtures["fragmented"])
    # The audio track comes first and is enabled too, so "the first enabled
    # track" is not the answer; the second video stream is the default one.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x32:rate=10:duration=1",
           "-f", "lavfi", "-i", "testsrc=size=48x32:rate=10:duration=1",
           "-f", "lavfi", "-i", "sine=duration=1",
           "-map", "2:a", "-map", "0:v", "-map", "1:v", "-c:v", "libx264", "-pix_fmt", "yuv420p",
           "-c:a", "aac", "-shortest", "-disposition:v:0", "0", "-disposition:v:1", "default",
           fixtures["two video tracks"])
    # ffmpeg's own V2 boxes (another source name, so another size) stand for
    # an input that was marked before, by another writer.
    marked = os.path.join(work_dir, "marked_Sphere_360.mp4")
    metadata_utils.inputmetadata(fixtures["moov last"], marked)
    fixtures["ffmpeg-marked, moov first"] = os.path.join(work_dir, "lavf.mp4")
    ffmpeg("-i", marked, "-c", "copy", "-strict", "unofficial", "-movflags", "+faststart",
           fixtures["ffmpeg-marked, moov first"])
    remuxed = read_bytes(fixtures["ffmpeg-marked, moov first"])
    if b"sv3d" not in remuxed or SPHERICAL_UUID in remuxed:
        raise AssertionError("ffmpeg did not write its own V2 boxes alone")


def tearDownModule():
    if work_dir:
        shutil.rmtree(work_dir)


class MarkedOutputTest(unittest.TestCase):
    """Each valid input, marked once under both output names."""

    INPUTS = ("moov last", "moov first", "ffmpeg-marked, moov first")

    @classmethod
    def setUpClass(cls):
        cls.cases = {}
        for number, label in enumerate(cls.INPUTS):
            source = fixtures[label]
            before = digest(source)
            sphere = os.path.join(work_dir, "clip%d_Sphere_360.mp4" % number)
            cylinder = os.path.join(work_dir, "clip%d_Cylinder_360.mp4" % number)
            results = [metadata_utils.inputmetadata(source, sphere),
                       metadata_utils.inputmetadata(source, cylinder)]
            cls.cases[label] = dict(source=source, before=before, sphere=sphere,
                                    cylinder=cylinder, results=results)

    def test_returns_none_and_leaves_the_input_alone(self):
        for label, case in self.cases.items():
            with self.subTest(input=label):
                self.assertEqual(case["results"], [None, None])
                self.assertEqual(digest(case["source"]), case["before"])

    def test_ffprobe_reports_a_full_equirectangular_mono_video(self):
        # The cylinder output is byte-identical (tested below), so probing
        # the sphere output covers both.
        for label, case in self.cases.items():
            with self.subTest(input=label):
                probe = run([FFPROBE, "-v", "error", "-show_streams", "-of", "json", case["sphere"]])
                self.assertEqual(probe.stderr, "")
                streams = json.loads(probe.stdout)["streams"]
                video = [s for s in streams if s["codec_type"] == "video"][0]
                side_data = {d["side_data_type"]: d for d in video.get("side_data_list", [])}
                mapping = side_data.get("Spherical Mapping")
                self.assertIsNotNone(mapping, video)
                self.assertEqual(mapping["projection"], "equirectangular")
                self.assertEqual((mapping["yaw"], mapping["pitch"], mapping["roll"]), (0, 0, 0))
                self.assertEqual(side_data["Stereo 3D"]["type"], "2D")
                audio = [s for s in streams if s["codec_type"] == "audio"][0]
                self.assertNotIn("side_data_list", audio)

    def test_samples_and_pictures_are_unchanged(self):
        for label, case in self.cases.items():
            with self.subTest(input=label):
                self.assertEqual(packets(case["sphere"]), packets(case["source"]))
                self.assertEqual(decoded_video(case["sphere"]), decoded_video(case["source"]))

    def test_sphere_and_cylinder_declare_the_same(self):
        for label, case in self.cases.items():
            with self.subTest(input=label):
                self.assertEqual(read_bytes(case["sphere"]), read_bytes(case["cylinder"]))

    def test_v2_boxes_follow_btrt(self):
        # FFmpeg 5.1 writes avcC, pasp, btrt; the marked input had ffmpeg's
        # own st3d and sv3d between avcC and pasp, which are replaced.
        for label, case in self.cases.items():
            with self.subTest(input=label):
                data = read_bytes(case["sphere"])
                kinds = [kind for kind, _, _ in sample_entry_children(data, video_trak(data))]
                self.assertEqual(kinds, [b"avcC", b"pasp", b"btrt", b"st3d", b"sv3d"])
                self.assertEqual(data.count(SPHERICAL_UUID), 1)

    def test_v2_boxes_are_the_rfc_boxes_byte_for_byte(self):
        for label, case in self.cases.items():
            with self.subTest(input=label):
                data = read_bytes(case["sphere"])
                entry = {kind: data[start:start + size] for kind, start, size
                         in sample_entry_children(data, video_trak(data))}
                # FullBox version 0, flags 0, stereo_mode 0 (monoscopic).
                self.assertEqual(entry[b"st3d"], b"\0\0\0\x0dst3d" + bytes(4) + b"\0")
                sv3d = entry[b"sv3d"]
                (svhd_size,) = struct.unpack(">I", sv3d[8:12])
                source = sv3d[8 + 12:8 + svhd_size]
                self.assertTrue(source.endswith(b"\0") and b"\0" not in source[:-1], source)
                self.assertTrue(source[:-1].decode("utf-8"), "empty metadata source")
                svhd = box(b"svhd", bytes(4) + source)
                prhd = box(b"prhd", bytes(4) + struct.pack(">3i", 0, 0, 0))
                equi = box(b"equi", bytes(4) + struct.pack(">4I", 0, 0, 0, 0))
                self.assertEqual(sv3d, box(b"sv3d", svhd + box(b"proj", prhd + equi)))

    def test_v1_xml_names_the_projection(self):
        for label, case in self.cases.items():
            with self.subTest(input=label):
                data = read_bytes(case["sphere"])
                trak = video_trak(data)
                uuid_boxes = [b for b in child_boxes(data, trak[1] + 8, trak[1] + trak[2])
                              if b[0] == b"uuid"]
                self.assertEqual(len(uuid_boxes), 1)
                _, start, size = uuid_boxes[0]
                self.assertEqual(data[start + 8:start + 24], SPHERICAL_UUID)
                root = ElementTree.fromstring(data[start + 24:start + size])
                fields = {element.tag.replace(GSPHERICAL, ""): element.text for element in root}
                self.assertEqual(fields["Spherical"], "true")
                self.assertEqual(fields["Stitched"], "true")
                self.assertEqual(fields["ProjectionType"], "equirectangular")
                self.assertTrue(fields["StitchingSoftware"])

    def test_marking_a_marked_file_again_changes_nothing(self):
        for label, case in self.cases.items():
            with self.subTest(input=label):
                again = os.path.join(work_dir, "again_Sphere_360.mp4")
                metadata_utils.inputmetadata(case["sphere"], again)
                self.assertEqual(read_bytes(again), read_bytes(case["sphere"]))


def box(kind, payload, large=False):
    if large:
        return struct.pack(">I4sQ", 1, kind, 16 + len(payload)) + payload
    return struct.pack(">I4s", 8 + len(payload), kind) + payload


def chunk_offset_box(kind, offsets):
    code = ">%d%s" % (len(offsets), "I" if kind == b"stco" else "Q")
    return box(kind, struct.pack(">II", 0, len(offsets)) + struct.pack(code, *offsets))


def synthetic_moov(tables):
    traks = b"".join(box(b"trak", box(b"mdia", box(b"minf", box(b"stbl", chunk_offset_box(k, o)))))
                     for k, o in tables)
    return box(b"moov", traks)


def chunk_offset_tables(moov):
    tables = []
    for trak in [b for b in child_boxes(moov, 8, len(moov)) if b[0] == b"trak"]:
        stbl = child(moov, child(moov, child(moov, trak, b"mdia"), b"minf"), b"stbl")
        (kind, start, size), = child_boxes(moov, stbl[1] + 8, stbl[1] + stbl[2])
        (count,) = struct.unpack(">I", moov[start + 12:start + 16])
        code = ">%d%s" % (count, "I" if kind == b"stco" else "Q")
        tables.append((kind, list(struct.unpack(code, moov[start + 16:start + size]))))
    return tables


def full_box(kind, payload, flags=0):
    return box(kind, struct.pack(">I", flags) + payload)


def visual_sample_entry(kind, children):
    # SampleEntry (8 bytes) and VisualSampleEntry fields (70) of a 64x32 picture.
    fields = (bytes(6) + struct.pack(">H", 1) + bytes(16) + struct.pack(">HH", 64, 32)
              + struct.pack(">II", 0x00480000, 0x00480000) + bytes(4) + struct.pack(">H", 1)
              + bytes(32) + struct.pack(">Hh", 24, -1))
    return box(kind, fields + b"".join(children))


def hand_made_mp4(entries):
    """ftyp, moov and mdat with one enabled video track whose stsd holds
    `entries` and whose one chunk sits in mdat."""
    stsd = full_box(b"stsd", struct.pack(">I", len(entries)) + b"".join(entries))
    hdlr = full_box(b"hdlr", bytes(4) + b"vide" + bytes(12) + b"video\0")
    tkhd = full_box(b"tkhd", bytes(80), flags=3)
    ftyp = box(b"ftyp", b"isom" + struct.pack(">I", 512) + b"isomavc1")

    def file_with(chunk_offset):
        stbl = box(b"stbl", stsd + chunk_offset_box(b"stco", [chunk_offset]))
        trak = box(b"trak", tkhd + box(b"mdia", hdlr + box(b"minf", stbl)))
        return ftyp + box(b"moov", trak)

    head = file_with(0)
    return file_with(len(head) + 8) + box(b"mdat", bytes(16))


AVCC = box(b"avcC", bytes.fromhex("0164000affe1"))
PASP = box(b"pasp", struct.pack(">II", 1, 1))
BTRT = box(b"btrt", struct.pack(">III", 0, 80000, 80000))
COLR = box(b"colr", b"nclx" + struct.pack(">HHHB", 1, 1, 1, 0))


class ChunkOffsetTest(unittest.TestCase):
    """moov grows by `growth` bytes; offsets at or past `moved_from` move."""

    TOP = 0xFFFFFFFF
    CASES = [
        # label, tables before, growth, moved_from, tables after
        ("moov first: offsets move", [(b"stco", [0x1000, 0x2000])], 100, 0x800,
         [(b"stco", [0x1000 + 100, 0x2000 + 100])]),
        ("moov last: offsets before it stay", [(b"stco", [0x40, 0x800])], 100, 0x10000,
         [(b"stco", [0x40, 0x800])]),
        ("mixed: only offsets past moov move", [(b"stco", [0x40, 0x20000])], 100, 0x10000,
         [(b"stco", [0x40, 0x20000 + 100])]),
        ("co64 stays co64", [(b"co64", [0x1000, 0x1FFFFFFFF])], 100, 0x800,
         [(b"co64", [0x1000 + 100, 0x1FFFFFFFF + 100])]),
        ("overflow promotes to co64, whose 4 bytes per entry count too",
         [(b"stco", [0x1000, TOP - 50])], 100, 0x800,
         [(b"co64", [0x1000 + 108, TOP - 50 + 108])]),
        ("a promotion pushes a second table over",
         [(b"stco", [TOP - 50]), (b"stco", [TOP - 102]), (b"stco", [0x1000])], 100, 0x800,
         [(b"co64", [TOP - 50 + 108]), (b"co64", [TOP - 102 + 108]), (b"stco", [0x1000 + 108])]),
        ("just fits: no promotion", [(b"stco", [TOP - 100])], 100, 0x800,
         [(b"stco", [TOP])]),
    ]

    def test_offsets_follow_the_moved_data(self):
        for label, before, growth, moved_from, after in self.CASES:
            with self.subTest(case=label):
                original = synthetic_moov(before)
                moov = metadata_utils._parse_moov(original)
                moov.children.append(metadata_utils.Box(b"free", bytes(growth - 8)))
                encoded = metadata_utils._encode_moov(moov, len(original), moved_from)
                self.assertEqual(chunk_offset_tables(encoded), after)
                promoted_bytes = sum(4 * len(offsets) for (kind, offsets), (new_kind, _)
                                     in zip(before, after) if kind != new_kind)
                self.assertEqual(len(encoded), len(original) + growth + promoted_bytes)

    def test_64_bit_box_sizes_grow_too(self):
        stbl = box(b"stbl", chunk_offset_box(b"stco", [0x1000]))
        trak = box(b"trak", box(b"mdia", box(b"minf", stbl)), large=True)
        original = box(b"moov", trak, large=True)
        moov = metadata_utils._parse_moov(original)
        moov.children[0].children.append(metadata_utils.Box(b"free", bytes(92)))
        encoded = metadata_utils._encode_moov(moov, len(original), 0x800)
        self.assertEqual(struct.unpack(">I4sQ", encoded[:16]), (1, b"moov", len(original) + 100))
        self.assertEqual(struct.unpack(">I4sQ", encoded[16:32]),
                         (1, b"trak", len(original) - 16 + 100))
        self.assertEqual(encoded.count(b"free"), 1)
        self.assertIn(struct.pack(">II", 1, 0x1000 + 100), encoded, "stco not shifted")


class VideoTrackTest(unittest.TestCase):
    """Only the video track that the muxer enabled (the default stream) is
    marked; with none enabled, the first video track."""

    @staticmethod
    def with_enabled_flags(data, enabled):
        data = bytearray(data)
        for trak, on in zip(video_traks(bytes(data)), enabled):
            _, start, _ = child(bytes(data), trak, b"tkhd")
            data[start + 11] = (data[start + 11] & ~1) | on
        return bytes(data)

    def test_ffmpeg_default_stream_alone_is_marked(self):
        source = fixtures["two video tracks"]
        probe = run([FFPROBE, "-v", "error", "-show_streams", "-of", "json", source])
        streams = json.loads(probe.stdout)["streams"]
        self.assertEqual([(s["codec_type"], s["disposition"]["default"]) for s in streams],
                         [("audio", 1), ("video", 0), ("video", 1)], "fixture")
        output = os.path.join(work_dir, "two_video_Sphere_360.mp4")
        metadata_utils.inputmetadata(source, output)
        data = read_bytes(output)
        self.assertEqual([marked_parts(data, t) for t in video_traks(data)],
                         [[], [b"st3d", b"sv3d", b"uuid"]])
        probe = run([FFPROBE, "-v", "error", "-show_streams", "-of", "json", output])
        mapped = [s["index"] for s in json.loads(probe.stdout)["streams"]
                  if any(d["side_data_type"] == "Spherical Mapping"
                         for d in s.get("side_data_list", []))]
        self.assertEqual(mapped, [2])
        self.assertEqual(packets(output), packets(source))

    def test_the_first_enabled_video_track_is_marked(self):
        original = read_bytes(fixtures["two video tracks"])
        for enabled, marked in (((0, 1), 1), ((1, 0), 0), ((1, 1), 0), ((0, 0), 0)):
            with self.subTest(enabled=enabled), \
                    tempfile.TemporaryDirectory(dir=work_dir) as folder:
                source = os.path.join(folder, "in.mp4")
                output = os.path.join(folder, "in_Sphere_360.mp4")
                write_bytes(source, self.with_enabled_flags(original, enabled))
                metadata_utils.inputmetadata(source, output)
                data = read_bytes(output)
                parts = [marked_parts(data, t) for t in video_traks(data)]
                expected = [[], []]
                expected[marked] = [b"st3d", b"sv3d", b"uuid"]
                self.assertEqual(parts, expected)


class SampleEntryOrderTest(unittest.TestCase):
    """st3d and sv3d follow the codec configuration and, when there is one,
    btrt (ISO/IEC 14496-15 order); other boxes keep their places."""

    CASES = [
        # label, children before, kinds after
        ("btrt right after avcC", [AVCC, BTRT, PASP],
         [b"avcC", b"btrt", b"st3d", b"sv3d", b"pasp"]),
        ("btrt last, as FFmpeg writes it", [AVCC, PASP, COLR, BTRT],
         [b"avcC", b"pasp", b"colr", b"btrt", b"st3d", b"sv3d"]),
        ("no btrt", [AVCC, PASP], [b"avcC", b"st3d", b"sv3d", b"pasp"]),
        ("configuration alone", [AVCC], [b"avcC", b"st3d", b"sv3d"]),
        ("old V2 boxes replaced",
         [AVCC, full_box(b"st3d", b"\x01"), box(b"sv3d", b""), PASP, BTRT],
         [b"avcC", b"pasp", b"btrt", b"st3d", b"sv3d"]),
    ]

    def test_v2_boxes_go_after_btrt(self):
        for label, children, kinds in self.CASES:
            with self.subTest(case=label), tempfile.TemporaryDirectory(dir=work_dir) as folder:
                source = os.path.join(folder, "in.mp4")
                output = os.path.join(folder, "in_Sphere_360.mp4")
                write_bytes(source, hand_made_mp4([visual_sample_entry(b"avc1", children)]))
                metadata_utils.inputmetadata(source, output)
                data = read_bytes(output)
                entry = sample_entry_children(data, video_trak(data))
                self.assertEqual([kind for kind, _, _ in entry], kinds)
                self.assertEqual(data.count(SPHERICAL_UUID), 1)


class OutputNameTest(unittest.TestCase):
    """The temporary file beside the output must fit the folder's name limit
    whatever the output's name."""

    def test_names_of_255_bytes_work(self):
        reference = os.path.join(work_dir, "short_Sphere_360.mp4")
        metadata_utils.inputmetadata(fixtures["moov first"], reference)
        for stem in ("鱼" * 80, "a" * 240, "🌐" * 60, "鱼" * 79 + "abc"):
            name = stem + "_Sphere_360.mp4"
            self.assertEqual(len(os.fsencode(name)), 255, name)
            with self.subTest(name=name[:4] + "..."), \
                    tempfile.TemporaryDirectory(dir=work_dir) as folder:
                output = os.path.join(folder, name)
                self.assertIsNone(metadata_utils.inputmetadata(fixtures["moov first"], output))
                self.assertEqual(os.listdir(folder), [name])
                self.assertEqual(read_bytes(output), read_bytes(reference))


    def test_the_cut_falls_between_characters(self):
        # With a process id of five digits the name keeps 242 bytes, inside
        # the 81st character.
        name = "鱼" * 83 + ".mp4"
        renamed = []
        real_replace = os.replace

        def recording_replace(source, target):
            renamed.append(os.path.basename(source))
            real_replace(source, target)

        with tempfile.TemporaryDirectory(dir=work_dir) as folder, \
                mock.patch.object(metadata_utils.os, "getpid", return_value=42424), \
                mock.patch.object(metadata_utils.os, "replace", recording_replace):
            metadata_utils.inputmetadata(fixtures["moov first"], os.path.join(folder, name))
        self.assertEqual(renamed, ["." + "鱼" * 80 + ".42424.0.tmp"])


class TemporaryFileTest(unittest.TestCase):
    """The hidden copy goes with whatever ends the step, and a copy that a
    killed process left is removed by the next step to the same output."""

    def test_an_interrupt_during_the_copy_removes_the_temporary_file(self):
        real_copy = metadata_utils._copy_range

        def interrupted_copy(source, target, start, end):
            real_copy(source, target, start, end)
            raise KeyboardInterrupt

        with tempfile.TemporaryDirectory(dir=work_dir) as folder, \
                mock.patch.object(metadata_utils, "_copy_range", interrupted_copy):
            with self.assertRaises(KeyboardInterrupt):
                metadata_utils.inputmetadata(fixtures["moov first"],
                                             os.path.join(folder, "clip_Sphere_360.mp4"))
            self.assertEqual(os.listdir(folder), [])

    def test_an_interrupt_once_the_output_is_in_place_comes_too_late_to_fail(self):
        real_replace = os.replace

        def interrupted_replace(source, target):
            real_replace(source, target)
            raise KeyboardInterrupt

        patches = {
            "as the rename returns": mock.patch.object(metadata_utils.os, "replace", interrupted_replace),
            "while the folder is synced": mock.patch.object(metadata_utils, "_sync_folder_of",
                                                            side_effect=KeyboardInterrupt),
        }
        reference = os.path.join(work_dir, "reference_Sphere_360.mp4")
        metadata_utils.inputmetadata(fixtures["moov first"], reference)
        for moment, patch in patches.items():
            with self.subTest(interrupt=moment), tempfile.TemporaryDirectory(dir=work_dir) as folder, patch:
                output = os.path.join(folder, "clip_Sphere_360.mp4")
                try:
                    metadata_utils.inputmetadata(fixtures["moov first"], output)
                except KeyboardInterrupt:
                    self.fail("a finished output was reported as a failure")
                self.assertEqual(os.listdir(folder), ["clip_Sphere_360.mp4"])
                self.assertEqual(read_bytes(output), read_bytes(reference))

    def test_stale_temporary_files_of_ended_processes_are_removed(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        running = os.getppid()
        # Another user's process: this one may not signal it, yet it runs.
        other_users = ended.pid + 1
        real_kill = os.kill

        def kill(pid, signal_number):
            if pid == other_users:
                raise PermissionError(errno.EPERM, os.strerror(errno.EPERM))
            return real_kill(pid, signal_number)

        name = "clip_Sphere_360.mp4"
        stale = ".%s.%d.3.tmp" % (name, ended.pid)
        kept = [
            ".%s.%d.0.tmp" % (name, running),              # its process still runs
            ".%s.%d.0.tmp" % (name, other_users),          # so does this one
            ".clip_Cylinder_360.mp4.%d.0.tmp" % ended.pid,  # another output's
            ".%s.%d.0.tmp.old" % (name, ended.pid),         # not a temporary name
        ]
        with tempfile.TemporaryDirectory(dir=work_dir) as folder:
            for entry in [stale] + kept:
                write_bytes(os.path.join(folder, entry), b"half a copy")
            with mock.patch.object(metadata_utils.os, "kill", kill):
                metadata_utils.inputmetadata(fixtures["moov first"], os.path.join(folder, name))
            self.assertEqual(sorted(os.listdir(folder)), sorted(kept + [name]))


class DurabilityTest(unittest.TestCase):
    def test_a_folder_that_cannot_be_synced_is_no_failure(self):
        real_fsync = os.fsync

        def refusing_fsync(descriptor):
            if stat.S_ISDIR(os.fstat(descriptor).st_mode):
                raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
            real_fsync(descriptor)

        with tempfile.TemporaryDirectory(dir=work_dir) as folder, \
                mock.patch.object(metadata_utils.os, "fsync", refusing_fsync), \
                mock.patch.object(metadata_utils.sys, "stderr", io.StringIO()) as log:
            output = os.path.join(folder, "clip_Sphere_360.mp4")
            self.assertIsNone(metadata_utils.inputmetadata(fixtures["moov first"], output))
            self.assertEqual(os.listdir(folder), ["clip_Sphere_360.mp4"])
        self.assertIn("could not be synced", log.getvalue())

    def test_the_folder_is_synced_after_the_file_is_in_place(self):
        folder = tempfile.mkdtemp(dir=work_dir)
        output = os.path.join(folder, "clip_Sphere_360.mp4")
        real_fsync = os.fsync
        synced = []

        def recording_fsync(descriptor):
            info = os.fstat(descriptor)
            synced.append((stat.S_ISDIR(info.st_mode), os.path.exists(output)))
            real_fsync(descriptor)

        with mock.patch.object(metadata_utils.os, "fsync", recording_fsync):
            metadata_utils.inputmetadata(fixtures["moov first"], output)
        # The file's data first, then its folder once the rename is done.
        self.assertEqual(synced, [(False, False), (True, True)])


class BadInputTest(unittest.TestCase):
    """Each bad input raises and leaves no output and no temporary file."""

    @staticmethod
    def top_level(label):
        data = read_bytes(fixtures[label])
        return data, {kind: (start, size) for kind, start, size in child_boxes(data, 0, len(data))}

    def cases(self):
        last, last_boxes = self.top_level("moov last")
        first, first_boxes = self.top_level("moov first")
        moov_start, moov_size = first_boxes[b"moov"]
        trak_size_at = first.index(b"trak", moov_start) - 4
        stco_count_at = first.index(b"stco", moov_start) + 8
        entry_type_at = first.index(b"avc1", first.index(b"stsd", moov_start))
        # Each entry holds 60% of the file's box budget: only their sum is over.
        free_boxes = box(b"free", b"") * (metadata_utils.MAX_PARSED_BOXES * 3 // 5)
        over_budget = hand_made_mp4([visual_sample_entry(b"avc1", [AVCC, free_boxes])] * 2)
        return [
            # label, input bytes, error type, message fragment, patches
            ("empty file", b"", metadata_utils.MetadataError, "too short", {}),
            ("text", b"This is plain text, not a video.\n", metadata_utils.MetadataError,
             "not an MP4", {}),
            ("truncated, moov last", last[:len(last) // 2], metadata_utils.MetadataError,
             "past the end of the file", {}),
            ("truncated, moov first", first[:len(first) // 2], metadata_utils.MetadataError,
             "past the end of the file", {}),
            ("no moov", last[:last_boxes[b"moov"][0]], metadata_utils.MetadataError,
             "no 'moov'", {}),
            ("ftyp size past the file", struct.pack(">I", len(last) + 1) + last[4:],
             metadata_utils.MetadataError, "past the end of the file", {}),
            ("trak size past moov",
             first[:trak_size_at] + struct.pack(">I", moov_size) + first[trak_size_at + 4:],
             metadata_utils.MetadataError, "past the end of 'moov'", {}),
            ("huge stco entry count",
             first[:stco_count_at] + b"\xff\xff\xff\xff" + first[stco_count_at + 4:],
             metadata_utils.MetadataError, "entry count", {}),
            ("audio only", read_bytes(fixtures["audio only"]), metadata_utils.MetadataError,
             "no video track", {}),
            ("unknown sample entry",
             first[:entry_type_at] + b"xvid" + first[entry_type_at + 4:],
             metadata_utils.MetadataError, "unknown video sample entry 'xvid'", {}),
            ("moov over the memory limit", first, metadata_utils.MetadataError, "too large",
             {"MAX_MOOV_SIZE": moov_size - 1}),
            ("more boxes in moov than allowed", first, metadata_utils.MetadataError,
             "too many boxes", {"MAX_PARSED_BOXES": 5}),
            ("more top-level boxes than allowed", first, metadata_utils.MetadataError,
             "too many top-level boxes", {"MAX_TOP_LEVEL_BOXES": 3}),
            ("box budget spent by two sample entries together", over_budget,
             metadata_utils.MetadataError, "too many boxes", {}),
            ("fragmented", read_bytes(fixtures["fragmented"]), metadata_utils.MetadataError,
             "fragmented", {}),
            ("two moov boxes", first + first[moov_start:moov_start + moov_size],
             metadata_utils.MetadataError, "more than one 'moov'", {}),
        ]

    def check_failure(self, label, folder, source, output, error, fragment):
        before_input = digest(source) if os.path.exists(source) else None
        before_listing = sorted(os.listdir(folder))
        with self.assertRaises(error) as raised:
            metadata_utils.inputmetadata(source, output)
        self.assertIn(fragment, str(raised.exception))
        self.assertEqual(sorted(os.listdir(folder)), before_listing, "left files behind")
        if before_input is not None:
            self.assertEqual(digest(source), before_input, "input changed")

    def test_bad_inputs_raise(self):
        for label, data, error, fragment, patches in self.cases():
            with self.subTest(case=label), tempfile.TemporaryDirectory(dir=work_dir) as folder:
                source = os.path.join(folder, "in.mp4")
                write_bytes(source, data)
                with mock.patch.dict(vars(metadata_utils), patches):
                    self.check_failure(label, folder, source,
                                       os.path.join(folder, "in_Sphere_360.mp4"), error, fragment)

    def test_failed_writes_raise(self):
        with tempfile.TemporaryDirectory(dir=work_dir) as folder:
            source = os.path.join(folder, "in.mp4")
            shutil.copyfile(fixtures["moov first"], source)
            with self.subTest(case="missing input"):
                self.check_failure("missing input", folder, os.path.join(folder, "none.mp4"),
                                   os.path.join(folder, "none_Sphere_360.mp4"),
                                   FileNotFoundError, "none.mp4")
            with self.subTest(case="output is the input"):
                self.check_failure("output is the input", folder, source, source,
                                   metadata_utils.MetadataError, "overwrite the input")
            with self.subTest(case="output is a folder"):
                blocked = os.path.join(folder, "in_Sphere_360.mp4")
                os.mkdir(blocked)
                self.check_failure("output is a folder", folder, source, blocked,
                                   IsADirectoryError, "in_Sphere_360.mp4")
                self.assertEqual(os.listdir(blocked), [])
            with self.subTest(case="output folder is a file"):
                # Refused to root as well, unlike a folder without write permission.
                self.check_failure("output folder is a file", folder, source,
                                   os.path.join(source, "in_Sphere_360.mp4"),
                                   NotADirectoryError, "in.mp4")

    def test_fifos_are_refused_without_blocking(self):
        # In a child process, so that an open() that blocks fails the test
        # after the time-out instead of hanging the suite.
        script = ("import sys, metadata_utils\n"
                  "try:\n"
                  "    metadata_utils.inputmetadata(sys.argv[1], sys.argv[2])\n"
                  "    print('returned')\n"
                  "except Exception as error:\n"
                  "    print(type(error).__name__, error)\n")
        environment = dict(os.environ,
                           PYTHONPATH=os.path.dirname(os.path.abspath(metadata_utils.__file__)))
        for case in ("input", "output"):
            with self.subTest(fifo=case), tempfile.TemporaryDirectory(dir=work_dir) as folder:
                source = os.path.join(folder, "in.mp4")
                output = os.path.join(folder, "in_Sphere_360.mp4")
                if case == "input":
                    os.mkfifo(source)
                else:
                    shutil.copyfile(fixtures["moov first"], source)
                    os.mkfifo(output)
                before = sorted(os.listdir(folder))
                try:
                    result = subprocess.run([sys.executable, "-c", script, source, output],
                                            capture_output=True, text=True, timeout=10,
                                            env=environment)
                except subprocess.TimeoutExpired:
                    self.fail("inputmetadata blocked on a FIFO as its %s" % case)
                self.assertEqual(result.stderr, "")
                self.assertRegex(result.stdout, "^MetadataError .*not a regular file")
                self.assertEqual(sorted(os.listdir(folder)), before, "left files behind")
                self.assertTrue(stat.S_ISFIFO(os.stat(source if case == "input" else output)
                                              .st_mode), "the FIFO was replaced")


if __name__ == "__main__":
    unittest.main()
