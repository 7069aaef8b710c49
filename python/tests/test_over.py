"""zinto.over against the library's blend: the pixel table the library's
own tests hold, and a numpy model of its arithmetic on random arrays and
on every pair of alphas; then every wrong argument."""

import numpy as np
import pytest

import zinto


def model_over(dst, src):
    """Straight-alpha source-over in single precision, as the library's blend
    template computes it: channels divided by 255, the destination weighted
    by Da (1 - Sa), the channels normalised by 1 / A (1 when A is 0), then
    clamped, scaled by 255 and rounded to nearest even."""
    f32 = np.float32
    s = src.astype(f32) / f32(255)
    d = dst.astype(f32) / f32(255)
    sa, da = s[..., 3:], d[..., 3:]
    t = da * (f32(1) - sa)
    a = sa + t
    k = np.where(a > 0, f32(1) / np.where(a > 0, a, f32(1)), f32(1)).astype(f32)
    c = ((s[..., :3] * sa) + (d[..., :3] * t)) * k
    out = np.concatenate([c, a], axis=-1)
    return np.rint(np.clip(out, f32(0), f32(1)) * f32(255)).astype(np.uint8)


# Source, destination, result: pairs that tell the exact arithmetic apart
# from near misses (a reciprocal of 255, other groupings, FMA, ties away
# from zero).
CASES = [
    ((10, 20, 30, 255), (1, 2, 3, 4), (10, 20, 30, 255)),
    ((12, 34, 56, 0), (78, 90, 12, 200), (78, 90, 12, 200)),
    ((12, 34, 56, 0), (78, 90, 12, 0), (0, 0, 0, 0)),
    ((200, 100, 50, 64), (10, 20, 30, 0), (200, 100, 50, 64)),
    ((255, 0, 0, 128), (0, 0, 255, 255), (128, 0, 127, 255)),
    ((255, 0, 0, 128), (0, 0, 255, 128), (170, 0, 85, 192)),
    ((0, 255, 0, 1), (255, 0, 0, 255), (254, 1, 0, 255)),
    ((255, 0, 0, 30), (0, 0, 0, 26), (144, 0, 0, 53)),
    ((255, 0, 0, 102), (0, 0, 0, 34), (212, 0, 0, 122)),
    ((0, 0, 0, 102), (255, 0, 0, 170), (128, 0, 0, 204)),
    ((200, 0, 0, 30), (100, 0, 0, 46), (142, 0, 0, 71)),
    ((1, 0, 0, 30), (254, 0, 0, 10), (59, 0, 0, 39)),
    ((0, 0, 0, 30), (255, 0, 0, 26), (111, 0, 0, 53)),
    ((128, 0, 0, 30), (64, 0, 0, 222), (73, 0, 0, 226)),
    ((200, 0, 0, 102), (100, 0, 0, 102), (162, 0, 0, 163)),
    ((128, 0, 0, 126), (64, 0, 0, 126), (107, 0, 0, 190)),
    ((77, 0, 0, 204), (200, 0, 0, 204), (97, 0, 0, 245)),
]


def pixels(rows):
    return np.array(rows, dtype=np.uint8)


def test_the_model_gives_the_table():
    src, dst, expected = (pixels([c[k] for c in CASES]) for k in range(3))
    np.testing.assert_array_equal(model_over(dst, src), expected)


@pytest.mark.parametrize("width", [1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 47])
def test_over_gives_the_table_at_every_lane_position(width):
    """Row x holds case (x + shift) % count: every shift puts every case at
    every position of the one-pixel and the vector paths."""
    for shift in range(len(CASES)):
        rows = [CASES[(x + shift) % len(CASES)] for x in range(width)]
        src, dst, expected = (pixels([[c[k] for c in rows]]) for k in range(3))
        zinto.over(dst, src, threads=1)
        np.testing.assert_array_equal(dst, expected, err_msg="shift %d" % shift)


def random_image(rng, height, width):
    """Random colours; alphas of 0, 255 and between, each often."""
    image = rng.integers(0, 256, (height, width, 4), dtype=np.uint8)
    pick = rng.integers(0, 4, (height, width))
    image[..., 3] = np.where(pick == 0, 0, np.where(pick == 1, 255, image[..., 3]))
    return image


@pytest.mark.parametrize("x, y", [(0, 0), (-5, -7), (40, 60), (89, 99), (-66, 10), (3, -33), (-67, 0), (90, 5)])
@pytest.mark.parametrize("threads", [1, 5])
def test_random_arrays_match_the_model_where_src_lands(x, y, threads):
    rng = np.random.default_rng([x + 1000, y + 1000])
    dst = random_image(rng, 100, 90)
    src = random_image(rng, 34, 67)
    expected = dst.copy()
    top, left = max(y, 0), max(x, 0)
    bottom, right = min(y + src.shape[0], dst.shape[0]), min(x + src.shape[1], dst.shape[1])
    if bottom > top and right > left:
        expected[top:bottom, left:right] = model_over(
            dst[top:bottom, left:right], src[top - y:bottom - y, left - x:right - x])
    zinto.over(dst, src, x=x, y=y, threads=threads)
    np.testing.assert_array_equal(dst, expected)


def test_a_large_array_on_several_workers_matches_the_model():
    rng = np.random.default_rng(11)
    dst = random_image(rng, 1024, 1100)
    src = random_image(rng, 1030, 1024)
    expected = dst.copy()
    expected[3:, 50:1074] = model_over(dst[3:, 50:1074], src[:1021])
    zinto.over(dst, src, 50, 3, threads=4)
    np.testing.assert_array_equal(dst, expected)


def test_every_pair_of_alphas_matches_the_model():
    rng = np.random.default_rng(5)
    src = rng.integers(0, 256, (256, 256, 4), dtype=np.uint8)
    dst = rng.integers(0, 256, (256, 256, 4), dtype=np.uint8)
    src[..., 3] = np.arange(256, dtype=np.uint8)[:, None]
    dst[..., 3] = np.arange(256, dtype=np.uint8)[None, :]
    expected = model_over(dst, src)
    zinto.over(dst, src)
    np.testing.assert_array_equal(dst, expected)


def test_a_src_inside_dst_is_read_before_dst_is_written():
    rng = np.random.default_rng(3)
    dst = random_image(rng, 64, 40)
    separate = dst.copy()
    zinto.over(separate, dst[10:30].copy(), 0, 5)
    zinto.over(dst, dst[10:30], 0, 5)
    np.testing.assert_array_equal(dst, separate)


def test_empty_arrays_change_nothing():
    dst = np.full((3, 3, 4), 7, np.uint8)
    zinto.over(dst, np.zeros((0, 5, 4), np.uint8))
    zinto.over(np.zeros((0, 0, 4), np.uint8), np.full((2, 2, 4), 255, np.uint8))
    zinto.over(dst, np.full((2, 2, 4), 255, np.uint8), x=2**40, y=-2**40)
    assert (dst == 7).all()


def frozen(array):
    array.flags.writeable = False
    return array


def image(height=4, width=4, dtype=np.uint8):
    """Opaque: laid over anything, it would change it."""
    return np.full((height, width, 4), 200, dtype)


# (dst, src, keywords), the exception and words of its message.
WRONG = [
    ([[[0, 0, 0, 0]]], image(), {}, TypeError, "dst: a numpy uint8 array"),
    (image(), b"\0\0\0\0", {}, TypeError, "src: a numpy uint8 array"),
    (image(dtype=np.float32), image(), {}, TypeError, "dst: the array's dtype is float32, not uint8"),
    (image(), image(dtype=np.int8), {}, TypeError, "src: the array's dtype is int8, not uint8"),
    (image(), image(dtype=np.uint16), {}, TypeError, "src: the array's dtype is uint16"),
    (np.zeros((4, 4, 3), np.uint8), image(), {}, ValueError, "dst: the array's shape is (4, 4, 3), not (height, width, 4)"),
    (image(), np.full((16, 4), 200, np.uint8), {}, ValueError, "src: the array's shape is (16, 4)"),
    (image(), np.full(64, 200, np.uint8), {}, ValueError, "src: the array's shape is (64,)"),
    (image(8)[::2], image(), {}, ValueError, "dst: the array is not C-contiguous"),
    (image(), image(4, 8)[:, ::2], {}, ValueError, "src: the array is not C-contiguous"),
    (np.asfortranarray(image()), image(), {}, ValueError, "dst: the array is not C-contiguous"),
    (frozen(image()), image(), {}, ValueError, "dst: the array is read-only"),
    (np.frombuffer(bytearray(65), np.uint8, 64, 1).reshape(4, 4, 4), image(), {}, ValueError,
     "dst: the array's data does not start on a 4-byte boundary"),
    (image(), image(), {"threads": 0}, ValueError, "threads: 0 is not 1 to 1024"),
    (image(), image(), {"threads": 1025}, ValueError, "threads: 1025 is not 1 to 1024"),
]


@pytest.mark.parametrize("dst, src, keywords, error, words", WRONG, ids=[w[4] for w in WRONG])
def test_a_wrong_argument_names_itself_and_writes_nothing(dst, src, keywords, error, words):
    if isinstance(dst, np.ndarray):
        before = dst.copy()
    with pytest.raises(error) as raised:
        zinto.over(dst, src, **keywords)
    assert words in str(raised.value)
    if isinstance(dst, np.ndarray):
        np.testing.assert_array_equal(dst, before)


def test_a_read_only_src_is_read():
    dst = np.zeros((2, 2, 4), np.uint8)
    zinto.over(dst, frozen(image(2, 2)))
    assert (dst == 200).all()
