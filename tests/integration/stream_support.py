"""Reading a one-pass archive as a streaming reader does: from the first
byte, local header after local header, each entry's end found from its own
data (a deflate stream ends itself; a stored entry has its size in its
header), its descriptor checked against what was read."""

import struct
import zlib

LOCAL = b"PK\x03\x04"
DESCRIPTOR = b"PK\x07\x08"
CENTRAL = b"PK\x01\x02"


class Walked:
    """One entry as the walk found it."""

    def __init__(self, offset, name, flags, method, header, data, content, descriptor):
        self.offset = offset          # of its local header
        self.name = name
        self.flags = flags
        self.method = method
        self.header = header          # the local header's bytes
        self.data = data              # the stored (compressed) bytes
        self.content = content        # the bytes after inflating
        self.descriptor = descriptor  # its bytes, b"" when none


def _zip64_sizes(extra):
    at = 0
    while at + 4 <= len(extra):
        ident, size = struct.unpack_from("<HH", extra, at)
        if ident == 1:
            return extra[at + 4:at + 4 + size]
        at += 4 + size
    return None


def walk(data):
    """The entries of a one-pass archive in order, and the offset of its
    central directory. Raises AssertionError where a streaming reader
    would fail."""
    entries = []
    at = 0
    while data[at:at + 4] == LOCAL:
        (_, flags, method, _, _, crc, csize, usize, nlen, elen) = struct.unpack_from(
            "<HHHHHIIIHH", data, at + 4)
        header = data[at:at + 30 + nlen + elen]
        name = header[30:30 + nlen]
        extra = header[30 + nlen:]
        start = at + len(header)
        if flags & 8:
            assert method == 8, "an entry of unknown size must end itself: %r" % name
            inflater = zlib.decompressobj(-15)
            content = inflater.decompress(data[start:])
            assert inflater.eof, "deflate data of %r does not end" % name
            end = len(data) - len(inflater.unused_data)
            descriptor = data[end:end + 24]
            assert descriptor[:4] == DESCRIPTOR, "descriptor of %r has no signature" % name
            dcrc, dcsize, dusize = struct.unpack_from("<IQQ", descriptor, 4)
            assert dcrc == zlib.crc32(content), "descriptor CRC of %r" % name
            assert dcsize == end - start and dusize == len(content), "descriptor sizes of %r" % name
            entries.append(Walked(at, name, flags, method, header, data[start:end], content, descriptor))
            at = end + 24
        else:
            if csize == 0xFFFFFFFF:
                z64 = _zip64_sizes(extra)
                usize, csize = struct.unpack_from("<QQ", z64, 0)
            stored = data[start:start + csize]
            content = stored if method == 0 else zlib.decompress(stored, -15)
            assert zlib.crc32(content) == crc and len(content) == usize, "sums of %r" % name
            entries.append(Walked(at, name, flags, method, header, stored, content, b""))
            at = start + csize
    assert data[at:at + 4] == CENTRAL, "no central directory after the entries"
    return entries, at
