"""Random streams through Image.open (with the plugin) and tgafilter.load, for test_streams.py:
a seeded sequence of inputs that are not files on disk (sound files made by the package, the
same mutated and cut, random bytes), each finite or followed by endless zeros or noise, read
through a buffered reader over a stream that counts what it hands out.

    python3 stream_fuzz.py SEED STEPS

Every step must end in a picture or an expected refusal, take no more of the stream than the
most a file of its header holds (and one buffer), and a finite input that opens must give the
pixels tgafilter.loads gives of the same bytes. The peak memory must stay within the 512 MB the
fuzz targets of the readers are held to. Exits 0 and prints "done: N steps" when all held, 1
with the step's description when one did not; each step is printed before it runs.
"""
import ctypes
import io
import random
import resource
import sys
import warnings

import numpy as np
from PIL import Image, UnidentifiedImageError

import tgafilter
import tgafilter.pillow  # noqa: F401  (registers the plugin)
from tgafilter import _library

_library.lib.TgaHeaderInputBound.restype = ctypes.c_uint64
_library.lib.TgaHeaderInputBound.argtypes = [ctypes.c_char_p]

HEADER = 18
# Pictures past this many pixels are refused by their header, which keeps every bound small.
MOST_PIXELS = 1 << 21
# Past this a stream counts as read to its end: far more than any bound under MOST_PIXELS.
ENDLESS = 64 << 20
MEMORY_LIMIT = 512 << 20


class Stream(io.RawIOBase):
    """`data`, then nothing, zeros or noise without end; counts what it hands out."""

    def __init__(self, data, tail, seed):
        self.data, self.tail, self.seed, self.at, self.taken = data, tail, seed, 0, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_END:
            if self.tail != "end":
                raise OSError("an endless stream has no end")
            offset += len(self.data)
        elif whence == io.SEEK_CUR:
            offset += self.at
        self.at = max(0, offset)
        return self.at

    def tell(self):
        return self.at

    def bytes_at(self, at, size):
        piece = self.data[at:at + size]
        if len(piece) < size and self.tail != "end":
            rest = size - len(piece)
            piece += bytes(rest) if self.tail == "zeros" else random.Random(self.seed + at).randbytes(rest)
        return piece

    def readinto(self, buffer):
        size = len(buffer)
        if self.taken + size > ENDLESS:
            raise AssertionError("read on past %d bytes of a stream" % ENDLESS)
        piece = self.bytes_at(self.at, size)
        buffer[:len(piece)] = piece
        self.at += len(piece)
        self.taken += len(piece)
        return len(piece)


def sound_files(rng):
    pictures = [rng.integers(0, 256, (7, 9, 3), dtype=np.uint8),
                rng.integers(0, 256, (5, 4, 4), dtype=np.uint8),
                rng.integers(0, 256, (6, 6), dtype=np.uint8),
                np.repeat(rng.integers(0, 256, (40, 1, 3), dtype=np.uint8), 30, axis=1)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return [tgafilter.dumps(pictures[0]), tgafilter.dumps(pictures[0], rle=True),
                tgafilter.dumps(pictures[1], depth=16), tgafilter.dumps(pictures[1], rle=True, thumbnail=True),
                tgafilter.dumps(pictures[2]), tgafilter.dumps(pictures[3], depth=8, rle=True),
                tgafilter.dumps(pictures[3], plain=True, origin=None)]


def mutated(choice, files):
    data = bytearray(choice.choice(files))
    for _ in range(choice.randrange(4)):
        kind = choice.randrange(4)
        if kind == 0 and data:
            data[choice.randrange(min(len(data), HEADER))] = choice.randrange(256)
        elif kind == 1 and data:
            data[choice.randrange(len(data))] ^= 1 << choice.randrange(8)
        elif kind == 2:
            del data[choice.randrange(len(data) + 1):]
        else:
            at = choice.randrange(12, 16)
            if len(data) > at:
                data[at] = choice.choice([0, 1, 255])
    return bytes(data)


def bound_of(data):
    if len(data) < HEADER:
        return HEADER
    return _library.lib.TgaHeaderInputBound(bytes(data[:HEADER]))


def through_pillow(stream):
    # The plugin alone: Pillow's own may claim the bytes and read what they like (its CUR
    # plugin takes every stream that starts 00 00 02 00, as many TGA files do).
    with Image.open(io.BufferedReader(stream), formats=["TGA"]) as image:
        return np.asarray(image.convert("RGBA"))


def through_load(stream):
    return tgafilter.load(io.BufferedReader(stream), mode="rgba", max_pixels=MOST_PIXELS)


def main():
    seed, steps = int(sys.argv[1]), int(sys.argv[2])
    choice = random.Random(seed)
    files = sound_files(np.random.default_rng(seed))
    Image.MAX_IMAGE_PIXELS = MOST_PIXELS // 2
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    for step in range(steps):
        kind = choice.randrange(3)
        if kind == 0:
            data = choice.choice(files)
        elif kind == 1:
            data = mutated(choice, files)
        else:
            data = bytes(choice.randrange(256) for _ in range(choice.randrange(64)))
        tail = choice.choice(["end", "zeros", "noise"])
        path = choice.choice(["pillow", "load"])
        print("step %d: %s, %d bytes (%s), then %s" % (step, path, len(data), data[:HEADER].hex(), tail), flush=True)
        stream = Stream(data, tail, seed * 1000003 + step)
        try:
            got = (through_pillow if path == "pillow" else through_load)(stream)
        except (UnidentifiedImageError, tgafilter.Error, Image.DecompressionBombError):
            got = None
        # The header is judged before more is read; a buffered reader reads ahead one buffer.
        most = bound_of(stream.bytes_at(0, HEADER)) + io.DEFAULT_BUFFER_SIZE
        if stream.taken > most:
            print("FAILED: took %d bytes of the stream, more than %d" % (stream.taken, most))
            return 1
        if got is not None and tail == "end":
            expected = tgafilter.loads(data, mode="rgba", max_pixels=MOST_PIXELS)
            if not np.array_equal(got, expected):
                print("FAILED: the picture differs from tgatool.loads of the same bytes")
                return 1
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    if grown > MEMORY_LIMIT:
        print("FAILED: the peak memory grew by %d MB" % (grown >> 20))
        return 1
    print("done: %d steps, peak memory grown by %d MB" % (steps, grown >> 20))
    return 0


if __name__ == "__main__":
    sys.exit(main())
