"""What the module's tests share: the documents, psdcomp to compare with,
PNG files as arrays."""

import glob
import os
import subprocess

import numpy as np
import pytest
from PIL import Image

SOURCE = os.environ.get("ZINTO_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PSDCOMP = os.environ.get("PSDCOMP") or os.path.join(SOURCE, "build", "psdcomp")
DOCUMENTS = sorted(glob.glob(os.path.join(SOURCE, "samples", "*.psd"))) + sorted(
    glob.glob(os.path.join(SOURCE, "tests", "tool", "fixtures", "*.psd")))


def document_id(path):
    return os.path.relpath(path, SOURCE)


@pytest.fixture(params=DOCUMENTS, ids=document_id)
def document(request):
    return request.param


def psdcomp(*args, check=True):
    """Runs psdcomp; its completed process (text output)."""
    done = subprocess.run([PSDCOMP, *args], capture_output=True, text=True)
    if check and done.returncode != 0:
        raise AssertionError("psdcomp %s failed: %s" % (" ".join(args), done.stderr))
    return done


def read_png(path):
    """An 8-bit RGBA PNG as a (height, width, 4) uint8 array."""
    with Image.open(path) as image:
        assert image.mode == "RGBA", path
        return np.asarray(image).copy()
