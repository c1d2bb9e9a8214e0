"""Pillow for tga_bench: one Python process that stays up for the whole run and answers one
command per line on standard input, one line on standard output. Timed commands measure
inside Python, around the Pillow calls alone, so that neither the pipe nor the interpreter's
start-up counts.

  load PATH                      -> "ok SECONDS": Image.open(PATH).load()
  decode PATH OUT                -> "ok MODE WIDTH HEIGHT": the pixels as RGB or RGBA bytes in
                                    OUT (palettes expanded), to check before timing
  picture NAME MODE W H RAW [PAL]-> "ok": keeps an image made from raw bytes (PAL: 768 bytes
                                    of RGB palette for mode P)
  save NAME OUT raw|rle          -> "ok SECONDS": image.save(OUT, format="TGA", compression=...)
  drop NAME                      -> "ok"
  convert PATH OUT               -> "ok SECONDS": the file's bytes (read before timing) opened,
                                    loaded and saved to OUT as an uncompressed TGA
Anything that fails answers "error WORDS".
"""
import io
import sys
import time

from PIL import Image

Image.MAX_IMAGE_PIXELS = None
pictures = {}


def answer(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def run(words):
    command = words[0]
    if command == "load":
        # Timed around open and load alone; closing and freeing the picture come after, as the
        # other contenders free theirs outside the timing.
        start = time.perf_counter()
        image = Image.open(words[1])
        image.load()
        seconds = time.perf_counter() - start
        image.close()
        del image
        return "ok %.9f" % seconds
    if command == "decode":
        with Image.open(words[1]) as image:
            image.load()
            if image.mode == "P":
                image = image.convert("RGBA" if "transparency" in image.info else "RGB")
            elif image.mode not in ("RGB", "RGBA"):
                image = image.convert("RGBA" if "A" in image.mode else "RGB")
            with open(words[2], "wb") as out:
                out.write(image.tobytes())
            return "ok %s %d %d" % (image.mode, image.width, image.height)
    if command == "picture":
        name, mode, width, height, raw = words[1], words[2], int(words[3]), int(words[4]), words[5]
        with open(raw, "rb") as source:
            image = Image.frombytes(mode, (width, height), source.read())
        if mode == "P":
            with open(words[6], "rb") as source:
                image.putpalette(source.read())
        pictures[name] = image
        return "ok"
    if command == "save":
        image = pictures[words[1]]
        start = time.perf_counter()
        if words[3] == "rle":
            image.save(words[2], format="TGA", compression="tga_rle")
        else:
            image.save(words[2], format="TGA")
        return "ok %.9f" % (time.perf_counter() - start)
    if command == "convert":
        with open(words[1], "rb") as source:
            data = source.read()
        start = time.perf_counter()
        with Image.open(io.BytesIO(data)) as image:
            image.load()
            image.save(words[2], format="TGA")
        return "ok %.9f" % (time.perf_counter() - start)
    if command == "drop":
        pictures.pop(words[1], None)
        return "ok"
    return "error unknown command " + command


def main():
    answer("ready Pillow " + Image.__version__)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            answer(run(words))
        except Exception as problem:  # the benchmark reports it and stops
            answer("error " + " ".join(str(problem).split()))


main()
