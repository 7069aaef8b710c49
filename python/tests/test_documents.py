"""The module against psdcomp on the samples and the editors' fixtures: the
same flatten, tree, layer images, stored composite and groups folder."""

import json
import os

import numpy as np
import pytest

import zinto
from conftest import psdcomp, read_png


def refused_alike(done, call):
    """Whether psdcomp refused the document, and then `call` too, with its
    message."""
    if done.returncode == 0:
        return False
    with pytest.raises(zinto.Error) as raised:
        call()
    assert "psdcomp: " + str(raised.value) == done.stderr.rstrip("\n")
    return True


def test_flatten_is_psdcomp_flatten(any_document, tmp_path):
    png = tmp_path / "flat.png"
    done = psdcomp("flatten", any_document, "-o", str(png), check=False)
    if refused_alike(done, lambda: zinto.open(any_document).flatten()):
        return
    expected = read_png(png)
    doc = zinto.open(any_document)
    for threads in (1, 4):
        image = doc.flatten(threads=threads)
        assert image.dtype == np.uint8 and image.flags["C_CONTIGUOUS"] and image.flags["WRITEABLE"]
        assert image.shape == (doc.height, doc.width, 4)
        np.testing.assert_array_equal(image, expected)


def test_the_tree_is_info_json(any_document, tmp_path):
    document = any_document
    done = psdcomp("info", document, "--json", check=False)
    if refused_alike(done, lambda: zinto.open(document)):
        return
    # Opening decodes too, as flatten does; info reads the records only.
    flatten = psdcomp("flatten", document, "-o", str(tmp_path / "flat.png"), check=False)
    if refused_alike(flatten, lambda: zinto.open(document)):
        return
    info = json.loads(done.stdout)
    doc = zinto.open(document)
    assert (doc.width, doc.height) == (info["width"], info["height"])
    assert doc.unreproduced == info["unreproduced"]
    assert [layer.index for layer in doc.layers] == list(range(len(info["layers"])))
    for layer, entry in zip(doc.layers, info["layers"]):
        assert (layer.index, layer.name, layer.path, layer.kind, layer.visible, layer.opacity, layer.fill,
                layer.blend_mode, layer.effects, layer.unreproduced) == (
            entry["index"], entry["name"], entry["path"], entry["kind"], entry["visible"], entry["opacity"],
            entry["fill"], entry["blend"], entry["effects"], entry["unreproduced"])
        assert (layer.clipping_base, layer.masks, layer.adjustment, layer.fill_kind) == (
            entry.get("clippingBase"), entry.get("masks", []), entry.get("adjustment"), entry.get("fillKind"))
        assert layer.rect._asdict() == entry["rect"]
        assert layer.rect == tuple(entry["rect"].values())
    # From the top down, as info lists them; children and parents are the
    # same folders the paths name.
    assert [layer.index for layer in doc.descendants()] == list(reversed(range(len(doc.layers))))
    def walk(layers, parent, path):
        for layer in layers:
            assert layer.path == path and layer.kind != "group end"
            assert layer.parent == parent
            yield layer.index
            yield from walk(layer.children, layer, path + [layer.name])
    walked = list(walk(doc.children, None, []))
    # A layer is the same record of the same opened document.
    if doc.layers:
        assert doc.layers[0] == doc.descendants()[-1] and len({*doc.layers, *doc.descendants()}) == len(doc.layers)
        assert doc.layers[0] != zinto.open(document).layers[0] and doc.layers[0] != None
    assert walked == [layer.index for layer in doc.descendants() if layer.kind != "group end"]


def test_composites_are_the_groups_images(document, tmp_path):
    """Each layer's and folder's image is the one psdcomp groups writes for
    it, at the same place; records without a file show nothing."""
    out = tmp_path / "groups"
    psdcomp("groups", document, "-o", str(out))
    manifest = json.loads((out / "manifest.json").read_text())
    doc = zinto.open(document)
    for layer, entry in zip(doc.layers, manifest["layers"]):
        image, rect = doc.composite(layer)
        if entry["file"] is None:
            assert image.shape == (0, 0, 4) and rect == (0, 0, 0, 0), layer
            continue
        np.testing.assert_array_equal(image, read_png(out / entry["file"]), err_msg=repr(layer))
        assert rect._asdict() == entry["drawnRect"], layer
        same, _ = doc.composite(layer.index, threads=1)
        np.testing.assert_array_equal(same, image)


def test_a_layers_pixels_are_what_its_composite_lays(document):
    """Laid alone over a transparent image, a layer the renderer draws as it
    is (without effects) gives its own pixels, less the colour of fully
    transparent ones."""
    doc = zinto.open(document)
    checked = 0
    for layer in doc.layers:
        pixels = layer.pixels()
        if layer.kind == "group" or not layer.visible or layer.unreproduced or layer.effects or pixels.size == 0:
            assert pixels.size == 0 or layer.kind != "group"
            continue
        assert pixels.shape == (layer.rect.height, layer.rect.width, 4)
        image, rect = doc.composite(layer)
        assert rect == layer.rect
        np.testing.assert_array_equal(image, np.where(pixels[..., 3:] > 0, pixels, 0))
        checked += 1
    assert checked > 0 or not doc.layers


def test_stored_is_psdcomp_flatten_stored(document, tmp_path):
    png = tmp_path / "stored.png"
    psdcomp("flatten", document, "--stored", "-o", str(png))
    np.testing.assert_array_equal(zinto.open(document).stored(), read_png(png))


def test_export_writes_what_groups_writes(document, tmp_path):
    psdcomp("groups", document, "-o", str(tmp_path / "tool"))
    doc = zinto.open(document)
    doc.export(tmp_path / "module", threads=3)
    def files(root):
        return sorted(os.path.relpath(os.path.join(folder, name), root)
                      for folder, _, names in os.walk(root) for name in names)
    assert files(tmp_path / "module") == files(tmp_path / "tool")
    for name in files(tmp_path / "tool"):
        assert (tmp_path / "module" / name).read_bytes() == (tmp_path / "tool" / name).read_bytes(), name
    # Again over its own earlier folder, as psdcomp replaces one.
    doc.export(str(tmp_path / "module"))
    assert files(tmp_path / "module") == files(tmp_path / "tool")
