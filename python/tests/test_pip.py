"""pip installs the package from the source tree into a fresh virtual environment, offline, with
the project's version and licence and its type hints; the installed package finds the host
library through TGAFILTER_LIBRARY or where the system's loader looks, and loads and saves."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from support import work_folder
from tga_test_support import SOURCE, missing

PACKAGE_SOURCE = os.path.join(SOURCE, "python")

USE = r"""
import json, os, sys
import numpy as np
import tgafilter
picture = np.random.default_rng(4).integers(0, 256, (33, 47, 4), dtype=np.uint8)
path = os.path.join(sys.argv[1], "saved.tga")
tgafilter.save(path, picture, rle=True)
again = tgafilter.load(path)
print(json.dumps({"package": tgafilter.__file__, "version": tgafilter.__version__, "host": tgafilter.host_library,
                  "filter": tgafilter.filter_library, "same": bool(np.array_equal(again, picture)),
                  "info": tgafilter.info(path)["compression"]}))
"""

METADATA = r"""
import importlib.metadata as m, json
d = m.metadata("tgafilter")
files = [str(f) for f in m.files("tgafilter")]
print(json.dumps({"version": d["Version"], "license": d["License"], "requires": m.requires("tgafilter"),
                  "typed": "tgafilter/py.typed" in files, "files": files}))
"""

# A user's script, checked by mypy against the installed package: the well-typed calls pass, the
# ill-typed one is found (so mypy read the package's hints rather than treating it as Any).
TYPED_USE = """
import numpy as np
import numpy.typing
import tgafilter

pixels: numpy.typing.NDArray[np.uint8] = tgafilter.load("in.tga", rows=(0, 10), mode="rgba")
tgafilter.save("out.tga", pixels, depth=24, rle=True)
data: bytes = tgafilter.dumps(pixels)
facts = tgafilter.info("in.tga")
width: int = facts["width"]
tgafilter.save("out.tga", pixels, depth="24")
"""


def clean_environment(**extra):
    """The environment of a user's shell: nothing of the build tree on Python's or the loader's
    path, nothing that would let pip reach an index."""
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "TGAFILTER_LIBRARY") and not k.startswith("PIP_")}
    environment.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
    environment.update(extra)
    return environment


def run(command, **kwargs):
    kwargs.setdefault("env", clean_environment())
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600, **kwargs)


def checked(command, **kwargs):
    result = run(command, **kwargs)
    assert result.returncode == 0, "%s: exit %d\n%s\n%s" % (" ".join(command), result.returncode,
                                                           result.stdout.decode()[-3000:], result.stderr.decode()[-3000:])
    return result.stdout.decode()


def source_listing():
    listing = set()
    for folder, folders, files in os.walk(PACKAGE_SOURCE):
        folders[:] = [f for f in folders if f != "__pycache__"]
        listing.update(os.path.join(folder, name) for name in folders + files)
    return listing


def project_version():
    """The CMake project's version, which the build passes to the tests."""
    version = os.environ.get("TGA_PROJECT_VERSION")
    if not version:
        missing("TGA_PROJECT_VERSION is not set")
    return version


def build_library():
    build = os.environ.get("TGA_BUILD_DIR")
    if not build:
        missing("TGA_BUILD_DIR is not set")
    soname = os.environ.get("TGA_HOST_SONAME")
    if not soname:
        missing("TGA_HOST_SONAME is not set")
    library = os.path.join(build, "lib", soname)
    if not os.path.exists(library):
        missing("the host library was not built (%s)" % library)
    return library


@pytest.fixture(scope="module")
def venv():
    for module, package in (("venv", "python3-venv"), ("pip", "python3-pip"), ("setuptools", "python3-setuptools"),
                            ("wheel", "python3-wheel")):
        if run([sys.executable, "-c", "import " + module]).returncode != 0:
            missing("%s is not installed for %s" % (package, sys.executable))
    folder = work_folder("pip")
    environment = os.path.join(folder, "venv")
    shutil.rmtree(environment, ignore_errors=True)
    # numpy (and Pillow, mypy) from the system, as Debian installs them.
    checked([sys.executable, "-m", "venv", "--system-site-packages", environment])
    before = source_listing()
    checked([os.path.join(environment, "bin", "python"), "-m", "pip", "install", "--no-build-isolation",
             "--no-cache-dir", PACKAGE_SOURCE])
    # The build left nothing in the source tree (no build/ or egg-info folder).
    assert source_listing() == before
    return environment


def python_of(environment):
    return os.path.join(environment, "bin", "python")


@pytest.mark.parametrize("finding", ["setting", "loader-path"])
def test_installed_package_loads_and_saves(venv, finding):
    library = build_library()
    if finding == "setting":
        environment = clean_environment(TGAFILTER_LIBRARY=library)
    else:
        environment = clean_environment(LD_LIBRARY_PATH=os.path.dirname(library))
    folder = work_folder("pip-" + finding)
    found = json.loads(checked([python_of(venv), "-c", USE, folder], env=environment, cwd="/"))
    assert found["package"].startswith(os.path.realpath(venv) + os.sep) or found["package"].startswith(venv + os.sep)
    assert os.path.realpath(found["host"]) == os.path.realpath(library)
    assert os.path.dirname(os.path.realpath(found["filter"])) == os.path.dirname(os.path.realpath(library))
    assert found["same"] and found["info"] != "none"
    assert found["version"] == project_version()


def test_without_the_library_the_import_says_what_to_do(venv):
    result = run([python_of(venv), "-c", "import tgafilter; print(tgafilter.host_library)"], cwd="/")
    if result.returncode == 0:
        # The system has the library installed: the loader found it there, not in the build.
        found = result.stdout.decode().strip()
        assert not os.path.realpath(found).startswith(os.path.realpath(os.environ.get("TGA_BUILD_DIR", "/nowhere")))
        return
    message = result.stderr.decode().strip().splitlines()[-1]
    assert message.startswith("ImportError: tgafilter: cannot load the host library libtgahost.so")
    assert "TGAFILTER_LIBRARY" in message


def test_metadata_version_licence_and_hints(venv):
    found = json.loads(checked([python_of(venv), "-c", METADATA], cwd="/"))
    assert found["version"] == project_version()
    assert found["license"] == "MIT"
    assert any(r.startswith("numpy") for r in found["requires"])
    assert found["typed"], found["files"]
    assert any(f.endswith("LICENSE") for f in found["files"])


def test_type_checker_reads_the_hints(venv):
    if run([python_of(venv), "-m", "mypy", "--version"]).returncode != 0:
        missing("mypy is not installed for %s" % sys.executable)
    folder = work_folder("pip-mypy")
    script = os.path.join(folder, "use.py")
    with open(script, "w") as f:
        f.write(TYPED_USE)
    result = run([python_of(venv), "-m", "mypy", "--no-incremental", "--cache-dir", os.path.join(folder, "cache"),
                  "--strict-optional", "use.py"], cwd=folder)
    report = result.stdout.decode()
    errors = [line for line in report.splitlines() if ": error:" in line]
    # Only the last call is wrong: depth takes an int.
    wrong = [n for n, line in enumerate(TYPED_USE.splitlines(), 1) if 'depth="24"' in line]
    assert len(errors) == 1 and errors[0].startswith("use.py:%d: " % wrong[0]) and '"depth"' in errors[0], report


def test_sdist_and_wheel_build_offline(venv):
    if run([sys.executable, "-c", "import build"]).returncode != 0:
        missing("python3-build is not installed for %s" % sys.executable)
    out = os.path.join(work_folder("pip-build"), "dist")
    shutil.rmtree(out, ignore_errors=True)
    before = source_listing()
    checked([sys.executable, "-m", "build", "--no-isolation", "--outdir", out, PACKAGE_SOURCE])
    assert source_listing() == before
    built = sorted(os.listdir(out))
    version = project_version()
    assert built == ["tgafilter-%s-py3-none-any.whl" % version, "tgafilter-%s.tar.gz" % version], built
    # The wheel was built from the sdist, which has no CMakeLists.txt beside it: its version came
    # from the sdist's metadata. It installs over the first installation.
    checked([python_of(venv), "-m", "pip", "install", "--force-reinstall", "--no-deps", os.path.join(out, built[0])])
    found = json.loads(checked([python_of(venv), "-c", USE, work_folder("pip-wheel")],
                               env=clean_environment(TGAFILTER_LIBRARY=build_library()), cwd="/"))
    assert found["same"] and found["version"] == version
