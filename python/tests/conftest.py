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
# The shared fidelity documents beside the repository, where they are (as
# CI lays them out): every colour mode, adjustments, clipping, masks.
SHARED = sorted(glob.glob(os.path.join(
    os.environ.get("ZINTO_SHARED_DOCUMENTS") or os.path.join(SOURCE, "..", "shared", "fidelity", "documents"), "*.psd")))


def document_id(path):
    return os.path.basename(path) if path in SHARED else os.path.relpath(path, SOURCE)


@pytest.fixture(params=DOCUMENTS, ids=document_id)
def document(request):
    return request.param


@pytest.fixture(params=DOCUMENTS + SHARED, ids=document_id)
def any_document(request):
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
