"""Two threads at once, each with documents and arrays of its own and one
document shared: the same results as one after the other."""

import threading

import numpy as np

import zinto
from conftest import DOCUMENTS


def work(documents, shared, rng_seed):
    rng = np.random.default_rng(rng_seed)
    dst = rng.integers(0, 256, (300, 300, 4), dtype=np.uint8)
    src = rng.integers(0, 256, (200, 250, 4), dtype=np.uint8)
    zinto.over(dst, src, 30, 60, threads=2)
    flats = [zinto.open(path, threads=2).flatten(threads=2) for path in documents]
    layers = [shared.composite(layer)[0] for layer in shared.layers]
    return flats, layers, dst


def test_two_threads_at_once_give_what_one_after_the_other_gives():
    shared = zinto.open(DOCUMENTS[0])
    halves = [DOCUMENTS[0::2] * 2, DOCUMENTS[1::2] * 2]
    alone = [work(half, shared, seed) for seed, half in enumerate(halves)]
    results = [None, None]
    start = threading.Barrier(2)

    def run(k):
        start.wait()
        results[k] = work(halves[k], shared, k)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for together, apart in zip(results, alone):
        assert together is not None
        for a, b in zip(together[0] + together[1] + [together[2]], apart[0] + apart[1] + [apart[2]]):
            np.testing.assert_array_equal(a, b)
