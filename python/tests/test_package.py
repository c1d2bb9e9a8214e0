"""The package's ctypes records match the C header; it finds the libraries in the build tree and,
installed into a prefix, the installed ones."""
import ctypes
import json
import os
import shutil
import subprocess
import sys

import numpy as np

import tgafilter
from tgafilter import _records
from support import work_folder
from tga_test_support import missing


def layout_from_compiler():
    probe = os.environ.get("TGA_LAYOUT_PROBE", "")
    if not os.access(probe, os.X_OK):
        missing("the layout probe was not built (TGA_LAYOUT_PROBE=%r)" % probe)
    out = subprocess.run([probe], stdout=subprocess.PIPE, check=True).stdout.decode()
    return dict((name, int(value)) for name, value in (line.split() for line in out.splitlines()))


def test_records_match_the_header():
    records = {name: getattr(_records, name) for name in ("TgaHostError", "TgaPicture", "TgaLoadOptions",
                                                           "TgaSaveOptions", "TgaMetadata", "TgaSavePlan", "TgaBytes",
                                                           "TgaFileFacts", "TgaFileCheck")}
    compiled = {name: value for name, value in layout_from_compiler().items() if not name.startswith("TGA_")}
    declared = {}
    for name, record in records.items():
        declared[name] = ctypes.sizeof(record)
        for field, _ in record._fields_:
            declared["%s.%s" % (name, field)] = getattr(record, field).offset
    assert declared == compiled


def test_constants_match_the_header():
    """Every constant the probe prints has the package's value, and the probe prints every
    numeric constant the package mirrors."""
    compiled = {name: value for name, value in layout_from_compiler().items() if name.startswith("TGA_")}
    mirrored = {name: value for name, value in vars(_records).items()
                if name.startswith("TGA_") and isinstance(value, int)}
    assert mirrored == compiled


def test_records_are_those_of_the_built_library():
    """The ABI the records mirror is the one the build made: the library's SONAME."""
    soname = os.environ.get("TGA_HOST_SONAME")
    if not soname:
        missing("TGA_HOST_SONAME is not set")
    assert _records.TGA_HOST_SONAME == soname
    assert os.path.basename(tgafilter.host_library) == soname


def test_version_is_the_projects():
    version = os.environ.get("TGA_PROJECT_VERSION")
    if not version:
        missing("TGA_PROJECT_VERSION is not set")
    assert tgafilter.__version__ == version


def test_build_tree_copy_uses_the_build_trees_libraries():
    build = os.environ.get("TGA_BUILD_DIR")
    if not build:
        missing("TGA_BUILD_DIR is not set")
    lib = os.path.realpath(os.path.join(build, "lib"))
    assert os.path.dirname(os.path.realpath(tgafilter.host_library)) == lib
    assert os.path.dirname(os.path.realpath(tgafilter.filter_library)) == lib


INSTALLED_CHECK = r"""
import json, sys
import numpy as np
import tgafilter
picture = np.full((5, 7, 3), 9, np.uint8)
same = bool(np.array_equal(tgafilter.loads(tgafilter.dumps(picture)), picture))
print(json.dumps({"package": tgafilter.__file__, "host": tgafilter.host_library,
                  "filter": tgafilter.filter_library, "same": same, "version": tgafilter.__version__}))
"""


def test_installed_package_uses_the_installed_libraries():
    build, cmake = os.environ.get("TGA_BUILD_DIR"), os.environ.get("TGA_CMAKE")
    python_dir = os.environ.get("TGA_PYTHON_INSTALL_DIR")
    if not (build and cmake and python_dir):
        missing("TGA_BUILD_DIR, TGA_CMAKE or TGA_PYTHON_INSTALL_DIR is not set")
    prefix = os.path.join(work_folder("install"), "prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    command = [cmake, "--install", build, "--prefix", prefix]
    if os.environ.get("TGA_BUILD_CONFIG"):
        command += ["--config", os.environ["TGA_BUILD_CONFIG"]]
    subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
    # As docs/python.md says: the prefix's package folder on PYTHONPATH, nothing of the build tree.
    environment = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    environment["PYTHONPATH"] = os.path.join(prefix, python_dir)
    result = subprocess.run([sys.executable, "-c", INSTALLED_CHECK], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            cwd="/", env=environment)
    assert result.returncode == 0, result.stderr.decode()
    found = json.loads(result.stdout)
    real_prefix = os.path.realpath(prefix) + os.sep
    for key in ("package", "host", "filter"):
        assert os.path.realpath(found[key]).startswith(real_prefix), (key, found[key])
    assert found["same"] and found["version"] == tgafilter.__version__


def test_arrays_are_plain_numpy_arrays():
    picture = np.random.default_rng(31).integers(0, 256, (3, 4, 3), dtype=np.uint8)
    loaded = tgafilter.loads(tgafilter.dumps(picture))
    assert isinstance(loaded, np.ndarray) and loaded.flags.c_contiguous and loaded.flags.writeable
    assert loaded.dtype == np.uint8 and loaded.shape == (3, 4, 3)
