// The atlas packer (tools/pack.h) against stb_rect_pack's skyline packer,
// both filling pages one after the other the same way: boxes ("WIDTH
// HEIGHT" lines on standard input) into pages of at most MAX_SIZE pixels,
// PADDING apart, each page cut to the area its boxes use. Prints one line
// per packer: its name, pages, the share of the pages' area the boxes fill
// and the seconds it took (the fastest of a few runs).
//
//   atlas_pack_compare MAX_SIZE PADDING < boxes.txt

#define STB_RECT_PACK_IMPLEMENTATION
#include <stb/stb_rect_pack.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <vector>

#include "pack.h"

namespace {

using psdcomp::Box;

struct Result {
  size_t pages = 0;
  double pageArea = 0;
};

// stb's skyline, bottom-left or best-fit, page after page: each takes what
// still fits it.
Result Skyline(const std::vector<Box>& boxes, int size, int padding, int heuristic) {
  std::vector<size_t> left(boxes.size());
  for (size_t i = 0; i < boxes.size(); ++i) left[i] = i;
  Result result;
  while (!left.empty()) {
    const int side = size + padding;
    std::vector<stbrp_node> nodes(static_cast<size_t>(side));
    stbrp_context context;
    stbrp_init_target(&context, side, side, nodes.data(), side);
    stbrp_setup_heuristic(&context, heuristic);
    std::vector<stbrp_rect> rects;
    for (const size_t i : left) {
      rects.push_back({static_cast<int>(i), boxes[i].width + padding, boxes[i].height + padding, 0, 0, 0});
    }
    stbrp_pack_rects(&context, rects.data(), static_cast<int>(rects.size()));
    std::vector<size_t> rest;
    int width = 0, height = 0;
    for (const stbrp_rect& r : rects) {
      if (!r.was_packed) {
        rest.push_back(static_cast<size_t>(r.id));
        continue;
      }
      width = std::max(width, r.x + r.w - padding);
      height = std::max(height, r.y + r.h - padding);
    }
    if (rest.size() == left.size()) std::exit(1);  // a box no page holds
    result.pageArea += double(width) * height;
    ++result.pages;
    left = std::move(rest);
  }
  return result;
}

Result MaxRects(const std::vector<Box>& boxes, int size, int padding) {
  const psdcomp::Packing packing = psdcomp::Pack(boxes, {.maxSize = size, .padding = padding});
  Result result{packing.pages.size(), 0};
  for (const psdcomp::PageSize& page : packing.pages) result.pageArea += double(page.width) * page.height;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: atlas_pack_compare MAX_SIZE PADDING < boxes.txt\n", stderr);
    return 2;
  }
  const int size = std::atoi(argv[1]), padding = std::atoi(argv[2]);
  std::vector<Box> boxes;
  double area = 0;
  for (int w, h; std::cin >> w >> h;) {
    boxes.push_back({w, h});
    area += double(w) * h;
  }
  const std::pair<const char*, std::function<Result()>> packers[] = {
      {"maxrects", [&] { return MaxRects(boxes, size, padding); }},
      {"stb-skyline-bottom-left", [&] { return Skyline(boxes, size, padding, STBRP_HEURISTIC_Skyline_BL_sortHeight); }},
      {"stb-skyline-best-fit", [&] { return Skyline(boxes, size, padding, STBRP_HEURISTIC_Skyline_BF_sortHeight); }},
  };
  for (const auto& [name, pack] : packers) {
    Result result;
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
      const auto start = std::chrono::steady_clock::now();
      result = pack();
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%s %zu %.6f %.6f\n", name, result.pages, area / result.pageArea, best);
  }
  return 0;
}
