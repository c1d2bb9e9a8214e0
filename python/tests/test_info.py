"""info() reports what `tgatool info --json` reports, agrees with the corpus's independent
header records, and refuses files as tgatool info does."""
import io
import json
import os
import subprocess

import numpy as np
import pytest

import tgafilter
from support import corpus_files, missing_corpus, tgatool, work_folder
from tga_test_support import missing

CORPUS = corpus_files()

# Keys of the corpus's reference records and the keys info() gives the same facts under.
REFERENCE_KEYS = {"width": "width", "height": "height", "depth": "bits_per_pixel", "image_type": "image_type",
                  "colormap_type": "colour_map_type", "cmap_first_index": "colour_map_first",
                  "cmap_length": "colour_map_length", "cmap_entry_size": "colour_map_entry_size",
                  "x_origin": "x_origin", "y_origin": "y_origin", "origin": "origin",
                  "attribute_bits": "attribute_bits", "id_length": "image_id_length", "file_bytes": "file_size",
                  "tga2_footer": "tga2_footer", "extension_offset": "extension_offset",
                  "developer_offset": "developer_offset"}


def reference_of(path):
    name = os.path.splitext(os.path.basename(path))[0] + ".json"
    with open(os.path.join(os.path.dirname(os.path.dirname(path)), "ref", name)) as f:
        return json.load(f)


def tgatool_info(paths, json_form):
    result = subprocess.run([tgatool(), "info"] + (["--json"] if json_form else []) + list(paths),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if json_form and (result.returncode == 2 or b"tgatool: --json: " in result.stderr):
        missing("this tgatool has no `info --json` yet")
    assert result.returncode in (0, 1), result.stderr
    return result


def test_corpus_facts_agree_with_the_reference_records():
    if not CORPUS:
        missing_corpus()
    compared = 0
    for path in CORPUS:
        try:
            facts = tgafilter.info(path)
        except tgafilter.Error:
            continue
        reference = reference_of(path)
        assert facts["file"] == path
        # The records give the footer's offsets only for files that have a footer.
        theirs = {ours: reference.get(key, 0) if key.endswith("_offset") else reference[key]
                  for key, ours in REFERENCE_KEYS.items()}
        assert {key: facts[key] for key in theirs} == theirs, os.path.basename(path)
        compared += 1
    assert compared > 100


def test_refusals_are_tgatools():
    if not CORPUS:
        missing_corpus()
    folder = work_folder("refusals")
    paths = CORPUS + [os.path.join(folder, "absent.tga"), folder]
    lines = tgatool_info(paths, json_form=False).stderr.decode().splitlines()
    refused = 0
    for path in paths:
        line = next((line for line in lines if line.startswith("tgatool: %s: " % path)), None)
        if line is None:
            tgafilter.info(path)
            continue
        with pytest.raises(tgafilter.Error) as raised:
            tgafilter.info(path)
        assert "tgatool: " + str(raised.value) == line
        refused += 1
    assert refused >= 3


def test_same_as_tgatool_info_json():
    if not CORPUS:
        missing_corpus()
    result = tgatool_info(CORPUS, json_form=True)
    reported = [json.loads(line) for line in result.stdout.decode().splitlines() if line.strip()]
    by_file = {entry["file"]: entry for entry in reported}
    assert len(by_file) > 100
    for path, entry in by_file.items():
        assert tgafilter.info(path) == entry


def test_long_names_and_any_bytes(monkeypatch):
    """A report longer than the first buffer, and a file name that is not UTF-8."""
    picture = np.zeros((2, 3, 3), np.uint8)
    folder = work_folder("names")
    # A path of 4090 bytes, just short of Linux's limit of 4096 with its end: its report is longer
    # than the first 4096-byte buffer. Relative to the work folder, so that it stays within the
    # limit however deep the build is.
    monkeypatch.chdir(folder)
    wanted = 4090 - len("/a.tga")
    deep = "d" * 200
    while wanted - len(deep) > 250:
        deep = os.path.join(deep, "d" * 200)
    deep = os.path.join(deep, "d" * (wanted - len(deep) - 1))
    os.makedirs(deep, exist_ok=True)
    path = os.path.join(deep, "a.tga")
    assert len(path) == 4090
    tgafilter.save(path, picture)
    facts = tgafilter.info(path)
    assert facts["file"] == path and (facts["width"], facts["height"]) == (3, 2)
    odd = os.path.join(os.fsencode(folder), b"\xff\xfe.tga")
    tgafilter.save(odd, picture)
    assert tgafilter.info(odd)["file"] == os.fsdecode(os.path.join(os.fsencode(folder), b"")) + "\ufffd\ufffd.tga"


class Trickle:
    """A file object that hands out a few bytes a read, as a pipe may."""

    def __init__(self, data):
        self.data = data

    def read(self, size=-1):
        size = len(self.data) if size is None or size < 0 else min(size, 7)
        piece, self.data = self.data[:size], self.data[size:]
        return piece


def tgatool_info_of_stdin(path):
    """`tgatool info --json -` of the file on standard input: its dict, or its line of refusal
    less "tgatool: -: "."""
    with open(path, "rb") as f:
        result = subprocess.run([tgatool(), "info", "--json", "-"], stdin=f, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    assert result.returncode in (0, 1), result.stderr
    if result.returncode == 1:
        line = result.stderr.decode().strip()
        assert line.startswith("tgatool: -: "), line
        return line[len("tgatool: -: "):]
    return json.loads(result.stdout)


def test_file_objects_are_read_as_tgatool_reads_standard_input():
    """info() of a file object (open, in memory, a trickle, and one that stands past other
    bytes) gives what `tgatool info --json -` gives ("file" None), or refuses in its words:
    what info(path) describes but is past a load's limits among them, since a stream is held
    in memory."""
    if not CORPUS:
        missing_corpus()
    described = refused = 0
    for path in CORPUS:
        with open(path, "rb") as f:
            data = f.read()
        past_junk = io.BytesIO(b"junk" + data)
        past_junk.seek(4)
        expected = tgatool_info_of_stdin(path)
        with open(path, "rb") as opened:
            for stream in (opened, io.BytesIO(data), Trickle(data), past_junk):
                if isinstance(expected, dict):
                    assert tgafilter.info(stream) == dict(expected, file=None), path
                    continue
                with pytest.raises(tgafilter.Error) as raised:
                    tgafilter.info(stream)
                assert (str(raised.value), raised.value.filename) == (expected, None)
        if isinstance(expected, dict):
            assert dict(expected, file=path) == tgafilter.info(path)
            described += 1
        else:
            refused += 1
    assert described > 100 and refused >= 5
