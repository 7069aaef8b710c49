// Vector masks from the bytes the editor stores to the coverage the renderer
// lays a shape's fill through: masks written here record by record, damaged
// ones, and a document whose shape layers hold the editor's own drawing of
// their masks.

#include "render/vector_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "psd/decode.h"
#include "psd/scan.h"

namespace psdcomp {
namespace {

using zinto::host::Rect;

constexpr int32_t kSide = 100;  // the documents the masks here are made for: kSide x kSide

// A "vmsk" block written record by record. Points are given in pixels of a
// kSide x kSide document.
class Block {
 public:
  // The header is eight bytes, version then flags, so the first record starts at offset 8. Flag
  // bit 1 reads back as inverted, 2 as not linked and 4 as disabled; passing a version other than
  // 3 makes a block the parser must refuse.
  explicit Block(uint32_t flags = 0, uint32_t version = 3) {
    Number(version, 4);
    Number(flags, 4);
  }

  // Appends a two-byte selector and exactly 24 bytes of data, zero-filled when fewer are given, so
  // a record takes 26 bytes. The cut positions in RefusesWhatItCannotRead count on that size.
  Block& Record(uint16_t selector, const std::vector<uint8_t>& data = {}) {
    Number(selector, 2);
    std::vector<uint8_t> record = data;
    record.resize(24);
    bytes.insert(bytes.end(), record.begin(), record.end());
    return *this;
  }
  // Selector 8 holds a 16-bit flag, high byte first: 0, 1 starts the mask full and 0, 0 starts it
  // empty.
  Block& InitialFill(bool all) { return Record(8, {0, uint8_t(all)}); }
  // Selector 0 opens a closed subpath and 3 an open one. The operation goes through uint16_t so
  // that -1 is stored as FF FF. The count is written as given, not checked against the knots that
  // follow, which lets the refusal cases lie about it.
  Block& Length(bool closed, uint16_t knots, int16_t operation) {
    return Record(closed ? 0 : 3, {uint8_t(knots >> 8), uint8_t(knots), uint8_t(uint16_t(operation) >> 8),
                                   uint8_t(operation)});
  }
  // Selector 2 is a knot of a closed subpath and 5 one of an open subpath. The three points take
  // 24 bytes, which fills the record: two coordinates of four bytes for each point, y before x.
  Block& Knot(bool closed, PathPoint before, PathPoint anchor, PathPoint after) {
    std::vector<uint8_t> data;
    for (const PathPoint& p : {before, anchor, after}) {
      for (const double v : {p.y, p.x}) {
        // Coordinates are signed 8.24 fractions of the document. 25 pixels of 100 is 0.25, stored
        // as 00 40 00 00; -6.25 is -0.0625, stored as FF F0 00 00. The cast to int32_t comes first
        // to keep the sign, and needs the fraction to stay below 128 in size, so below 12800
        // pixels.
        const auto fixed = uint32_t(int32_t(std::lround(v / kSide * 16777216.0)));
        for (int shift = 24; shift >= 0; shift -= 8) data.push_back(uint8_t(fixed >> shift));
      }
    }
    return Record(closed ? 2 : 5, data);
  }
  // A closed subpath of corners.
  Block& Polygon(const std::vector<PathPoint>& corners, int16_t operation = 1) {
    Length(true, uint16_t(corners.size()), operation);
    // With both control points on the anchor, the curves between knots become straight sides.
    for (const PathPoint& p : corners) Knot(true, p, p, p);
    return *this;
  }
  Block& Rectangle(double left, double top, double right, double bottom, int16_t operation = 1) {
    return Polygon({{left, top}, {right, top}, {right, bottom}, {left, bottom}}, operation);
  }
  // A circle of four curves, as the editor draws one.
  Block& Circle(double cx, double cy, double r, int16_t operation = 1) {
    // 0.5523 of the radius is the usual control point distance for a quarter circle drawn as one
    // cubic curve; the curve then strays from the true circle by less than a thousandth of the
    // radius.
    const double k = r * 0.5522847498;
    Length(true, 4, operation);
    // The knots run from the top through right, bottom and left. The control points lie on the
    // tangent at either side of the anchor, so neighbouring quarters join smoothly.
    Knot(true, {cx - k, cy - r}, {cx, cy - r}, {cx + k, cy - r});
    Knot(true, {cx + r, cy - k}, {cx + r, cy}, {cx + r, cy + k});
    Knot(true, {cx + k, cy + r}, {cx, cy + r}, {cx - k, cy + r});
    return Knot(true, {cx - r, cy + k}, {cx - r, cy}, {cx - r, cy - k});
  }

  // A failed parse is recorded without stopping the test, and an empty mask is returned so that
  // the caller never dereferences an empty optional.
  VectorMask Parse() const {
    const std::optional<VectorMask> mask = ParseVectorMask(bytes);
    EXPECT_TRUE(mask.has_value());
    return mask.value_or(VectorMask{});
  }

  std::vector<uint8_t> bytes;

 private:
  // Writes the low `size` bytes of the value, most significant first.
  void Number(uint32_t value, int size) {
    for (int i = size - 1; i >= 0; --i) bytes.push_back(uint8_t(value >> (8 * i)));
  }
};

std::vector<uint8_t> Cover(const VectorMask& mask, Rect area = {0, 0, kSide, kSide}) {
  return RasterizeVectorMask(mask, kSide, kSide, area);
}

// Rows are taken to be kSide long and to start at the origin, so this fits coverage from Cover
// with its default area and no other.
int At(const std::vector<uint8_t>& coverage, int x, int y) { return coverage[size_t(y) * kSide + size_t(x)]; }

// The covered area in pixels, where a partly covered pixel counts for its share: a value of 51
// adds 0.2.
double Area(const std::vector<uint8_t>& coverage) {
  double sum = 0;
  for (const uint8_t c : coverage) sum += c;
  return sum / 255;
}

TEST(ParseVectorMask, ReadsFlagsFillStartClipboardAndKnots) {
  // Bits 1 and 4 are set and 2 is left clear, so a reader that mixes up the flags fails one of the
  // three checks. Bit 2 is tested alone at the end.
  Block block(1 | 4);
  block.Record(6).InitialFill(true);
  // Five 8.24 numbers: top 0.5 is 00 80 00 00, then left, bottom and right, and last the
  // resolution, where 48 in hexadecimal is 72.
  block.Record(7, {0, 0x80, 0, 0, 0, 0x40, 0, 0, 0, 0xC0, 0, 0, 1, 0, 0, 0, 0x48, 0, 0, 0});
  // These coordinates give fractions that 8.24 holds exactly, such as 0.125 and -0.0625, so the
  // checks below can compare with plain equality. The last point, at 250, lies outside the
  // document and must not be clamped.
  block.Length(false, 2, 2).Knot(false, {12.5, 25}, {37.5, 50}, {62.5, 75}).Knot(false, {-6.25, 0}, {0, 0}, {250, 0});
  const VectorMask mask = block.Parse();
  EXPECT_TRUE(mask.invert);
  EXPECT_FALSE(mask.notLinked);
  EXPECT_TRUE(mask.disabled);
  EXPECT_TRUE(mask.startsFull);
  ASSERT_TRUE(mask.clipboard.has_value());
  EXPECT_EQ(mask.clipboard->top, 0.5);
  EXPECT_EQ(mask.clipboard->left, 0.25);
  EXPECT_EQ(mask.clipboard->bottom, 0.75);
  EXPECT_EQ(mask.clipboard->right, 1.0);
  EXPECT_EQ(mask.clipboard->resolution, 72.0);
  ASSERT_EQ(mask.subpaths.size(), 1u);
  const Subpath& subpath = mask.subpaths[0];
  EXPECT_FALSE(subpath.closed);
  EXPECT_EQ(subpath.operation, PathOperation::kSubtract);
  ASSERT_EQ(subpath.knots.size(), 2u);
  // Vertical before horizontal in the file; fractions of the document here.
  EXPECT_EQ(subpath.knots[0].before, (PathPoint{0.125, 0.25}));
  EXPECT_EQ(subpath.knots[0].anchor, (PathPoint{0.375, 0.5}));
  EXPECT_EQ(subpath.knots[0].after, (PathPoint{0.625, 0.75}));
  EXPECT_EQ(subpath.knots[1].before, (PathPoint{-0.0625, 0}));
  EXPECT_EQ(subpath.knots[1].after, (PathPoint{2.5, 0}));
  EXPECT_FALSE(subpath.knots[0].linked);

  EXPECT_TRUE(Block(2).Parse().notLinked);
}

TEST(ParseVectorMask, RefusesWhatItCannotRead) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The operations 4 and -2 sit just outside the accepted range of -1 to 3. The cases with a wrong
  // count cover both directions, too many knots and too few, with the shortage met by the end of
  // the block or by another record.
  std::vector<Case> cases = {
      {"nothing", {}},
      {"half a header", {0, 0, 0, 3, 0}},
      {"another version", Block(0, 2).Rectangle(1, 1, 2, 2).bytes},
      {"a knot before any length record", Block().Knot(true, {}, {}, {}).bytes},
      {"more knots than counted", Block().Length(true, 1, 1).Knot(true, {}, {}, {}).Knot(true, {}, {}, {}).bytes},
      {"a length record that counts knots past the end", Block().Length(true, 5, 1).Knot(true, {}, {}, {}).bytes},
      {"a length record that counts more knots than follow it",
       Block().Length(true, 2, 1).Knot(true, {}, {}, {}).Rectangle(1, 1, 2, 2).bytes},
      {"an open knot in a closed subpath", Block().Length(true, 1, 1).Knot(false, {}, {}, {}).bytes},
      {"a fill rule record among a subpath's knots",
       Block().Length(true, 2, 1).Knot(true, {}, {}, {}).Record(6).Knot(true, {}, {}, {}).bytes},
      {"a subpath whose knots the block ends before", Block().Length(true, 2, 1).Knot(true, {}, {}, {}).Record(6).bytes},
      {"an unknown record", Block().Record(9).bytes},
      {"an unknown operation", Block().Rectangle(1, 1, 2, 2, 4).bytes},
      {"an operation below -1", Block().Rectangle(1, 1, 2, 2, -2).bytes},
  };
  // Every cut of a mask through the middle of one of its knots.
  const std::vector<uint8_t> whole = Block().Rectangle(10, 10, 20, 20).bytes;
  // The header and the length record take 34 bytes, so the first cut, at 35, leaves one byte of
  // the first knot. Steps of 26 do the same to the other three: 61, 87 and 113 of 138 bytes.
  for (size_t cut = 8 + 26 + 1; cut < whole.size(); cut += 26) {
    cases.push_back({"cut inside a knot", {whole.begin(), whole.begin() + ptrdiff_t(cut)}});
  }
  for (const Case& c : cases) EXPECT_FALSE(ParseVectorMask(c.bytes).has_value()) << c.what;

  // Padding shorter than a record after the last one is no record.
  std::vector<uint8_t> padded = whole;
  padded.insert(padded.end(), {0, 0});
  ASSERT_TRUE(ParseVectorMask(padded).has_value());
  EXPECT_EQ(ParseVectorMask(padded)->subpaths[0].knots.size(), 4u);
}

TEST(ReadVectorMask, TakesTheRecordsMaskBlockEitherKey) {
  PsdLayerRecord record;
  EXPECT_FALSE(ReadVectorMask(record).has_value());
  record.blocks.push_back({"vsms", Block(1).bytes});
  ASSERT_TRUE(ReadVectorMask(record).has_value());
  EXPECT_TRUE(ReadVectorMask(record)->invert);
  // The new block has no flags while the "vsms" one inverts, so a false invert shows which of the
  // two was read.
  record.blocks.insert(record.blocks.begin(), {"vmsk", Block().bytes});
  EXPECT_FALSE(ReadVectorMask(record)->invert);
  // An unreadable "vmsk" block gives no mask at all, even with a readable "vsms" block behind it.
  record.blocks[0].data = {1, 2, 3};
  EXPECT_FALSE(ReadVectorMask(record).has_value());
}

TEST(RasterizeVectorMask, FillsARectangleExactlyAndHalvesHalfCoveredPixels) {
  const std::vector<uint8_t> whole = Cover(Block().Rectangle(10, 20, 30, 60).Parse());
  // The left edge halves column 10 and the bottom edge halves row 60. Their shared corner pixel
  // keeps a quarter, 255 / 4, about 64.
  const std::vector<uint8_t> half = Cover(Block().Rectangle(10.5, 20, 30, 60.5).Parse());
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const bool inside = x >= 10 && x < 30 && y >= 20 && y < 60;
      ASSERT_EQ(At(whole, x, y), inside ? 255 : 0) << x << ", " << y;
    }
  }
  EXPECT_EQ(At(half, 9, 30), 0);
  EXPECT_NEAR(At(half, 10, 30), 128, 1);
  EXPECT_EQ(At(half, 11, 30), 255);
  EXPECT_EQ(At(half, 20, 59), 255);
  EXPECT_EQ(At(half, 20, 60), 128);
  EXPECT_NEAR(At(half, 10, 60), 64, 1);
}

TEST(RasterizeVectorMask, CoversATrianglesAreaAndACirclesPiRSquared) {
  const std::vector<uint8_t> triangle = Cover(Block().Polygon({{10, 10}, {90, 10}, {10, 90}}).Parse());
  EXPECT_NEAR(Area(triangle), 80 * 80 / 2.0, 0.5);
  EXPECT_EQ(At(triangle, 11, 11), 255);
  EXPECT_EQ(At(triangle, 60, 60), 0);
  // The hypotenuse runs through this pixel's centre, corner to corner.
  EXPECT_NEAR(At(triangle, 49, 50), 128, 1);
  // The hypotenuse is the line x + y = 100. Pixel (48, 50) spans sums from 98 to 100 and is wholly
  // inside; (50, 50) spans 100 to 102 and is wholly outside.
  EXPECT_EQ(At(triangle, 48, 50), 255);
  EXPECT_EQ(At(triangle, 50, 50), 0);

  constexpr double r = 37.25;
  const std::vector<uint8_t> circle = Cover(Block().Circle(50.5, 49.75, r).Parse());
  // The area is about 4359 pixels, so the allowance is some 4.4 pixels for the curve approximation
  // and the rounding of rim pixels together.
  EXPECT_NEAR(Area(circle), std::numbers::pi * r * r, std::numbers::pi * r * r * 1e-3);
  EXPECT_EQ(At(circle, 50, 49), 255);
  EXPECT_EQ(At(circle, 50 + 28, 49 + 28), 0);  // beyond the rim on the diagonal
}

// Two overlapping squares: A over [10, 60), B over [40, 90), each way.
TEST(RasterizeVectorMask, CombinesSubpathsByTheirOperationsInOrder) {
  struct Case {
    const char* what;
    bool startsFull;
    int16_t a, b;  // operations
    int onlyA, onlyB, both, neither;
  };
  // Operation 0 excludes, 1 combines, 2 subtracts, 3 intersects, and -1 joins the subpath to the
  // shape before it. For "subtract from everything", the full canvas loses A, then B is added:
  // only A gives 0, only B 255, both 255 because B refills the overlap, and neither stays 255.
  // Applying B first would leave the overlap at 0.
  const Case cases[] = {
      {"combine", false, 1, 1, 255, 255, 255, 0},
      {"subtract", false, 1, 2, 255, 0, 0, 0},
      {"intersect", false, 1, 3, 0, 0, 255, 0},
      {"exclude", false, 1, 0, 255, 255, 0, 0},
      {"one shape, filled even-odd", false, 1, -1, 255, 255, 0, 0},
      {"one shape from the first subpath on", false, -1, -1, 255, 255, 0, 0},
      {"intersect with nothing, then combine", false, 3, 1, 0, 255, 255, 0},
      {"subtract from everything", true, 2, 1, 0, 255, 255, 255},
      {"combine with everything, then subtract", true, 1, 2, 255, 0, 0, 255},
      {"exclude from everything", true, 0, 1, 0, 255, 255, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Block block;
    block.Record(6).InitialFill(c.startsFull).Rectangle(10, 10, 60, 60, c.a).Rectangle(40, 40, 90, 90, c.b);
    const std::vector<uint8_t> coverage = Cover(block.Parse());
    // The samples lie well away from the edges, so they are fully covered or empty. The squares
    // overlap in [40, 60) both ways, which holds (50, 50).
    EXPECT_EQ(At(coverage, 20, 20), c.onlyA);
    EXPECT_EQ(At(coverage, 80, 80), c.onlyB);
    EXPECT_EQ(At(coverage, 50, 50), c.both);
    EXPECT_EQ(At(coverage, 20, 80), c.neither);
    EXPECT_EQ(At(coverage, 95, 5), c.neither);
  }
}

TEST(RasterizeVectorMask, AnInvertedMaskIsTheComplementAndADisabledOneShowsAll) {
  // The disabled block is inverted as well, so full coverage below shows that disabling overrides
  // the inversion.
  Block plain, inverted(1), disabled(1 | 4);
  for (Block* block : {&plain, &inverted, &disabled}) block->Circle(40.3, 55.6, 20.1).Rectangle(60, 10, 95, 30);
  const std::vector<uint8_t> shown = Cover(plain.Parse()), hidden = Cover(inverted.Parse());
  for (size_t i = 0; i < shown.size(); ++i) ASSERT_EQ(hidden[i], 255 - shown[i]) << i;
  EXPECT_EQ(Cover(disabled.Parse()), std::vector<uint8_t>(size_t(kSide) * kSide, 255));
  EXPECT_EQ(Cover(Block().Parse()), std::vector<uint8_t>(size_t(kSide) * kSide, 0));
  EXPECT_EQ(Cover(Block().InitialFill(true).Parse()), std::vector<uint8_t>(size_t(kSide) * kSide, 255));
}

// Within a step: where an edge enters the rasteriser's surface moves its
// rounding by as much.
TEST(RasterizeVectorMask, AnAreaIsTheSamePixelsOfAnyLargerOne) {
  const VectorMask mask = Block().Circle(50.2, 50.7, 45.5).Polygon({{-30, -10}, {130, 40}, {20, 140}}, 0).Parse();
  // Long enough to be drawn in several tiles each way; reaching past the
  // canvas on every side.
  for (const Rect whole : {Rect{-2400, 47, 5000, 6}, Rect{44, -1500, 7, 3000}}) {
    const std::vector<uint8_t> all = RasterizeVectorMask(mask, kSide, kSide, whole);
    ASSERT_EQ(all.size(), size_t(whole.width) * size_t(whole.height));
    for (const Rect inner : {Rect{-3, 48, 13, 3}, Rect{45, 95, 4, 9}, Rect{-400, 47, 4000, 1}, Rect{47, -700, 1, 2000}}) {
      // Only the overlap of the two areas can be compared. Some pairs have none, such as the tall
      // strip and the area at x -3 to 9; the loops then do nothing and just the size is checked.
      const int32_t left = std::max(inner.x, whole.x), top = std::max(inner.y, whole.y);
      const int32_t right = std::min(inner.x + inner.width, whole.x + whole.width);
      const int32_t bottom = std::min(inner.y + inner.height, whole.y + whole.height);
      const std::vector<uint8_t> piece = RasterizeVectorMask(mask, kSide, kSide, inner);
      ASSERT_EQ(piece.size(), size_t(inner.width) * size_t(inner.height));
      for (int32_t y = top; y < bottom; ++y) {
        for (int32_t x = left; x < right; ++x) {
          // A result starts at the corner of its own area, so the same canvas pixel has a
          // different index in each.
          ASSERT_NEAR(piece[size_t(y - inner.y) * size_t(inner.width) + size_t(x - inner.x)],
                      all[size_t(y - whole.y) * size_t(whole.width) + size_t(x - whole.x)], 1)
              << x << ", " << y;
        }
      }
    }
  }
  EXPECT_TRUE(RasterizeVectorMask(mask, kSide, kSide, {0, 0, 0, 5}).empty());
  EXPECT_TRUE(RasterizeVectorMask(mask, 0, kSide, {0, 0, 5, 5}).empty());
}

TEST(RasterizeVectorMask, AnOpenSubpathClosesByAStraightLine) {
  // The control points of the closing segment would bulge it out to (90, 90).
  Block open;
  open.Length(false, 3, 1);
  // The control point before the first anchor, like the one after the last, could matter only to
  // the closing segment. Both are put at (90, 90) so that using them would change the picture.
  open.Knot(false, {90, 90}, {10, 10}, {10, 10}).Knot(false, {90, 10}, {90, 10}, {90, 10});
  open.Knot(false, {10, 90}, {10, 90}, {90, 90});
  EXPECT_EQ(Cover(open.Parse()), Cover(Block().Polygon({{10, 10}, {90, 10}, {10, 90}}).Parse()));
}

TEST(RasterizeVectorMask, PointsFarOutsideTheDocumentDrawWithoutHarm) {
  // 8.24 numbers reach 128 documents away; a 300000-pixel document puts
  // that beyond the rasteriser's own numbers.
  Block block;
  block.Length(true, 3, 1);
  // 12799 pixels of 100 is 127.99 documents, just under the 128 where an 8.24 number overflows. At
  // a side of 300000 that lies about 38 million pixels out.
  block.Knot(true, {-12799, -12799}, {-12799, -12799}, {12799, 12799});
  block.Knot(true, {12799, -12799}, {12799, -12799}, {12799, -12799});
  block.Knot(true, {-12799, 12799}, {12799, 12799}, {12799, 12799});
  const VectorMask mask = block.Parse();
  for (const int32_t side : {kSide, 300000}) {
    const std::vector<uint8_t> coverage = RasterizeVectorMask(mask, side, side, {side / 2, side / 2, 16, 16});
    ASSERT_EQ(coverage.size(), 256u);
    // The bounds must come out cut to the canvas, however far the path reaches.
    EXPECT_EQ(VectorMaskBounds(mask, side, side).width, side);
  }
}

TEST(VectorMaskBounds, AreThePixelsThePathCanShow) {
  struct Case {
    const char* what;
    Block block;
    Rect bounds;
  };
  // Bounds round outwards: 10.5 to 30.1 becomes 10 to 31, a width of 21. Edges on the grid must
  // not grow, though 8.24 cannot hold them all exactly: 30 pixels is stored as 5033165 / 2^24, a
  // hair over 0.3, and the bounds must still end at 30.
  const Case cases[] = {
      {"a rectangle", Block().Rectangle(10, 20, 30, 60), {10, 20, 20, 40}},
      {"a rectangle off the pixel grid", Block().Rectangle(10.5, 20.25, 30.1, 59.9), {10, 20, 21, 40}},
      {"a circle: its curves' extent, not its control points'", Block().Circle(50, 50, 20.5), {29, 29, 42, 42}},
      {"two shapes", Block().Rectangle(10, 10, 20, 20).Rectangle(70, 80, 90, 85, 0), {10, 10, 80, 75}},
      {"a subtracted shape takes nothing from the bounds",
       Block().Rectangle(10, 10, 60, 60).Rectangle(0, 0, 30, 99, 2), {10, 10, 50, 50}},
      {"an intersection", Block().Rectangle(10, 10, 60, 60).Rectangle(40, 0, 90, 50, 3), {40, 10, 20, 40}},
      {"cut to the canvas", Block().Rectangle(-10, 90, 50, 130), {0, 90, 50, 10}},
      {"nothing", Block(), {}},
      {"a shape outside the canvas", Block().Rectangle(-50, -50, -10, -10), {}},
      {"shapes that do not meet", Block().Rectangle(10, 10, 20, 20).Rectangle(30, 30, 40, 40, 3), {}},
      {"starting full", Block().InitialFill(true).Rectangle(10, 10, 20, 20, 2), {0, 0, kSide, kSide}},
      {"inverted", Block(1).Rectangle(10, 10, 20, 20), {0, 0, kSide, kSide}},
      {"disabled", Block(4).Rectangle(10, 10, 20, 20), {0, 0, kSide, kSide}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const VectorMask mask = c.block.Parse();
    const Rect bounds = VectorMaskBounds(mask, kSide, kSide);
    EXPECT_EQ(bounds.x, c.bounds.x);
    EXPECT_EQ(bounds.y, c.bounds.y);
    EXPECT_EQ(bounds.width, c.bounds.width);
    EXPECT_EQ(bounds.height, c.bounds.height);
    // Nothing shows outside them.
    const std::vector<uint8_t> coverage = Cover(mask);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const bool inside = x >= bounds.x && x < bounds.x + bounds.width && y >= bounds.y && y < bounds.y + bounds.height;
        // The check goes one way, as bounds may hold pixels that show nothing: the subtracted
        // shape above cuts into the first one without shrinking them.
        ASSERT_TRUE(inside || At(coverage, x, y) == 0) << x << ", " << y;
      }
    }
  }
}

// The editor's own drawing of three circles, each a shape layer of one
// solid colour and no layer mask: the stored transparency is the mask's
// coverage. The editor flattens curves its own way, a little inside the
// true curve: up to 8 steps apart on a few rim pixels.
TEST(RasterizeVectorMask, MatchesTheEditorsDrawingOfItsShapeLayers) {
  const std::string path = FIXTURES_DIR "/ellipses.psd";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
  const PsdLayout layout = ScanPsd(file, path);
  int shapes = 0;
  // The record is copied because its opacity is changed below, while the layout is passed on to
  // the decoder unchanged.
  for (PsdLayerRecord record : layout.layers) {
    if (record.kind != PsdKind::kShape) continue;
    SCOPED_TRACE(record.name);
    ++shapes;
    const std::optional<VectorMask> mask = ReadVectorMask(record);
    ASSERT_TRUE(mask.has_value());
    // A layer mask could also affect the transparency, and the comparison would no longer be with
    // the vector mask alone.
    ASSERT_FALSE(record.mask.present);
    record.opacity = 255;  // the stored transparency alone
    std::vector<uint32_t> pixels;
    // The request points at the record and the pixel vector, so both must outlive the decoding,
    // which fills the vector.
    const LayerDecode decode{&record, &pixels, false, record.name};
    DecodeLayers(file, layout, {&decode, 1}, 1, path);

    // Rasterising over the layer's own rectangle makes index i the same pixel in both arrays.
    const Rect rect{record.left, record.top, int32_t(record.width()), int32_t(record.height())};
    const std::vector<uint8_t> coverage = RasterizeVectorMask(*mask, int32_t(layout.width), int32_t(layout.height), rect);
    ASSERT_EQ(coverage.size(), pixels.size());
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
      // Alpha is the top byte of a pixel. The difference is taken as int since either side may be
      // larger.
      const int difference = std::abs(int(pixels[i] >> 24) - coverage[i]);
      worst = std::max(worst, difference);
      sum += difference;
    }
    EXPECT_LE(worst, 9);
    // The mean catches a small error spread widely: a difference of 1 on all pixels passes the
    // limit of 9 but not this one.
    EXPECT_LE(sum / double(pixels.size()), 0.2);

    // The shape lies inside the layer's pixels, where it shows.
    const Rect bounds = VectorMaskBounds(*mask, int32_t(layout.width), int32_t(layout.height));
    EXPECT_EQ(bounds.width, 48);
    EXPECT_EQ(bounds.height, 48);
    // The bounds are cut to the canvas but a layer's rectangle may start left of it or above it,
    // hence the maximum with 0.
    EXPECT_GE(bounds.x, std::max(rect.x, 0));
    EXPECT_GE(bounds.y, std::max(rect.y, 0));
    EXPECT_LE(bounds.x + bounds.width, rect.x + rect.width);
    EXPECT_LE(bounds.y + bounds.height, rect.y + rect.height);
  }
  // Without this count, a file in which no shape layer is recognised would pass with nothing
  // compared.
  EXPECT_EQ(shapes, 3);
}

}  // namespace
}  // namespace psdcomp
