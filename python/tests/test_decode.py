"""Files load to the pixels tgatool decodes them to, and Pillow where it agrees; the files
tgatool refuses raise tgafilter.Error with the same status and words."""
import os

import pytest

import tgafilter
from support import (Refusal, check_like_tgatool, corpus_files, decode_with_tgatool, missing_corpus, picture_of,
                     read_pillow_rgba, work_folder)
from tga_test_support import (KNOWN_CORPUS_DIFFERENCES, SIZES, WRITERS, Header, Peers, bring_to_terms, missing_peer,
                              write_sources)


def check_like_pillow(path, known=()):
    """Ours against Pillow's where both decode, on the terms the peer rules set for
    the ways Pillow reads some files differently."""
    theirs = read_pillow_rgba(path)
    if theirs is None or ("pillow", os.path.basename(path)) in known:
        return
    try:
        ours = tgafilter.load(path, mode="rgba")
    except tgafilter.Error:
        return  # a refusal is held to tgatool's, above
    a, b, _ = bring_to_terms("pillow", Header(path), picture_of(ours), picture_of(theirs))
    if a is not None:
        assert a.first_difference(b) is None, "Pillow disagrees"


# ---------------------------------------------------------------------------- the shared corpus

CORPUS = corpus_files()


@pytest.fixture(scope="module")
def corpus_decoded():
    if not CORPUS:
        missing_corpus()
    return decode_with_tgatool(CORPUS, work_folder("corpus"))


@pytest.mark.parametrize("path", CORPUS or [None], ids=[os.path.basename(p) for p in CORPUS] or ["no-corpus"])
def test_corpus_file_loads_as_tgatool_decodes_it(path, corpus_decoded):
    check_like_tgatool(path, corpus_decoded[path])
    check_like_pillow(path, KNOWN_CORPUS_DIFFERENCES)


def test_corpus_has_files_of_both_outcomes(corpus_decoded):
    """The corpus holds files tgatool decodes and files it refuses, so both branches above ran."""
    outcomes = {isinstance(r, Refusal) for r in corpus_decoded.values()}
    assert outcomes == {True, False}


# ---------------------------------------------------------------------------- peer-written files

@pytest.fixture(scope="module", params=sorted(WRITERS))
def written(request):
    writer = request.param
    if not Peers(None).available(writer):
        missing_peer(writer)
    folder = work_folder("written-by-" + writer)
    paths = WRITERS[writer](folder, write_sources(folder, SIZES))
    return writer, paths, decode_with_tgatool(paths, os.path.join(folder, "tgatool"))


def test_peer_written_files_load_as_tgatool_decodes_them(written):
    writer, paths, decoded = written
    failures = []
    for path in paths:
        assert not isinstance(decoded[path], Refusal), decoded[path]
        try:
            check_like_tgatool(path, decoded[path])
            check_like_pillow(path)
        except AssertionError as error:
            failures.append("%s: %s" % (os.path.basename(path), str(error).splitlines()[0]))
    assert not failures, "%d of %d files written by %s:\n%s" % (len(failures), len(paths), writer,
                                                                "\n".join(failures[:30]))
