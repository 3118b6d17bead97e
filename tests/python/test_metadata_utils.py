"""metadata_utils against tiny MP4 files that ffmpeg makes at test time."""

import hashlib
import json
import os
import shutil
import struct
import subprocess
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


def video_trak(data):
    return next(t for t in traks(data) if b"vide" in data[t[1]:t[1] + t[2]])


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
    if not FFMPEG or not FFPROBE:
        raise unittest.SkipTest("ffmpeg and ffprobe are needed")
    work_dir = tempfile.mkdtemp(prefix="metadata_utils_test.")
    fixtures["moov last"] = os.path.join(work_dir, "last.mp4")
    fixtures["moov first"] = os.path.join(work_dir, "first.mp4")
    fixtures["audio only"] = os.path.join(work_dir, "audio.mp4")
    ffmpeg(*CLIP, fixtures["moov last"])
    ffmpeg(*CLIP, "-movflags", "+faststart", fixtures["moov first"])
    ffmpeg("-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", fixtures["audio only"])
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

    def test_v2_boxes_follow_the_codec_configuration(self):
        for label, case in self.cases.items():
            with self.subTest(input=label):
                data = read_bytes(case["sphere"])
                stbl = child(data, child(data, child(data, video_trak(data), b"mdia"), b"minf"),
                             b"stbl")
                stsd = child(data, stbl, b"stsd")
                (_, entry_start, entry_size), = child_boxes(data, stsd[1] + 16, stsd[1] + stsd[2])
                entry = child_boxes(data, entry_start + 86, entry_start + entry_size)
                kinds = [kind for kind, _, _ in entry]
                self.assertEqual(kinds[:3], [b"avcC", b"st3d", b"sv3d"])
                self.assertEqual(kinds.count(b"st3d") + kinds.count(b"sv3d"), 2, kinds)
                self.assertIn(b"pasp", kinds[3:])
                sv3d = entry[2]
                svhd, proj = child_boxes(data, sv3d[1] + 8, sv3d[1] + sv3d[2])
                self.assertEqual((svhd[0], proj[0]), (b"svhd", b"proj"))
                self.assertEqual(data[svhd[1] + svhd[2] - 1], 0, "source name not terminated")
                self.assertGreater(svhd[2], 13, "empty source name")
                prhd, equi = child_boxes(data, proj[1] + 8, proj[1] + proj[2])
                self.assertEqual((prhd[0], prhd[2], equi[0], equi[2]), (b"prhd", 24, b"equi", 28))
                self.assertEqual(data[equi[1] + 12:equi[1] + 28], bytes(16), "bounds not zero")
                self.assertEqual(data.count(SPHERICAL_UUID), 1)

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


if __name__ == "__main__":
    unittest.main()
