#!/usr/bin/env python3
"""Round trips of the TGA 2.0 extension area through a peer that reads it:

    metadata.py --peer openimageio|graphicsmagick --tgatool T --work DIR

1. A control: a file crafted here with every field the writer fills (author, four comment
   lines, date, software ID and version, attribute type, a postage stamp) must read back through
   the peer's metadata reader (`oiiotool --info -v`, `gm identify -verbose`) as written, so a
   failure in step 2 is ours and not the parsing of the peer's words.
2. The writer: `tgatool encode --author --comment (x4) --thumbnail` of an RGBA picture; every
   field tgatool info reports must be what was asked for, and the peer must read the same; the
   postage stamp, through OpenImageIO, must be the picture in small, in both origins.
3. GraphicsMagick and the postage stamp: files with a stamp whose first byte of pixels is 1, 2,
   3, 9, 10 or 11 (an image type) must read as the pictures they hold. GraphicsMagick takes
   the bytes straight after the pixels for another image's header: a stamp there (its width,
   height, then that byte) made it refuse the file; the extension area, which comes first now,
   begins with its size and an author's text.
Step 2 skips (exit 77) with a message while tgatool encode has no --author, --comment and
--thumbnail; a peer that is not installed skips the test, and fails it on CI (CI=true).

What each peer shows (found with the control): OpenImageIO reports Artist, ImageDescription (the
non-empty comment lines joined by newlines), DateTime, Software ("ID version" with the version
as a number and its letter), targa:alpha_type and the thumbnail; GraphicsMagick reports Creator,
Software (the ID only) and TGA:file.comment (the first comment line only), no date.
"""

import argparse
import json
import os
import re
import shutil
import sys

import crossread
from tga_file import TRUE_COLOUR, postage_stamp, tga_file, with_tga2_ending
from tga_test_support import SKIP, TGA, Picture, exit_code, expand_channels, missing, parse_netpbm, run, save_png

AUTHOR = "Ann Author"
COMMENTS = ["A first line", "the second, with punctuation: (1/2) & more", "a third line", "and a fourth"]
WRITER_OPTIONS = ["--author", "--comment", "--thumbnail"]


def quadrants(width, height):
    """Red, green and blue opaque quadrants (top left, top right, bottom left) and a translucent
    grey one: every sensible downscale keeps their colours away from the edges."""
    colours = [(220, 30, 20, 255), (30, 200, 40, 255), (20, 40, 210, 255), (128, 128, 128, 128)]
    data = bytearray()
    for y in range(height):
        for x in range(width):
            data += bytes(colours[(2 if y >= height // 2 else 0) + (1 if x >= width // 2 else 0)])
    return Picture(width, height, data), colours


def craft(path, picture, stamp):
    """A 32-bit TGA 2.0 file of `picture` with an extension area holding every field the writer
    fills and `stamp` as its postage stamp; the fields as a dict."""
    def bgra(p):
        """Bottom row first, as the file's origin says; the postage stamp has the same."""
        data = bytearray(p.rgba)
        data[0::4], data[2::4] = p.rgba[2::4], p.rgba[0::4]
        row = p.width * 4
        return b"".join(bytes(data[y * row:(y + 1) * row]) for y in reversed(range(p.height)))

    fields = {"author": AUTHOR, "comments": COMMENTS, "date": (2024, 3, 14, 15, 9, 26), "software": "crossread",
              "version": "1.25c", "attribute_type": TGA["TGA_ATTRIBUTES_ALPHA"], "stamp": (stamp.width, stamp.height)}
    year, month, day, hour, minute, second = fields["date"]
    body = tga_file(TRUE_COLOUR, picture.width, picture.height, 32, 8, bgra(picture))
    with open(path, "wb") as f:
        f.write(with_tga2_ending(body, stamp=postage_stamp(stamp.width, stamp.height, bgra(stamp)),
                                 author=AUTHOR.encode("ascii"), comments=[c.encode("ascii") for c in COMMENTS],
                                 date=(month, day, year, hour, minute, second), software=b"crossread", version=125,
                                 letter=b"c", attribute_type=fields["attribute_type"]))
    return fields


# ----------------------------------------------------------------------------- what we report

def our_fields(tgatool, path):
    """The extension area as tgatool info --json reports it, in the terms of craft()'s fields;
    None for a field it does not report."""
    result = run([tgatool, "info", "--json", path])
    if result.returncode != 0:
        raise AssertionError("tgatool info %s: %s" % (path, result.stderr.decode(errors="replace")))
    info = json.loads(result.stdout.decode())
    comments = []
    for key in sorted((k for k in info if k.startswith("comment")), key=lambda k: [int(n) for n in
                                                                                     re.findall(r"\d+", k)] or [0]):
        value = info[key]
        comments += value if isinstance(value, list) else [value] if value else []
    stamp = None
    for key, value in info.items():
        if "stamp" in key and isinstance(value, str) and re.fullmatch(r"\d+ ?x ?\d+", value):
            stamp = tuple(int(n) for n in re.findall(r"\d+", value))
    widths = [v for k, v in info.items() if "stamp" in k and k.endswith("width")]
    heights = [v for k, v in info.items() if "stamp" in k and k.endswith("height")]
    if widths and heights:
        stamp = (widths[0], heights[0])
    attribute = [v for k, v in info.items() if "attribute_type" in k]
    software = info.get("software")
    return {"author": info.get("author"), "comments": comments or None, "date": info.get("date"),
            "software": software, "attribute_type": attribute[0] if attribute else None, "stamp": stamp,
            "keys": sorted(info)}


# ----------------------------------------------------------------------------- what the peers show

def oiiotool_attributes(path):
    """`oiiotool --info -v` as {name: value}, quoted values unquoted (they may span lines)."""
    result = run([crossread.program_path("oiiotool"), "--info", "-v", path])
    if result.returncode != 0:
        raise AssertionError("oiiotool --info -v %s: %s" % (path, result.stderr.decode(errors="replace")))
    attributes, name, value = {}, None, None
    for line in result.stdout.decode(errors="replace").splitlines():
        if name is not None:
            value += "\n" + line
            if value.endswith('"'):
                attributes[name], name = value[1:-1], None
            continue
        match = re.match(r"^    (\S.*?): (.*)$", line)
        if not match:
            continue
        key, text = match.groups()
        if text.startswith('"') and (len(text) == 1 or not text.endswith('"')):
            name, value = key, text
        else:
            attributes[key] = text[1:-1] if text.startswith('"') else text
    return attributes


def gm_attributes(path):
    result = run([crossread.program_path("gm"), "identify", "-verbose", path])
    if result.returncode != 0:
        raise AssertionError("gm identify -verbose %s: %s" % (path, result.stderr.decode(errors="replace")))
    attributes = {}
    for line in result.stdout.decode(errors="replace").splitlines():
        match = re.match(r"^  (\S.*?): (.*)$", line)
        if match and match.group(1) not in attributes:
            attributes[match.group(1)] = match.group(2)
    return attributes


def software_parts(text):
    """(ID, version number, letter) of "ID 1.25c" or "ID 1.0b"."""
    match = re.fullmatch(r"(.*?) (\d+(?:\.\d+)?)([A-Za-z]?)", text.strip()) if text else None
    return (match.group(1), float(match.group(2)), match.group(3)) if match else (text, None, "")


def date_digits(value):
    return tuple(int(n) for n in re.findall(r"\d+", value)) if value else None


def thumbnail_of(path):
    import OpenImageIO as oiio
    image = oiio.ImageInput.open(path)
    if image is None:
        raise AssertionError("OpenImageIO cannot open %s: %s" % (path, oiio.geterror()))
    buffer = image.get_thumbnail(0)
    image.close()
    shape = buffer.spec() if buffer is not None else None
    if shape is None or shape.width == 0:
        return None
    pixels = bytes(buffer.get_pixels(oiio.UINT8).tobytes())
    return Picture(shape.width, shape.height, expand_channels(pixels, shape.nchannels))


def check_peer(peer, path, fields, failures):
    """What the peer reads from `path` against the fields it should hold."""
    def expect(what, got, want):
        if got != want:
            failures.append("%s: %s reads %r, the file holds %r" % (os.path.basename(path), what, got, want))

    software_id, version, letter = software_parts(fields["software"])
    if peer == "openimageio":
        attributes = oiiotool_attributes(path)
        expect("OpenImageIO's Artist", attributes.get("Artist"), fields["author"])
        expect("OpenImageIO's ImageDescription", attributes.get("ImageDescription"),
               "\n".join(c for c in fields["comments"] if c))
        expect("OpenImageIO's DateTime", date_digits(attributes.get("DateTime")), date_digits(fields["date"]))
        expect("OpenImageIO's Software", software_parts(attributes.get("Software")), (software_id, version, letter))
        expect("OpenImageIO's targa:alpha_type", attributes.get("targa:alpha_type"), str(fields["attribute_type"]))
        expect("OpenImageIO's thumbnail size", (attributes.get("thumbnail_width"), attributes.get("thumbnail_height")),
               tuple(str(n) for n in fields["stamp"]))
    else:
        attributes = gm_attributes(path)
        expect("GraphicsMagick's Creator", attributes.get("Creator"), fields["author"])
        expect("GraphicsMagick's Software", attributes.get("Software"), software_id)
        expect("GraphicsMagick's TGA:file.comment", attributes.get("TGA:file.comment"), fields["comments"][0])
        if "transparency" not in attributes.get("Type", ""):
            failures.append("%s: GraphicsMagick sees no transparency (Type: %s)" % (os.path.basename(path),
                                                                                 attributes.get("Type")))


def check_stamp(path, picture, colours, failures, top_left=False):
    """The postage stamp, through OpenImageIO: at most 64 x 64, the picture's shape, and each
    quadrant's colour at its centre. OpenImageIO takes every stamp's rows as bottom row first,
    whatever the file's origin, so the stamp of a top-left file comes out upside down."""
    stamp = thumbnail_of(path)
    name = os.path.basename(path)
    if stamp is None:
        failures.append("%s: OpenImageIO finds no thumbnail" % name)
        return
    side = TGA["TGA_POSTAGE_STAMP_MAX_SIDE"]
    if stamp.width > side or stamp.height > side or stamp.width < 2 or stamp.height < 2:
        failures.append("%s: a thumbnail of %dx%d" % (name, stamp.width, stamp.height))
        return
    if abs(stamp.width * picture.height - stamp.height * picture.width) > max(picture.width, picture.height):
        failures.append("%s: a thumbnail of %dx%d for a picture of %dx%d" % (
            name, stamp.width, stamp.height, picture.width, picture.height))
    for i, colour in enumerate(colours):
        x = stamp.width // 4 + (stamp.width // 2 if i % 2 else 0)
        y = stamp.height // 4 + (stamp.height // 2 if i >= 2 else 0)
        if top_left:
            y = stamp.height - 1 - y
        at = (y * stamp.width + x) * 4
        got = tuple(stamp.rgba[at:at + 4])
        # Colours only where the quadrant is opaque: a translucent one may come premultiplied.
        close = all(abs(a - b) <= 2 for a, b in zip(got if colour[3] == 255 else got[3:],
                                                   colour if colour[3] == 255 else colour[3:]))
        if not close:
            failures.append("%s: the thumbnail is %s at (%d, %d), the picture %s there" % (name, got, x, y, colour))


# Stamps whose first pixel begins with a byte GraphicsMagick takes for an image type.
IMAGE_TYPE_BYTES = (1, 2, 3, 9, 10, 11)


def check_graphicsmagick_stamps(tgatool, work, failures):
    """Files of one colour whose postage stamp's first byte of pixels is each of
    IMAGE_TYPE_BYTES (an 8-bit grey file's index, a 24-bit file's blue), in both origins, raw and
    RLE, must read through GraphicsMagick as that colour. The number of files read."""
    gm = crossread.program_path("gm")
    count = 0
    for value in IMAGE_TYPE_BYTES:
        for kind, depth, colour in (("grey", 8, (value, value, value, 255)), ("rgb", 24, (40, 90, value, 255))):
            picture = Picture(6, 5, bytes(colour) * 30)
            source = os.path.join(work, "stamp-%s-%d.png" % (kind, value))
            save_png(source, picture, kind)
            for origin in ("top-left", "bottom-left"):
                for rle in ([], ["--rle"]):
                    name = "stamp-%s-%d-%s%s" % (kind, value, origin, "-rle" if rle else "")
                    tga = os.path.join(work, name + ".tga")
                    made = run([tgatool, "encode", "-q", source, tga, "--depth", str(depth), "--thumbnail",
                                "--origin", origin] + rle)
                    if made.returncode != 0:
                        failures.append("%s: %s" % (name, made.stderr.decode(errors="replace").strip()))
                        continue
                    pam = tga[:-len(".tga")] + ".pam"
                    read = run([gm, "convert", tga, "-depth", "8", pam])
                    if read.returncode != 0 or not os.path.exists(pam):
                        failures.append("%s: GraphicsMagick refuses it: %s" % (
                            name, read.stderr.decode(errors="replace").strip()[-300:]))
                        continue
                    with open(pam, "rb") as f:
                        got = parse_netpbm(f.read())
                    if (got.width, got.height, got.rgba) != (picture.width, picture.height, picture.rgba):
                        failures.append("%s: GraphicsMagick reads %s" % (name, got.first_difference(picture)))
                    count += 1
    return count


def check_ours(path, fields, ours, failures):
    """tgatool info's fields against what the writer was given, and the fields it fills itself."""
    name = os.path.basename(path)
    for key, want in fields.items():
        if ours[key] != want:
            failures.append("%s: tgatool info reports %s %r, the file should hold %r (keys: %s)" % (
                name, key, ours[key], want, ", ".join(ours["keys"])))
    for key in ("software", "date", "stamp"):
        if not ours[key]:
            failures.append("%s: tgatool info reports no %s (keys: %s)" % (name, key, ", ".join(ours["keys"])))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--peer", choices=("openimageio", "graphicsmagick"), required=True)
    parser.add_argument("--tgatool", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    if args.peer == "openimageio":
        for absent in (crossread.program("oiiotool", "openimageio-tools")(args),
                       crossread.python_module("OpenImageIO", "python3-openimageio")(args)):
            if absent:
                missing("OpenImageIO: " + absent)
    elif crossread.program("gm", "graphicsmagick")(args):
        missing("GraphicsMagick: " + crossread.program("gm", "graphicsmagick")(args))
    work = os.path.join(os.path.abspath(args.work), "metadata-" + args.peer)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failures = []
    picture, colours = quadrants(128, 96)

    crafted = os.path.join(work, "crafted.tga")
    stamp, _ = quadrants(32, 24)
    fields = craft(crafted, picture, stamp)
    fields["date"] = "%04d-%02d-%02d %02d:%02d:%02d" % fields["date"]
    fields["software"] = "%s %s" % (fields["software"], fields["version"])
    check_peer(args.peer, crafted, fields, failures)
    if args.peer == "openimageio":
        check_stamp(crafted, picture, colours, failures)

    help_text = run([args.tgatool, "encode", "--help"]).stdout.decode(errors="replace")
    lacking = [o for o in WRITER_OPTIONS if not re.search(r"(^|\s)%s\b" % re.escape(o), help_text)]
    stamps = 0
    if not lacking and args.peer == "graphicsmagick":
        stamps = check_graphicsmagick_stamps(args.tgatool, work, failures)
    for origin in ([] if lacking else ["top-left", "bottom-left"]):
        source = os.path.join(work, "source.png")
        save_png(source, picture, "rgba")
        written = os.path.join(work, "written-%s.tga" % origin)
        command = [args.tgatool, "encode", source, written, "--depth", "32", "--author", AUTHOR, "--thumbnail",
                   "--origin", origin]
        for comment in COMMENTS:
            command += ["--comment", comment]
        result = run(command)
        if result.returncode != 0:
            failures.append("%s: %s" % (" ".join(command[1:]), result.stderr.decode(errors="replace").strip()))
        else:
            ours = our_fields(args.tgatool, written)
            given = {"author": AUTHOR, "comments": COMMENTS, "attribute_type": TGA["TGA_ATTRIBUTES_ALPHA"]}
            check_ours(written, given, ours, failures)
            if ours["software"] and ours["date"] and ours["stamp"]:
                # What the writer chose itself (software, date, the stamp's size) as our info
                # reports it, and the peer must read the same.
                check_peer(args.peer, written, dict(given, software=ours["software"], date=ours["date"],
                                                    stamp=ours["stamp"]), failures)
            if args.peer == "openimageio":
                check_stamp(written, picture, colours, failures, top_left=origin == "top-left")

    for failure in failures:
        print("FAIL " + failure)
    if failures:
        return 1
    print("%s reads the crafted file's extension area as written" % args.peer)
    if lacking:
        print("SKIP: tgatool encode has no %s yet: the writer's round trip waits for them" % ", ".join(lacking))
        return SKIP
    print("%s and tgatool info read what tgatool encode wrote: author, comments, date, software, attribute type, "
          "postage stamp, in both origins" % args.peer)
    if stamps:
        print("GraphicsMagick reads the %d files whose postage stamp begins with a byte of %s" % (
            stamps, ", ".join(map(str, IMAGE_TYPE_BYTES))))
    return 0


if __name__ == "__main__":
    sys.exit(exit_code(main))
