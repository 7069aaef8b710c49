// zinto_over_timing: the C++ side of bench/python_bench.py's measure of
// zinto.over. The same arrays are laid the way the module lays them, through
// the host runtime and the library's flatten job (psdcomp::FlattenOnto), and
// timed in process. It stays running beside the benchmark, which asks for
// its turns on standard input, so that both meet the same load:
//
//   zinto_over_timing DST SRC HEIGHT WIDTH SRC_HEIGHT SRC_WIDTH X Y
//   then lines "THREADS RUNS": one run to wake the workers, then RUNS runs,
//   each on a fresh copy of DST; it answers "MEDIAN_SECONDS CRC32" for each
//   line, the CRC-32 of the result for the module's to match.
//
// DST and SRC hold raw RGBA bytes, rows top first.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "render/composite.h"

namespace {

std::vector<uint32_t> ReadWords(const char* path, size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint32_t> words(count);
  in.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(count * 4));
  if (!in) {
    std::fprintf(stderr, "zinto_over_timing: %s: cannot read %zu pixels\n", path, count);
    std::exit(1);
  }
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: zinto_over_timing DST SRC HEIGHT WIDTH SRC_HEIGHT SRC_WIDTH X Y < 'THREADS RUNS' lines\n");
    return 2;
  }
  const auto number = [&](int k) { return static_cast<int32_t>(std::atol(argv[k])); };
  const int32_t height = number(3), width = number(4), rows = number(5), columns = number(6);
  const int32_t x = number(7), y = number(8);
  const std::vector<uint32_t> dst = ReadWords(argv[1], static_cast<size_t>(width) * static_cast<size_t>(height));
  const std::vector<uint32_t> src = ReadWords(argv[2], static_cast<size_t>(columns) * static_cast<size_t>(rows));
  const zinto::host::Runtime runtime(ZINTO_LIBRARY_PATH);
  const psdcomp::LaidLayer layer{src, {x, y, columns, rows}, "src"};
  std::vector<uint32_t> out;
  int threads = 0, runs = 0;
  while (std::scanf("%d %d", &threads, &runs) == 2) {
    std::vector<double> seconds;
    for (int run = 0; run <= std::max(runs, 1); ++run) {
      out = dst;
      const auto start = std::chrono::steady_clock::now();
      psdcomp::FlattenOnto(runtime, out, width, height, std::span(&layer, 1), {}, {.threads = threads});
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      if (run > 0) seconds.push_back(elapsed.count());
    }
    std::ranges::sort(seconds);
    const size_t n = seconds.size();
    const double median = n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size() * 4));
    std::printf("%.9f %lu\n", median, static_cast<unsigned long>(crc));
    std::fflush(stdout);
  }
  return 0;
}
