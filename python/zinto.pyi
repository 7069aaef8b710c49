"""PSD and PSB documents read, flattened and taken apart by zinto's
compositing library.

Images are numpy uint8 arrays of shape (height, width, 4): RGBA, straight
alpha, top row first.
"""

import os
from typing import NamedTuple

import numpy
import numpy.typing

Image = numpy.typing.NDArray[numpy.uint8]

class Error(Exception):
    """A document that cannot be read, decoded, drawn or written, or a
    library that cannot be loaded; its message is the one line psdcomp
    prints for it."""

class Rect(NamedTuple):
    """Where an image lies in the document: its first pixel's column and
    row, and its size."""

    x: int
    y: int
    width: int
    height: int

class Layer:
    """One record of a document, as `psdcomp info --json` lists it: a
    layer, a folder (kind 'group') or a folder's closing divider (kind
    'group end')."""

    @property
    def index(self) -> int:
        """The record's index: 0 is the bottom record."""
    @property
    def name(self) -> str:
        """The layer's name."""
    @property
    def kind(self) -> str:
        """'layer', 'text layer', 'shape layer', 'smart object layer',
        'fill layer', 'adjustment layer', 'group' or 'group end'."""
    @property
    def visible(self) -> bool:
        """Whether the editor shows it: its own flag and every folder above
        it."""
    @property
    def opacity(self) -> int:
        """Opacity, 0 to 255."""
    @property
    def fill(self) -> int:
        """Fill opacity, 0 to 255."""
    @property
    def blend_mode(self) -> str:
        """The blend mode's name: 'normal', 'multiply', 'pass through', ..."""
    @property
    def rect(self) -> Rect:
        """Where its image lies: a layer's rectangle; for a folder the union
        of its drawn layers' (empty when none is drawn)."""
    @property
    def effects(self) -> list[str]:
        """The names of the layer effects the editor draws ('drop shadow',
        ...)."""
    @property
    def clipping_base(self) -> int | None:
        """For a clipped record, the index of the record it is clipped to
        (the nearest unclipped one below it in its folder); None for any
        other."""
    @property
    def masks(self) -> list[str]:
        """The kinds of masks it has: 'layer' (pixels), 'vector' (a path)."""
    @property
    def adjustment(self) -> str | None:
        """What an adjustment layer does, with its main settings, as
        `psdcomp info` says it; None for any other record or an adjustment
        the renderer does not apply."""
    @property
    def fill_kind(self) -> str | None:
        """A fill or shape layer's content: 'solid color', 'gradient' or
        'pattern'; None for any other."""
    @property
    def unreproduced(self) -> list[str]:
        """What of it the renderer does not reproduce."""
    @property
    def path(self) -> list[str]:
        """The names of the folders above it, outermost first."""
    @property
    def children(self) -> list[Layer]:
        """A folder's layers and folders, top first (its divider not among
        them); empty for anything else."""
    @property
    def parent(self) -> Layer | None:
        """The folder that holds it, or None at the top level."""
    def pixels(self) -> Image:
        """The layer's own pixels as decoded, with its opacity, fill and
        mask applied: a new array (rect.height, rect.width, 4). Empty,
        (0, 0, 4), for what is not drawn: a hidden layer, a folder, an
        adjustment layer, a layer without pixels."""

class Document:
    """A decoded PSD or PSB document; zinto.open makes one."""

    @property
    def path(self) -> str:
        """The file it was read from."""
    @property
    def width(self) -> int:
        """Width in pixels."""
    @property
    def height(self) -> int:
        """Height in pixels."""
    @property
    def depth(self) -> int:
        """Bits per channel as stored: 1, 8, 16 or 32."""
    @property
    def color_mode(self) -> str:
        """'RGB', 'grayscale', 'CMYK', 'Lab', 'indexed', 'bitmap',
        'duotone' or 'multichannel'."""
    @property
    def unreproduced(self) -> str:
        """One line on all that the renderer does not reproduce; empty when
        it reproduces all."""
    @property
    def layers(self) -> list[Layer]:
        """Every record by record index: 0 is the bottom one."""
    @property
    def children(self) -> list[Layer]:
        """The top-level layers and folders, top first."""
    def descendants(self) -> list[Layer]:
        """Every record from the top down, as `psdcomp info` lists them:
        each folder, then its contents, then its closing divider (kind
        'group end')."""
    def flatten(self, threads: int | None = None) -> Image:
        """The document drawn as `psdcomp flatten` draws it: a new array
        (height, width, 4), the same pixels as its PNG. For a document
        without layers, its stored composite. `threads`: at most this many
        workers, None for one per core."""
    def composite(self, layer: Layer | int, threads: int | None = None) -> tuple[Image, Rect]:
        """One layer or folder drawn on its own, as `psdcomp groups` draws
        it, and where it lies in the document. `layer` is a Layer of this
        document or a record index. A record that shows nothing gives an
        empty (0, 0, 4) array and Rect(0, 0, 0, 0)."""
    def stored(self) -> Image:
        """The composite stored in the file, as the editor saved it: a new
        array (height, width, 4). The file is read again for it."""
    def export(self, folder: str | os.PathLike[str], threads: int | None = None) -> None:
        """Writes what `psdcomp groups` writes into `folder`: a PNG per shown
        layer and folder in sub-folders named after the document's folders,
        all-layers.png and manifest.json. The folder appears whole or not at
        all; an earlier one of psdcomp's is replaced."""

def open(path: str | os.PathLike[str], threads: int | None = None, max_memory: int | None = None) -> Document:
    """Reads and decodes a PSD or PSB document, as psdcomp does. `threads`:
    decoding workers, None for one per core. `max_memory`: bytes the
    document may take, None for psdcomp's default (half the machine's
    memory). Raises zinto.Error with psdcomp's one-line message for a file
    it cannot read."""

def over(dst: Image, src: Image, x: int = 0, y: int = 0, threads: int | None = None) -> None:
    """Lays `src` (h, w, 4) over `dst` (H, W, 4) in place with its first
    pixel at column x, row y of dst, through the library's flatten job: its
    straight-alpha source-over blend in single precision, exactly. What of
    src lies outside dst is left out. Both are C-contiguous uint8 arrays;
    dst is writable. A wrong argument raises TypeError or ValueError naming
    it, and nothing is written."""

def library_path() -> str:
    """Where the module loads the compositing library from: $ZINTO_LIBRARY
    when set; else the first that exists of the library beside the module,
    in the folder above it (a build tree), in zinto.libs/ beside it (pip's
    install) and two folders up (PREFIX/lib/ from
    PREFIX/lib/python3/dist-packages/)."""
