"""Spherical-video metadata for the MP4 files the converter writes.

inputmetadata(in_path, out_path) copies the MP4 at in_path to out_path and
marks one video track as a 360-degree equirectangular video, in both forms
players look for (the Google Spherical Video RFCs):

  V1  trak / uuid ffcc8263-f855-4a93-8814-587a02521fdd holding an XML record
  V2  trak / mdia / minf / stbl / stsd / <sample entry> /
          st3d                      stereo mode (mono)
          sv3d
            svhd                    metadata source name
            proj
              prhd                  pose: yaw, pitch, roll (16.16)
              equi                  bounds: top, bottom, left, right (0.32)

The marked track is the first video track whose tkhd has the "enabled"
flag, or the first video track when none has it: FFmpeg's muxer enables only
the default stream of each kind, and the converter writes the panorama as the
default video stream. Other tracks are left as they are.

The V2 boxes go after the sample entry's codec configuration box and its
btrt when it has one (ISO/IEC 14496-15 order), other boxes keeping their
places. Both the sphere and the cylinder pictures are laid out as whole
equirectangular frames (360 degrees across, black where nothing was filmed),
so both declare the full sphere: identity pose and zero bounds.

Only moov is rewritten, in memory and within MAX_MOOV_SIZE, opening at most
MAX_PARSED_BOXES boxes in all; everything else is copied in CHUNK_SIZE
blocks. Bytes added to moov move whatever follows it, so chunk offsets
pointing past the old moov are shifted, and a stco table that would overflow
32 bits becomes a co64.

Refused with MetadataError: a file that is not an MP4 this module reads (no
moov or more than one, fragmented, damaged, over the bounds above), an input
or an existing output that is not a regular file (never opened in a way that
could block, as a FIFO would; a folder raises IsADirectoryError), and an
output that is the input. The output is written to a hidden temporary file
beside it, its name shortened to fit the folder's name limit, and renamed
into place, so a failure leaves out_path as it was; an interrupt
(KeyboardInterrupt) removes the temporary file too. A temporary file of the
same output left by a process that no longer runs (one killed outright) is
removed before a new one is made.
"""

import array
import errno
import os
import re
import stat
import struct
import sys

__all__ = ["inputmetadata", "MetadataError"]

CHUNK_SIZE = 1 << 20
# Bounds that keep a hostile file from exhausting memory or time. A moov of
# several hours of video is tens of MiB and holds a few dozen boxes we open;
# the box budget is the whole file's, every sample entry included.
MAX_MOOV_SIZE = 128 << 20
MAX_PARSED_BOXES = 100000
MAX_TOP_LEVEL_BOXES = 100000

SPHERICAL_UUID = bytes.fromhex("ffcc8263f8554a938814587a02521fdd")
METADATA_SOURCE = "Fisheye Unwrap"

V1_XML_TEMPLATE = (
    '<?xml version="1.0"?>'
    '<rdf:SphericalVideo'
    ' xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"'
    ' xmlns:GSpherical="http://ns.google.com/videos/1.0/spherical/">'
    "<GSpherical:Spherical>true</GSpherical:Spherical>"
    "<GSpherical:Stitched>true</GSpherical:Stitched>"
    "<GSpherical:StitchingSoftware>{software}</GSpherical:StitchingSoftware>"
    "<GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>"
    "</rdf:SphericalVideo>"
)

# Only the boxes on the way to what we change are opened; the rest stay opaque.
_OPENED_CHILDREN = {
    b"moov": {b"trak"},
    b"trak": {b"mdia"},
    b"mdia": {b"minf"},
    b"minf": {b"stbl"},
}

# Video sample entries we know, with the codec configuration box each carries.
_VIDEO_CONFIG_BOX = {
    b"avc1": b"avcC", b"avc2": b"avcC", b"avc3": b"avcC", b"avc4": b"avcC",
    b"hvc1": b"hvcC", b"hev1": b"hvcC",
    b"mp4v": b"esds",
    b"vp08": b"vpcC", b"vp09": b"vpcC",
    b"av01": b"av1C",
}

# Payload bytes of a VisualSampleEntry before its child boxes: the
# SampleEntry fields (8) and the visual fields up to pre_defined = -1 (70).
_VISUAL_SAMPLE_ENTRY_FIELDS = 8 + 70
_UINT32_MAX = 0xFFFFFFFF


class MetadataError(ValueError):
    """The input is not an MP4 this module can mark as spherical."""


def _name(box_type):
    return box_type.decode("latin-1")


def _header(box_type, body_size, large):
    if large or body_size + 8 > _UINT32_MAX:
        return struct.pack(">I4sQ", 1, box_type, body_size + 16)
    return struct.pack(">I4s", body_size + 8, box_type)


class Box:
    """A parsed box: `prefix` is its payload before any child boxes (all of
    it for an opaque box), `children` the parsed children or None. `large`
    keeps a 64-bit size field the input used."""

    __slots__ = ("type", "prefix", "children", "large")

    def __init__(self, box_type, prefix=b"", children=None, large=False):
        self.type = box_type
        self.prefix = prefix
        self.children = children
        self.large = large

    def _body_size(self):
        body = len(self.prefix)
        if self.children is not None:
            body += sum(child.size() for child in self.children)
        return body

    def size(self):
        body = self._body_size()
        return len(_header(self.type, body, self.large)) + body

    def write_to(self, parts):
        parts.append(_header(self.type, self._body_size(), self.large))
        parts.append(self.prefix)
        for child in self.children or ():
            child.write_to(parts)

    def to_bytes(self):
        parts = []
        self.write_to(parts)
        return b"".join(parts)

    def first(self, box_type):
        return next((c for c in self.children if c.type == box_type), None)

    def all(self, box_type):
        return [c for c in self.children if c.type == box_type]


def _full_box(box_type, payload):
    """A FullBox of version 0 with no flags."""
    return Box(box_type, bytes(4) + payload)


# ---------------------------------------------------------------- parsing

def _read_header(read, position, limit, where, top_level=False):
    """Reads one box header at `position`; returns (type, header size,
    box size, large). The box must end at or before `limit`."""
    header = read(position, 8)
    if len(header) < 8:
        raise MetadataError("truncated box header at offset %d in %s" % (position, where))
    size, box_type = struct.unpack(">I4s", header)
    header_size = 8
    large = False
    if size == 1:
        extended = read(position + 8, 8)
        if len(extended) < 8:
            raise MetadataError("truncated box header at offset %d in %s" % (position, where))
        (size,) = struct.unpack(">Q", extended)
        header_size = 16
        large = True
    elif size == 0:
        # Only the last box of the file may say "up to the end".
        if not top_level:
            raise MetadataError("box '%s' at offset %d in %s has size 0"
                                % (_name(box_type), position, where))
        size = limit - position
    if size < header_size:
        raise MetadataError("box '%s' at offset %d has an invalid size %d"
                            % (_name(box_type), position, size))
    if position + size > limit:
        raise MetadataError("box '%s' at offset %d runs past the end of %s"
                            % (_name(box_type), position, where))
    return box_type, header_size, size, large


class _Parser:
    """Parses boxes, opening only the boxes on the way to what we change. One
    parser serves a whole file and gives up after MAX_PARSED_BOXES in all:
    a budget per buffer would let many sample entries multiply it."""

    def __init__(self):
        self.boxes_left = MAX_PARSED_BOXES

    def children(self, data, start, end, parent_type):
        """Parses the boxes that fill data[start:end] exactly."""
        where = "'%s'" % _name(parent_type)

        def read(position, count):
            return bytes(data[position:min(position + count, end)])

        children = []
        position = start
        while position < end:
            self.boxes_left -= 1
            if self.boxes_left < 0:
                raise MetadataError("too many boxes in %s" % where)
            box_type, header_size, size, large = _read_header(read, position, end, where)
            children.append(self.box(data, box_type, position + header_size, position + size,
                                     large, parent_type))
            position += size
        return children

    def box(self, data, box_type, body_start, end, large, parent_type):
        if box_type in _OPENED_CHILDREN.get(parent_type, ()):
            return Box(box_type, b"", self.children(data, body_start, end, box_type), large)
        if box_type == b"stsd" and parent_type == b"stbl":
            return self.sample_descriptions(data, body_start, end, large)
        return Box(box_type, bytes(data[body_start:end]), None, large)

    def sample_descriptions(self, data, start, end, large):
        # Sample entries stay opaque here; only the marked track's are opened.
        if end - start < 8:
            raise MetadataError("'stsd' box is too short")
        (entry_count,) = struct.unpack(">I", data[start + 4:start + 8])
        entries = self.children(data, start + 8, end, b"stsd")
        if len(entries) != entry_count:
            raise MetadataError("'stsd' declares %d entries but holds %d"
                                % (entry_count, len(entries)))
        return Box(b"stsd", bytes(data[start:start + 8]), entries, large)

    def visual_sample_entry(self, entry):
        """Splits an opaque video sample entry into its fixed fields and its
        child boxes; returns the type of its codec configuration box."""
        config_type = _VIDEO_CONFIG_BOX.get(entry.type)
        if config_type is None:
            raise MetadataError("unknown video sample entry '%s'" % _name(entry.type))
        payload = memoryview(entry.prefix)
        if len(payload) < _VISUAL_SAMPLE_ENTRY_FIELDS:
            raise MetadataError("sample entry '%s' is too short" % _name(entry.type))
        entry.children = self.children(payload, _VISUAL_SAMPLE_ENTRY_FIELDS, len(payload),
                                       entry.type)
        entry.prefix = entry.prefix[:_VISUAL_SAMPLE_ENTRY_FIELDS]
        return config_type


def _parse_moov(data, parser=None):
    """Parses a complete moov box held in `data`."""
    parser = parser or _Parser()
    data = memoryview(data)

    def read(position, count):
        return bytes(data[position:position + count])

    # moov may be the file's last box and say "up to the end" with size 0.
    box_type, header_size, size, large = _read_header(read, 0, len(data), "moov",
                                                      top_level=True)
    if box_type != b"moov" or size != len(data):
        raise MetadataError("not a moov box")
    return Box(b"moov", b"", parser.children(data, header_size, size, b"moov"), large)


# ---------------------------------------------------------------- metadata

# Both pictures are whole equirectangular frames spanning 360 x 180 degrees:
# the sphere's band fills the top of a 2:1 frame, the cylinder's sits in the
# middle third of a 4:3 one around the horizon, black elsewhere. So both
# outputs, *_Sphere_360.mp4 and *_Cylinder_360.mp4, declare the full sphere:
# no pose change and no cropping bounds.
POSE_DEGREES = (0.0, 0.0, 0.0)                    # yaw, pitch, roll
EQUIRECT_BOUNDS = (0.0, 0.0, 0.0, 0.0)            # top, bottom, left, right


def _fixed_16_16(degrees):
    return int(round(degrees * 65536)) & _UINT32_MAX


def _fixed_0_32(fraction):
    return min(int(round(fraction * (1 << 32))), _UINT32_MAX)


def _v2_boxes(pose, bounds):
    st3d = _full_box(b"st3d", struct.pack(">B", 0))
    svhd = _full_box(b"svhd", METADATA_SOURCE.encode("utf-8") + b"\0")
    prhd = _full_box(b"prhd", struct.pack(">3I", *(_fixed_16_16(v) for v in pose)))
    equi = _full_box(b"equi", struct.pack(">4I", *(_fixed_0_32(v) for v in bounds)))
    proj = Box(b"proj", b"", [prhd, equi])
    sv3d = Box(b"sv3d", b"", [svhd, proj])
    return [st3d, sv3d]


def _v1_box():
    xml = V1_XML_TEMPLATE.format(software=METADATA_SOURCE)
    return Box(b"uuid", SPHERICAL_UUID + xml.encode("utf-8"))


def _is_v1_spherical(box):
    return box.type == b"uuid" and box.prefix[:16] == SPHERICAL_UUID


def _handler_type(trak):
    mdia = trak.first(b"mdia")
    hdlr = mdia.first(b"hdlr") if mdia is not None else None
    if hdlr is None or len(hdlr.prefix) < 12:
        return None
    return hdlr.prefix[8:12]


def _is_enabled(trak):
    """The tkhd "track enabled" flag (flags & 1)."""
    tkhd = trak.first(b"tkhd")
    return tkhd is not None and len(tkhd.prefix) >= 4 and bool(tkhd.prefix[3] & 1)


def _sample_table(trak):
    mdia = trak.first(b"mdia")
    minf = mdia.first(b"minf") if mdia is not None else None
    return minf.first(b"stbl") if minf is not None else None


def _add_spherical_metadata(moov, parser, pose, bounds):
    """Replaces any spherical boxes of the marked video track with ours."""
    videos = [t for t in moov.all(b"trak") if _handler_type(t) == b"vide"]
    if not videos:
        raise MetadataError("the file has no video track")
    video = next((t for t in videos if _is_enabled(t)), videos[0])
    stbl = _sample_table(video)
    stsd = stbl.first(b"stsd") if stbl is not None else None
    if stsd is None or not stsd.children:
        raise MetadataError("the video track has no sample description")
    for entry in stsd.children:
        config_type = parser.visual_sample_entry(entry)
        kept = [c for c in entry.children if c.type not in (b"st3d", b"sv3d")]
        config_index = next((i for i, c in enumerate(kept) if c.type == config_type), None)
        if config_index is None:
            raise MetadataError("sample entry '%s' has no '%s' box"
                                % (_name(entry.type), _name(config_type)))
        btrt_index = next((i for i, c in enumerate(kept) if c.type == b"btrt"), -1)
        at = max(config_index, btrt_index) + 1
        kept[at:at] = _v2_boxes(pose, bounds)
        entry.children = kept
    video.children = [c for c in video.children if not _is_v1_spherical(c)]
    video.children.append(_v1_box())


# ---------------------------------------------------------------- offsets

def _big_endian_array(code, payload):
    values = array.array(code)
    values.frombytes(payload)
    if sys.byteorder == "little":
        values.byteswap()
    return values


class _ChunkOffsetTable:
    """A stco/co64 box, standing in for it in the tree, whose offsets at or
    past `moved_from` are written moved by `delta`."""

    def __init__(self, box):
        if len(box.prefix) < 8:
            raise MetadataError("'%s' box is too short" % _name(box.type))
        width = 4 if box.type == b"stco" else 8
        (count,) = struct.unpack(">I", box.prefix[4:8])
        if 8 + count * width > len(box.prefix):
            raise MetadataError("'%s' entry count runs past its box" % _name(box.type))
        self.type = box.type
        self.large = box.large
        self.version_flags = box.prefix[:4]
        self.offsets = _big_endian_array("I" if width == 4 else "Q",
                                         box.prefix[8:8 + count * width])
        self.largest = max(self.offsets, default=0)
        self.extra = box.prefix[8 + count * width:]
        self.moved_from = 0
        self.delta = 0

    def _body_size(self):
        width = 4 if self.type == b"stco" else 8
        return 8 + len(self.offsets) * width + len(self.extra)

    def shift(self, moved_from, delta):
        """A stco whose offsets would pass 32 bits becomes a co64 for good."""
        self.moved_from, self.delta = moved_from, delta
        if (self.type == b"stco" and self.largest >= moved_from
                and self.largest + delta > _UINT32_MAX):
            self.type = b"co64"

    def size(self):
        body = self._body_size()
        return len(_header(self.type, body, self.large)) + body

    def write_to(self, parts):
        moved_from, delta = self.moved_from, self.delta
        shifted = array.array("I" if self.type == b"stco" else "Q",
                              (o + delta if o >= moved_from else o for o in self.offsets))
        if sys.byteorder == "little":
            shifted.byteswap()
        parts.append(_header(self.type, self._body_size(), self.large))
        parts.append(self.version_flags + struct.pack(">I", len(shifted)))
        parts.append(shifted.tobytes())
        parts.append(self.extra)


def _chunk_offset_tables(moov):
    """Replaces every track's stco/co64 box by a _ChunkOffsetTable."""
    tables = []
    for trak in moov.all(b"trak"):
        stbl = _sample_table(trak)
        for index, box in enumerate(stbl.children if stbl is not None else ()):
            if box.type in (b"stco", b"co64"):
                stbl.children[index] = _ChunkOffsetTable(box)
                tables.append(stbl.children[index])
    return tables


def _encode_moov(moov, original_size, moved_from):
    """Serialises an edited moov that replaces `original_size` bytes, moving
    every chunk offset at or past `moved_from` by the size change.

    Promoting a stco to co64 adds bytes, which can push another table over
    32 bits; each round that changes the size promotes at least one more
    table, so the size settles within one round per table."""
    tables = _chunk_offset_tables(moov)
    delta = moov.size() - original_size
    for _ in range(len(tables) + 1):
        for table in tables:
            table.shift(moved_from, delta)
        new_delta = moov.size() - original_size
        if new_delta == delta:
            return moov.to_bytes()
        delta = new_delta
    raise AssertionError("chunk offset rewriting did not settle")


# ---------------------------------------------------------------- file level

def _scan_top_level(source, file_size):
    """Checks the top-level box layout; returns (moov offset, moov size)."""

    def read(position, count):
        source.seek(position)
        return source.read(count)

    if file_size < 8:
        raise MetadataError("not an MP4 file: too short")
    if read(4, 4) != b"ftyp":
        raise MetadataError("not an MP4 file: it does not start with 'ftyp'")
    moov = None
    position = 0
    boxes = 0
    while position < file_size:
        boxes += 1
        if boxes > MAX_TOP_LEVEL_BOXES:
            raise MetadataError("too many top-level boxes")
        box_type, _, size, _ = _read_header(read, position, file_size, "the file",
                                            top_level=True)
        if box_type == b"moov":
            if moov is not None:
                raise MetadataError("the file has more than one 'moov' box")
            moov = (position, size)
        elif box_type == b"moof":
            raise MetadataError("fragmented MP4 files are not supported")
        position += size
    if moov is None:
        raise MetadataError("the file has no 'moov' box")
    if moov[1] > MAX_MOOV_SIZE:
        raise MetadataError("the 'moov' box is too large (%d bytes)" % moov[1])
    return moov


def _read_exactly(source, position, count):
    source.seek(position)
    data = source.read(count)
    if len(data) != count:
        raise MetadataError("the input file changed while it was read")
    return data


def _copy_range(source, target, start, end):
    source.seek(start)
    remaining = end - start
    while remaining > 0:
        chunk = source.read(min(CHUNK_SIZE, remaining))
        if not chunk:
            raise MetadataError("the input file changed while it was read")
        target.write(chunk)
        remaining -= len(chunk)


def _name_limit(folder):
    try:
        limit = os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        limit = -1
    return limit if limit > 0 else 255


def _temporary_name(name, limit, attempt, pid=None):
    """A hidden name made unique by the process and the attempt, with as much
    of `name` as fits in `limit` bytes, cut between UTF-8 characters."""
    if pid is None:
        pid = os.getpid()
    suffix = (".%d.%d.tmp" % (pid, attempt)).encode("ascii")
    encoded = os.fsencode(name)
    cut = max(0, min(len(encoded), limit - 1 - len(suffix)))
    while 0 < cut < len(encoded) and encoded[cut] & 0xC0 == 0x80:
        cut -= 1
    return os.fsdecode(b"." + encoded[:cut] + suffix)


_TEMPORARY_PATTERN = re.compile(r"\.(?:.*)\.([0-9]+)\.([0-9]+)\.tmp\Z", re.DOTALL)


def _process_runs(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True  # another user's process: it runs
    return True


def _remove_stale_temporaries(folder, name, limit):
    """Removes the temporary files of name that processes which no longer
    run left behind: a kill during the copy gives no chance to clean up."""
    try:
        entries = os.listdir(folder)
    except OSError:
        return
    for entry in entries:
        match = _TEMPORARY_PATTERN.match(entry)
        if match is None:
            continue
        pid, attempt = int(match.group(1)), int(match.group(2))
        if pid == os.getpid() or entry != _temporary_name(name, limit, attempt, pid):
            continue
        if not _process_runs(pid):
            _remove_quietly(os.path.join(folder, entry))


def _remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def _create_temporary_beside(path):
    """Opens a new file in path's folder, honouring the umask."""
    folder, name = os.path.split(os.path.abspath(path))
    limit = _name_limit(folder)
    _remove_stale_temporaries(folder, name, limit)
    for attempt in range(100):
        candidate = os.path.join(folder, _temporary_name(name, limit, attempt))
        # One call makes the file and its object: an interrupt raised as it
        # returns loses no descriptor, and the name is ours to remove.
        try:
            return candidate, open(candidate, "xb")
        except FileExistsError:
            continue
        except BaseException:
            _remove_quietly(candidate)
            raise
    raise FileExistsError("no free temporary name beside %s" % path)


def _not_regular(path, mode):
    if stat.S_ISDIR(mode):
        return IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    return MetadataError("%s is not a regular file" % path)


def _check_writable_if_present(path):
    """Raises when a file at path may not be replaced. The rename would
    replace a FIFO or a device too, and a read-only file does not stop it:
    refuse what is not a regular file, then probe as a write would, without
    changing it (non-blocking, so a FIFO put there meanwhile cannot hang us)."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return
    if not stat.S_ISREG(mode):
        raise _not_regular(path, mode)
    os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC))


def _open_regular_file(path):
    """Opens path for reading without blocking on a FIFO or a device, and
    refuses anything but a regular file; the check is on the descriptor
    itself, so nothing can be swapped in between."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise _not_regular(path, mode)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def inputmetadata(in_path, out_path):
    """Writes out_path: the MP4 at in_path with spherical-video metadata on
    its enabled (default) video track. Raises on failure; out_path is then
    left as it was."""
    in_path = os.fspath(in_path)
    out_path = os.fspath(out_path)
    if os.path.exists(out_path) and os.path.samefile(in_path, out_path):
        raise MetadataError("the output would overwrite the input")
    _check_writable_if_present(out_path)
    temporary = None
    try:
        with _open_regular_file(in_path) as source:
            file_size = os.fstat(source.fileno()).st_size
            moov_offset, moov_size = _scan_top_level(source, file_size)
            parser = _Parser()
            moov = _parse_moov(_read_exactly(source, moov_offset, moov_size), parser)
            _add_spherical_metadata(moov, parser, POSE_DEGREES, EQUIRECT_BOUNDS)
            new_moov = _encode_moov(moov, moov_size, moov_offset + moov_size)

            temporary, target = _create_temporary_beside(out_path)
            with target:
                _copy_range(source, target, 0, moov_offset)
                target.write(new_moov)
                _copy_range(source, target, moov_offset + moov_size, file_size)
                target.flush()
                os.fsync(target.fileno())
        os.replace(temporary, out_path)
    except BaseException as error:
        # An interrupt raised as the rename returned comes too late: out_path is complete.
        renamed = temporary is not None and not os.path.lexists(temporary)
        if not (renamed and isinstance(error, KeyboardInterrupt)):
            if temporary is not None:
                _remove_quietly(temporary)
            raise
    # Nothing below may report a failure, and an interrupt comes too late.
    try:
        _sync_folder_of(out_path)
    except OSError as error:
        print("metadata_utils: the folder of %s could not be synced: %s" % (out_path, error), file=sys.stderr)
    except KeyboardInterrupt:
        pass
    return None


def _sync_folder_of(path):
    """Makes the rename itself durable: until the folder is synced, a crash
    may leave the old entry, or none, in place of the finished file. Some
    file systems refuse to sync a folder (EINVAL)."""
    descriptor = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
