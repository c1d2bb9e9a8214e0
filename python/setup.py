"""What pyproject.toml cannot say: the version, which is the CMake project's, and the package's
_location.py, which a pip installation writes with no library folder (the system's loader
finds libtgahost). Build products go to a temporary folder, not into the source tree."""
import atexit
import os
import re
import shutil
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.join(HERE, "..", "CMakeLists.txt")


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


class BuildWithLocation(build_py):
    def run(self):
        super().run()
        with open(os.path.join(HERE, "tgafilter", "_location.py.in"), encoding="utf-8") as f:
            text = f.read()
        text = text.replace("@PROJECT_VERSION@", version()).replace("@TGA_PY_LIBRARY_DIR@", "")
        with open(os.path.join(self.build_lib, "tgafilter", "_location.py"), "w", encoding="utf-8") as f:
            f.write(text)


scratch = tempfile.mkdtemp(prefix="tgafilter-build-")
atexit.register(shutil.rmtree, scratch, True)
setup(version=version(), cmdclass={"build_py": BuildWithLocation},
      options={"build": {"build_base": os.path.join(scratch, "build")},
               "egg_info": {"egg_base": scratch}})
