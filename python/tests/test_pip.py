"""pip installs the package from the source tree into a fresh virtual environment, offline, with
the project's version and licence and its type hints. Built from the source tree, the package
carries the project's libraries and works with none of them on the loader's path, from pip and
from a wheel; with TGAFILTER_SYSTEM_LIBRARIES=1, or from an sdist, it is pure Python and finds
the host library through TGAFILTER_LIBRARY or where the system's loader looks."""
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile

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
kernel = [line.split()[-1] for line in open("/proc/self/maps") if "libimgkernel" in line]
print(json.dumps({"package": tgafilter.__file__, "kernel": kernel[0] if kernel else None, "version": tgafilter.__version__, "host": tgafilter.host_library,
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
                   if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "TGAFILTER_LIBRARY", "TGAFILTER_SYSTEM_LIBRARIES") and not k.startswith("PIP_")}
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


def bundled():
    """The files a package that built the libraries carries, each under its SONAME."""
    names = []
    for setting in ("TGA_KERNEL_SONAME", "TGA_FILTER_SONAME", "TGA_HOST_SONAME"):
        if not os.environ.get(setting):
            missing("%s is not set" % setting)
        names.append("tgafilter/_libs/" + os.environ[setting])
    return sorted(names)


def needs_packaging_tools():
    for module, package in (("venv", "python3-venv"), ("pip", "python3-pip"), ("setuptools", "python3-setuptools"),
                            ("wheel", "python3-wheel")):
        if run([sys.executable, "-c", "import " + module]).returncode != 0:
            missing("%s is not installed for %s" % (package, sys.executable))


def fresh_venv(name):
    environment = os.path.join(work_folder(name), "venv")
    shutil.rmtree(environment, ignore_errors=True)
    # numpy (and Pillow, mypy) from the system, as Debian installs them.
    checked([sys.executable, "-m", "venv", "--system-site-packages", environment])
    return environment


def pip_install(name, **extra):
    """A fresh venv with the source tree pip-installed into it, as a user installs it: nothing
    of the project's libraries on the loader's path."""
    needs_packaging_tools()
    environment = fresh_venv(name)
    before = source_listing()
    checked([python_of(environment), "-m", "pip", "install", "--no-build-isolation", "--no-cache-dir", PACKAGE_SOURCE],
            env=clean_environment(**extra))
    # The build left nothing in the source tree (no build/ or egg-info folder).
    assert source_listing() == before
    return environment


@pytest.fixture(scope="module")
def venv():
    """The source tree pip-installed as it is: the package builds and carries the libraries."""
    return pip_install("pip")


@pytest.fixture(scope="module")
def system_venv():
    """The source tree pip-installed to use the system's libraries."""
    return pip_install("pip-system", TGAFILTER_SYSTEM_LIBRARIES="1")


def python_of(environment):
    return os.path.join(environment, "bin", "python")


def inside(path, folder):
    return os.path.realpath(path).startswith(os.path.realpath(folder) + os.sep)


def use(environment, folder_name, **extra):
    return json.loads(checked([python_of(environment), "-c", USE, work_folder(folder_name)],
                              env=clean_environment(**extra), cwd="/"))


def assert_works_on_its_own(environment, found):
    """Loaded and saved through the package's own copies of all three libraries."""
    assert inside(found["package"], environment), found
    package = os.path.dirname(found["package"])
    for name in ("host", "filter", "kernel"):
        assert found[name] and os.path.dirname(os.path.realpath(found[name])) == os.path.join(
            os.path.realpath(package), "_libs"), (name, found)
    assert found["same"] and found["info"] != "none"
    assert found["version"] == project_version()


def test_installed_package_works_on_its_own(venv):
    assert_works_on_its_own(venv, use(venv, "pip-own"))


def test_library_setting_is_taken_before_the_package_own(venv):
    library = build_library()
    found = use(venv, "pip-setting", TGAFILTER_LIBRARY=library)
    assert os.path.realpath(found["host"]) == os.path.realpath(library)
    assert os.path.dirname(os.path.realpath(found["filter"])) == os.path.dirname(os.path.realpath(library))
    assert found["same"]


def test_system_libraries_package_finds_them_on_the_loader_path(system_venv):
    library = build_library()
    found = use(system_venv, "pip-loader-path", LD_LIBRARY_PATH=os.path.dirname(library))
    assert inside(found["package"], system_venv)
    assert os.path.realpath(found["host"]) == os.path.realpath(library)
    assert os.path.dirname(os.path.realpath(found["filter"])) == os.path.dirname(os.path.realpath(library))
    assert found["same"] and found["info"] != "none"
    assert found["version"] == project_version()


def test_without_the_system_library_the_import_says_what_to_do(system_venv):
    result = run([python_of(system_venv), "-c", "import tgafilter; print(tgafilter.host_library)"], cwd="/")
    if result.returncode == 0:
        # The system has the library installed: the loader found it there, not in the build.
        found = result.stdout.decode().strip()
        assert not os.path.realpath(found).startswith(os.path.realpath(os.environ.get("TGA_BUILD_DIR", "/nowhere")))
        return
    message = result.stderr.decode().strip().splitlines()[-1]
    assert message.startswith("ImportError: tgafilter: cannot load the host library libtgahost.so")
    assert "TGAFILTER_LIBRARY" in message


@pytest.mark.parametrize("kind", ["own-libraries", "system-libraries"])
def test_metadata_version_licence_and_hints(request, kind):
    environment = request.getfixturevalue("venv" if kind == "own-libraries" else "system_venv")
    found = json.loads(checked([python_of(environment), "-c", METADATA], cwd="/"))
    assert found["version"] == project_version()
    assert found["license"] == "MIT"
    assert any(r.startswith("numpy") for r in found["requires"])
    assert found["typed"], found["files"]
    assert any(f.endswith("LICENSE") for f in found["files"])
    libraries = sorted(f for f in found["files"] if "/_libs/" in f)
    assert libraries == (bundled() if kind == "own-libraries" else []), found["files"]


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


def build_dist(name, *options):
    needs_packaging_tools()
    if run([sys.executable, "-c", "import build"]).returncode != 0:
        missing("python3-build is not installed for %s" % sys.executable)
    out = os.path.join(work_folder(name), "dist")
    shutil.rmtree(out, ignore_errors=True)
    before = source_listing()
    checked([sys.executable, "-m", "build", "--no-isolation", *options, "--outdir", out, PACKAGE_SOURCE])
    assert source_listing() == before
    return out, sorted(os.listdir(out))


def test_wheel_of_the_source_tree_works_on_its_own():
    out, built = build_dist("pip-wheel", "--wheel")
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert built == ["tgafilter-%s-py3-none-%s.whl" % (project_version(), platform)], built
    with zipfile.ZipFile(os.path.join(out, built[0])) as wheel:
        assert sorted(n for n in wheel.namelist() if "/_libs/" in n) == bundled()
    environment = fresh_venv("pip-wheel-venv")
    checked([python_of(environment), "-m", "pip", "install", "--no-deps", os.path.join(out, built[0])])
    assert_works_on_its_own(environment, use(environment, "pip-wheel-use"))


def test_sdist_and_its_pure_wheel_build_offline(system_venv):
    out, built = build_dist("pip-build")
    version = project_version()
    assert built == ["tgafilter-%s-py3-none-any.whl" % version, "tgafilter-%s.tar.gz" % version], built
    # The wheel was built from the sdist, which has no CMakeLists.txt beside it: its version came
    # from the sdist's metadata, and it carries no libraries. It installs over an installation.
    wheel = os.path.join(out, built[0])
    with zipfile.ZipFile(wheel) as contents:
        assert not [n for n in contents.namelist() if "/_libs/" in n]
    checked([python_of(system_venv), "-m", "pip", "install", "--force-reinstall", "--no-deps", wheel])
    found = use(system_venv, "pip-sdist-wheel", TGAFILTER_LIBRARY=build_library())
    assert found["same"] and found["version"] == version
