"""What goes wrong: documents psdcomp refuses are refused with its message,
wrong arguments name themselves, outputs that cannot be written leave
nothing, and the library is found from the module's own folder wherever the
module is installed, or its absence said."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import zinto
from conftest import SOURCE, psdcomp

SAMPLE = os.path.join(SOURCE, "samples", "sprites.psd")


def tool_message(*args):
    """psdcomp's one line for a failing run, without its "psdcomp: "."""
    done = psdcomp(*args, check=False)
    assert done.returncode != 0 and done.stderr.startswith("psdcomp: "), done.stderr
    return done.stderr[len("psdcomp: "):].rstrip("\n")


def bad_documents(folder):
    """(name, path, open's keywords, psdcomp's extra arguments)."""
    text = folder / "notes.psd"
    text.write_text("not a document\n")
    cut = folder / "cut.psd"
    cut.write_bytes(open(SAMPLE, "rb").read()[:1000])
    return [
        ("missing", str(folder / "missing.psd"), {}, []),
        ("folder", str(folder), {}, []),
        ("not a PSD", str(text), {}, []),
        ("cut short", str(cut), {}, []),
        ("over the memory limit", SAMPLE, {"max_memory": 100000}, ["--max-memory", "100000"]),
    ]


def test_zinto_error_is_an_exception():
    assert issubclass(zinto.Error, Exception) and zinto.Error.__doc__


def test_a_bad_document_raises_psdcomps_message(tmp_path):
    for name, path, keywords, extra in bad_documents(tmp_path):
        with pytest.raises(zinto.Error) as raised:
            zinto.open(path, **keywords)
        assert str(raised.value) == tool_message("flatten", path, "-o", str(tmp_path / "x.png"), *extra), name


def test_an_output_folder_that_cannot_be_written_is_refused_and_left_as_it_was(tmp_path):
    doc = zinto.open(SAMPLE)
    taken = tmp_path / "taken"
    taken.mkdir()
    (taken / "notes.txt").write_text("mine")
    for folder in (taken, SAMPLE, os.path.join(SAMPLE, "out")):
        with pytest.raises(zinto.Error) as raised:
            doc.export(folder)
        assert str(raised.value) == tool_message("groups", SAMPLE, "-o", str(folder))
    assert os.listdir(taken) == ["notes.txt"] and (taken / "notes.txt").read_text() == "mine"
    assert sorted(os.listdir(tmp_path)) == ["taken"]


def test_wrong_arguments_name_themselves():
    doc, other = zinto.open(SAMPLE), zinto.open(SAMPLE)
    wrong = [
        (lambda: doc.composite(other.layers[0]), ValueError, "layer: a layer of another document"),
        (lambda: doc.composite(len(doc.layers)), ValueError, "layer: record 12 is outside the document's records 0-11"),
        (lambda: doc.composite(-1), ValueError, "layer: record -1 is outside"),
        (lambda: doc.composite("sky"), TypeError, "layer: a zinto.Layer or a record index is wanted, not str"),
        (lambda: doc.composite(True), TypeError, "not bool"),
        (lambda: doc.flatten(threads=0), ValueError, "threads: 0 is not 1 to 1024"),
        (lambda: doc.export("/tmp/never", threads=-3), ValueError, "threads: -3 is not 1 to 1024"),
        (lambda: zinto.open(SAMPLE, threads=2000), ValueError, "threads: 2000 is not 1 to 1024"),
    ]
    for call, error, words in wrong:
        with pytest.raises(error) as raised:
            call()
        assert words in str(raised.value)
    assert not os.path.exists("/tmp/never")


def run_python(code, folder, cwd, **environment):
    """Runs `code` in a new interpreter that imports the module from
    `folder`, without $ZINTO_LIBRARY unless given; its output."""
    env = {k: v for k, v in os.environ.items() if k != "ZINTO_LIBRARY"}
    env.update(PYTHONPATH=str(folder), **environment)
    done = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


LIBRARY = os.path.basename(zinto.library_path())

# Where the module and the library lie, relative to a fresh folder: the
# build tree, pip's install, an install's prefix, side by side.
LAYOUTS = [
    ("build/python", "build"),
    ("site-packages", "site-packages/zinto.libs"),
    ("prefix/lib/python3/dist-packages", "prefix/lib"),
    ("here", "here"),
]


@pytest.mark.parametrize("module, library", LAYOUTS, ids=[m for m, _ in LAYOUTS])
def test_the_library_is_found_from_the_modules_folder(tmp_path, module, library):
    os.makedirs(tmp_path / module, exist_ok=True)
    os.makedirs(tmp_path / library, exist_ok=True)
    shutil.copy(zinto.__file__, tmp_path / module)
    shutil.copy(zinto.library_path(), tmp_path / library)
    expected = int(zinto.open(SAMPLE).flatten().astype(np.uint64).sum())
    # Imported through a relative path, then the working folder changes.
    found = run_python(
        "import os, sys, zinto\n"
        "os.chdir('/')\n"
        "print(os.path.realpath(zinto.library_path()))\n"
        "print(int(zinto.open(%r).flatten().astype('uint64').sum()))\n" % SAMPLE,
        module, tmp_path).split()
    assert found == [os.path.realpath(tmp_path / library / LIBRARY), str(expected)]


def test_a_missing_library_is_said_when_it_is_needed(tmp_path):
    shutil.copy(zinto.__file__, tmp_path)
    code = ("import zinto\n"
            "doc = zinto.open(%r)\n"
            "print(len(doc.layers))\n"
            "try:\n"
            "    doc.flatten()\n"
            "except zinto.Error as error:\n"
            "    print(error)\n" % SAMPLE)
    layers, message = run_python(code, tmp_path, "/").splitlines()
    assert layers == "12"
    assert message.startswith("cannot load the compositing library: cannot load %s: " % (tmp_path / LIBRARY))
    # $ZINTO_LIBRARY is taken as it is given.
    _, message = run_python(code, tmp_path, "/", ZINTO_LIBRARY="/nowhere/zinto.so").splitlines()
    assert message.startswith("cannot load the compositing library: cannot load /nowhere/zinto.so: ")
