"""What pyproject.toml cannot say: the version, which is the CMake project's; the libraries the
package loads, built with the project's CMake build and carried in the package; and the package's
_location.py, which says where they are. Build products go to a temporary folder, not into the
source tree.

The libraries are built when the project's source is there (pip install ./python, a wheel of the
source tree) and cmake is found; TGAFILTER_SYSTEM_LIBRARIES=1 builds none, and so does a build
with no project source (an sdist holds the package alone): the package then finds the libraries
where the system's loader finds them."""
import atexit
import glob
import os
import re
import shutil
import subprocess
import tempfile

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
PROJECT = os.path.join(TOP, "CMakeLists.txt")
SYSTEM_SETTING = "TGAFILTER_SYSTEM_LIBRARIES"
# The package's folder for its libraries: the host library, the filter it opens from beside
# itself and the kernel both link, each under its SONAME, each finding the others by $ORIGIN.
LIBRARY_FOLDER = "_libs"
LIBRARIES = ("tgahost", "tgafilter", "imgkernel")


def version():
    """The project's version: from the top CMakeLists.txt in a source tree, from PKG-INFO in an
    sdist (written from the former when the sdist was made)."""
    if os.path.exists(PROJECT):
        with open(PROJECT, encoding="utf-8") as f:
            found = re.search(r"^project\(\s*\w+\s+VERSION\s+([0-9][0-9.]*)", f.read(), re.MULTILINE)
        if not found:
            raise SystemExit("setup.py: no project(... VERSION ...) in %s" % PROJECT)
        return found.group(1)
    with open(os.path.join(HERE, "PKG-INFO"), encoding="utf-8") as f:
        return re.search(r"^Version: (\S+)$", f.read(), re.MULTILINE).group(1)


def why_no_build():
    """Why the libraries are not built into the package, or None when they are."""
    if os.environ.get(SYSTEM_SETTING, "") not in ("", "0"):
        return "%s is set" % SYSTEM_SETTING
    if not os.path.exists(PROJECT):
        return "the project's source is not beside the package (%s)" % PROJECT
    if shutil.which("cmake") is None:
        return "cmake is not installed"
    return None


def cmake(*arguments):
    print("setup.py: cmake " + " ".join(arguments), flush=True)
    subprocess.run(["cmake", *arguments], check=True)


def build_libraries(scratch, into):
    """The project's libraries, built alone (no tests, tools or plugins) with the run-time search
    paths of an installation, copied into the package under their SONAMEs."""
    build = os.path.join(scratch, "cmake")
    jobs = str(len(os.sched_getaffinity(0)))
    try:
        cmake("-S", TOP, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON",
              "-DTGA_BUILD_TESTS=OFF", "-DTGA_BUILD_TOOL=OFF", "-DTGA_GDK_PIXBUF=OFF", "-DTGA_QT=OFF")
        cmake("--build", build, "--parallel", jobs, "--target", *LIBRARIES)
    except subprocess.CalledProcessError as error:
        raise SystemExit("setup.py: building the TGA filter's libraries failed (%s); set %s=1 to use the "
                         "libraries installed on the system instead" % (error, SYSTEM_SETTING)) from None
    os.makedirs(into, exist_ok=True)
    for name in LIBRARIES:
        # The SONAME link is the shortest name with a version: libtgahost.so.2.
        soname = min(glob.glob(os.path.join(build, "lib", "lib%s.so.*" % name)), key=len)
        shutil.copyfile(os.path.realpath(soname), os.path.join(into, os.path.basename(soname)))


class BuildWithLocation(build_py):
    def run(self):
        super().run()
        package = os.path.join(self.build_lib, "tgafilter")
        library_dir = ""
        if NO_BUILD is None:
            build_libraries(SCRATCH, os.path.join(package, LIBRARY_FOLDER))
            library_dir = LIBRARY_FOLDER
        else:
            print("setup.py: the TGA filter's libraries are not built into the package (%s): it will load "
                  "them from where the system finds libraries" % NO_BUILD, flush=True)
        with open(os.path.join(HERE, "tgafilter", "_location.py.in"), encoding="utf-8") as f:
            text = f.read()
        text = text.replace("@PROJECT_VERSION@", version()).replace("@TGA_PY_LIBRARY_DIR@", library_dir)
        with open(os.path.join(package, "_location.py"), "w", encoding="utf-8") as f:
            f.write(text)


class PackageWithLibraries(Distribution):
    """A package that carries machine code: its wheel is for this platform (any Python 3, as the
    libraries are loaded through ctypes), and it installs into the platform's library folder."""
    def has_ext_modules(self):
        return NO_BUILD is None


commands = {"build_py": BuildWithLocation}
try:
    from wheel.bdist_wheel import bdist_wheel

    class PlatformWheel(bdist_wheel):
        def get_tag(self):
            python, abi, platform = super().get_tag()
            if NO_BUILD is None:
                python, abi = "py3", "none"
            return python, abi, platform

    commands["bdist_wheel"] = PlatformWheel
except ImportError:
    pass

NO_BUILD = why_no_build()
SCRATCH = tempfile.mkdtemp(prefix="tgafilter-build-")
atexit.register(shutil.rmtree, SCRATCH, True)
setup(version=version(), cmdclass=commands, distclass=PackageWithLibraries,
      options={"build": {"build_base": os.path.join(SCRATCH, "build")},
               "egg_info": {"egg_base": SCRATCH}})
