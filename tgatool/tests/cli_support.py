"""What tgatool's command tests share (cli_test.py runs them all): where the tool, the kernel
and the corpus are, the tool run and its outputs read, and the test cases they start from."""

import argparse
import os
import subprocess
import sys
import unittest

from tga_test_support import FolderTest, read_netpbm, run_on_terminal

TGATOOL = None
KERNEL = None
CORPUS = None


def read_pam(path):
    """(tuple type, width, height, depth, the bytes after the header) of a PAM file."""
    with open(path, "rb") as f:
        pam = read_netpbm(f.read())
    return (pam.tuple_type, pam.width, pam.height, pam.depth, pam.body)


class ToolTest(FolderTest):
    folder_prefix = "tgatool-test-"

    def tool(self, *args, expect=0):
        result = subprocess.run([TGATOOL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, expect, "tgatool %s\nstdout: %s\nstderr: %s" % (
            " ".join(args), result.stdout.decode(), result.stderr.decode()))
        return result.stdout.decode(), result.stderr.decode()

    def listing(self):
        return sorted(os.listdir(self.dir.name))

    def on_terminal(self, args):
        """Runs tgatool with its standard error on a terminal: (exit status, what it showed)."""
        returncode, shown, _ = run_on_terminal([TGATOOL] + args)
        return returncode, shown


class DailyTest(ToolTest):
    def run_tool(self, args, expect=None, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        result = subprocess.run([TGATOOL] + list(args), **kwargs)
        if expect is not None:
            self.assertEqual(result.returncode, expect, "tgatool %s\nstderr: %s" % (
                " ".join(args), result.stderr.decode() if result.stderr else ""))
        return result

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def leftovers(self):
        return [name for name in self.listing() if ".part-" in name]


def main():
    global TGATOOL, KERNEL, CORPUS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tgatool", required=True)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--corpus", help="the shared corpus of public TGA files, with ref/*.json")
    args, rest = parser.parse_known_args()
    TGATOOL, KERNEL = os.path.abspath(args.tgatool), os.path.abspath(args.kernel)
    CORPUS = os.path.abspath(args.corpus) if args.corpus else None
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=1)
