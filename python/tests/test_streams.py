"""File objects and devices that are not files on disk: a load of a file object and Image.open
judge the first bytes before they read more, and read no more than a file of that header can
hold, so that endless junk (a device, a decompressing reader) is refused at once and endless
bytes after a sound header are left unread."""
import ctypes
import gzip
import io
import os
import random
import resource
import subprocess
import sys

import numpy as np
import pytest

import tgafilter
from tgafilter import _library, _records
from tga_file import RLE, TRUE_COLOUR, header
from tga_test_support import TGA, pillow

Image = pillow()
import tgafilter.pillow  # noqa: E402  (registers the plugin)
from PIL import UnidentifiedImageError  # noqa: E402

_library.lib.TgaHeaderInputBound.restype = ctypes.c_uint64
_library.lib.TgaHeaderInputBound.argtypes = [ctypes.c_char_p]

# Past this a test's stream counts as read to its end.
ENDLESS = 64 << 20


def bound_of(head):
    return _library.lib.TgaHeaderInputBound(head)


class Endless(io.RawIOBase):
    """A seekable stream that never ends: `head`, then zeros or seeded random bytes; it
    counts the bytes handed out and fails a read that would take it all."""

    def __init__(self, head=b"", noise=False):
        self.head, self.noise, self.at, self.taken = head, noise, 0, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        assert whence == io.SEEK_SET, "an endless stream has no end to seek from"
        self.at = offset
        return self.at

    def tell(self):
        return self.at

    def readinto(self, buffer):
        size = len(buffer)
        assert self.taken + size <= ENDLESS, "read on past %d bytes of an endless stream" % ENDLESS
        data = bytes(self.head[self.at:self.at + size])
        if len(data) < size:
            rest = size - len(data)
            data += random.Random(self.at).randbytes(rest) if self.noise else bytes(rest)
        buffer[:size] = data
        self.at += size
        self.taken += size
        return size

    def readall(self):
        raise AssertionError("read to the end of an endless stream")


SOUND = [
    ("24-bit", header(TRUE_COLOUR, 100, 80, 24), (80, 100, 3)),
    ("RLE 32-bit", header(TRUE_COLOUR | RLE, 100, 80, 32), (80, 100, 4)),
    ("colour-mapped", header(TGA["TGA_TYPE_COLOUR_MAPPED"], 64, 32, 8, map_length=256, entry_size=24), (32, 64, 3)),
]
JUNK = [("zeros", b"", False), ("noise", b"", True),
        ("a colour-map type of 2", header(TRUE_COLOUR, 9, 9, 24, map_type=2), False),
        ("a refused depth", header(TRUE_COLOUR, 100, 80, 13), True)]


@pytest.mark.parametrize("name,head,noise", JUNK, ids=[case[0] for case in JUNK])
def test_junk_is_refused_by_its_first_bytes(name, head, noise):
    stream = Endless(head, noise)
    with pytest.raises(tgafilter.Error):
        tgafilter.load(io.BufferedReader(stream))
    # A buffered reader reads ahead one buffer at most.
    assert stream.taken <= io.DEFAULT_BUFFER_SIZE
    stream = Endless(head, noise)
    with pytest.raises(UnidentifiedImageError):
        Image.open(io.BufferedReader(stream))
    assert stream.taken <= io.DEFAULT_BUFFER_SIZE


@pytest.mark.parametrize("name,head,shape", SOUND, ids=[case[0] for case in SOUND])
def test_sound_header_then_endless_bytes_reads_no_further_than_the_header_allows(name, head, shape):
    for open_image in (tgafilter.load, lambda fp: np.asarray(Image.open(fp))):
        stream = Endless(head)
        loaded = open_image(io.BufferedReader(stream))
        assert loaded.shape == shape or loaded.shape == shape[:2]
        assert TGA["TGA_HEADER_SIZE"] < stream.taken <= bound_of(head) + io.DEFAULT_BUFFER_SIZE


def test_a_stream_is_read_from_where_it_stands():
    data = tgafilter.dumps(np.full((2, 3, 3), 7, np.uint8))
    stream = io.BytesIO(b"junk" + data + b"trailing bytes")
    stream.seek(4)
    assert (tgafilter.load(stream) == 7).all()


def test_a_header_past_the_limits_is_refused_before_more_is_read():
    stream = Endless(header(TRUE_COLOUR, 30000, 30000, 32))
    with pytest.raises(tgafilter.Error) as raised:
        tgafilter.load(io.BufferedReader(stream), max_bytes=1 << 20)
    assert raised.value.code == _records.TGA_HOST_ERROR_LIMIT
    assert stream.taken <= io.DEFAULT_BUFFER_SIZE
    stream = Endless(header(TRUE_COLOUR, 30000, 30000, 32))
    with pytest.raises(Image.DecompressionBombError):
        Image.open(io.BufferedReader(stream))
    assert stream.taken <= io.DEFAULT_BUFFER_SIZE


def test_a_file_object_of_text_is_refused():
    with pytest.raises(TypeError):
        tgafilter.load(io.StringIO("not bytes at all"))


ACCEPTED = [(bytes([0, 0, 2]), True), (bytes([0, 1, 9]), True), (bytes([5, 0, 11]), True), (bytes([0, 0, 3]), True),
            (bytes([0, 0, 0]), False), (bytes([0, 2, 2]), False), (bytes([0, 0, 4]), False),
            (bytes([0, 0, 12]), False), (bytes([0, 0, 0x12]), False), (bytes([0, 0]), False)]


@pytest.mark.parametrize("prefix,accepted", ACCEPTED)
def test_pillows_first_look_takes_what_the_filter_reads(prefix, accepted):
    assert bool(tgafilter.pillow._accept(prefix + bytes(13))) is accepted


DEVICES = r"""
import gzip, os, resource, sys
import numpy, tgafilter, tgafilter.pillow
from PIL import Image, UnidentifiedImageError
# An address space that cannot hold what these read to their ends.
mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + (1 << 30),) * 2)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for name in ("/dev/zero", "/dev/urandom", sys.argv[1]):
    for read in (Image.open, tgafilter.load):
        with gzip.open(name) if name.endswith(".gz") else open(name, "rb") as opened:
            try:
                read(opened)
            except (UnidentifiedImageError, tgafilter.Error):
                pass
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


def test_devices_and_decompressing_readers_are_refused_at_once(tmp_path):
    """Image.open and a load of /dev/zero, /dev/urandom and a gzip member of 256 MiB of zeros, in
    a process whose address space would not hold them: the peak memory grows by less than 16 MB."""
    member = tmp_path / "zeros.gz"
    with gzip.open(member, "wb", compresslevel=1) as out:
        block = bytes(1 << 20)
        for _ in range(256):
            out.write(block)
    result = subprocess.run([sys.executable, "-c", DEVICES, str(member)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=120, env=os.environ)
    assert result.returncode == 0, result.stdout
    assert int(result.stdout) < 16, result.stdout


@pytest.mark.parametrize("seed", range(1, 5))
def test_random_streams(seed):
    """Seeded random streams (python/tests/stream_fuzz.py, 2000 steps each) through Image.open and
    load(): sound, mutated, cut and random files, finite or followed by endless zeros or noise."""
    result = subprocess.run([sys.executable, "-X", "faulthandler", os.path.join(os.path.dirname(__file__),
                                                                                 "stream_fuzz.py"), str(seed), "2000"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600, env=os.environ)
    log = result.stdout.decode(errors="replace")
    assert result.returncode == 0, "seed %d: exit %d; the end of its log:\n%s" % (
        seed, result.returncode, "\n".join(log.splitlines()[-40:]))
    assert log.splitlines()[-1].startswith("done: 2000 steps"), log[-2000:]
