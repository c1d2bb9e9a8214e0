"""info(..., check=True) reads the whole file as `tgatool info --check` does and gives the same
dict: the facts, then "damaged" and "damage"."""
import json
import os
import subprocess

import pytest

import tgafilter
from support import corpus_files, tgatool, work_folder
from tga_file import RLE, TOP_TO_BOTTOM, TRUE_COLOUR, run_packet, tga_file
from tga_test_support import TGA

RAW = tga_file(TRUE_COLOUR, 3, 2, 24, TOP_TO_BOTTOM, bytes(range(18)))
# An 8-bit grey RLE file of 10 x 3 pixels whose last run runs 19 pixels past the picture.
OVERRUN = tga_file(TGA["TGA_TYPE_GREY"] | RLE, 10, 3, 8, TOP_TO_BOTTOM, run_packet(11, b"\5") + run_packet(38, b"\x09"))
FILES = [("sound", RAW, None), ("cut", RAW[:27], "the file is cut short: it ends at byte 27 with 3 of the 6 pixels"),
         ("overrun", OVERRUN, "the last RLE packet runs 19 pixels past the 10 x 3 picture"),
         ("trailing", RAW + b"\0\0", "2 bytes follow the pixels")]


@pytest.mark.parametrize("name, data, damage", FILES, ids=[f[0] for f in FILES])
def test_the_check_is_tgatools(name, data, damage):
    path = os.path.join(work_folder("check"), name + ".tga")
    with open(path, "wb") as f:
        f.write(data)
    checked = tgafilter.info(path, check=True)
    assert checked["damaged"] == (damage is not None)
    assert (checked["damage"] or "").startswith(damage or "")
    result = subprocess.run([tgatool(), "info", "--json", "--check", path], stdout=subprocess.PIPE)
    assert result.returncode == (1 if damage else 0)
    assert json.loads(result.stdout) == checked
    # Without the check, the facts alone, as before.
    facts = tgafilter.info(path)
    assert facts == {k: v for k, v in checked.items() if k not in ("damaged", "damage")}
    assert tgafilter.info(path, check=False) == facts


def test_every_corpus_file_info_reads_is_checked_without_an_error():
    for path in corpus_files():
        try:
            facts = tgafilter.info(path)
        except tgafilter.Error:
            continue
        checked = tgafilter.info(path, check=True)
        assert {k: v for k, v in checked.items() if k not in ("damaged", "damage")} == facts, path
        assert checked["damaged"] == (checked["damage"] is not None), path


@pytest.mark.parametrize("value", [1, "yes", None])
def test_check_is_a_bool(value):
    with pytest.raises(TypeError, match="check must be True or False"):
        tgafilter.info(os.devnull, check=value)
