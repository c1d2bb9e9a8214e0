"""Runs one test module of the tgafilter package under pytest, for CTest.

numpy and pytest are peers the set-up installs (python3-numpy, python3-pytest): when one is
missing the test skips (exit 77) saying so, or fails on CI (CI=true)."""
import os
import sys

from tga_test_support import exit_code, missing


def main():
    absent = []
    for module, package in (("numpy", "python3-numpy"), ("pytest", "python3-pytest")):
        try:
            __import__(module)
        except ImportError:
            absent.append(package)
    if absent:
        missing("%s not installed for %s" % (", ".join(absent), sys.executable))
    import pytest
    here = os.path.dirname(os.path.abspath(__file__))
    return pytest.main(["-q", "-p", "no:cacheprovider", "--rootdir", here] + sys.argv[1:])


if __name__ == "__main__":
    sys.exit(exit_code(main))
