/*
 * Turns the timings of a benchmark run into text: a Markdown page of tables and a CSV of
 * throughputs. ResultsMarkdown joins fixed prose with the tables of OneCoreTables, ScalingTables
 * and ChoiceTable, while Csv walks the same results on its own. The figures are looked up in the
 * Timings of a case by contender key, so the strings used here have to match the keys the timings
 * were stored under; scaling runs add the thread count through ScalingKey. NaN stands for a figure
 * that is not there and travels through the arithmetic until a formatter prints it as a dash.
 * Nothing is measured or written to disk here, and the report is read without being changed.
 */
#include "bench/report.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>

namespace zinto::bench {
namespace {

// Ties the key a contender is looked up by to the words the reader sees, so a heading can be
// reworded without touching the lookups.
struct Column {
  // Passed to Timings as it stands; a spelling that differs from the one used when timing finds no
  // figure.
  const char* key;
  // Used as a table heading and as the contender field of the one-core CSV lines. It may hold
  // commas, since Csv quotes it, but a vertical bar would split the Markdown cell.
  const char* name;
};

// The order here is the column order of the first two one-core tables and the line order within a
// case in the CSV. A new entry shows up in all three, but not in the scaling tables or the bar,
// which name their contenders themselves.
const Column kContenders[] = {
    {"flatten", "flatten job"},
    {"convert", "conversion job"},
    {"flatten8", "flatten job, AVX2 form"},
    {"convert8", "conversion job, AVX2 form"},
    {"kernel_flatten", "row kernel, flatten rows"},
    {"kernel_convert", "row kernel, conversion rows"},
    {"pixman", "pixman OVER"},
    {"vips", "libvips composite2"},
    {"magick", "ImageMagick Over"},
    {"memcpy", "memcpy"},
    {"floor", "memory floor"},
    {"floor_convert", "memory floor, conversion rows"},
};

// The floor a job is held against: the same rows in the same order. The
// conversion job reads its source rows bottom-up, which the hardware
// prefetchers serve worse.
std::string FloorFor(const std::string& job) { return job.rfind("convert", 0) == 0 ? "floor_convert" : "floor"; }

// The NaN test comes first because snprintf would print the letters nan into the table. The buffer
// takes 31 characters and snprintf cuts off what is longer, far above the sizes of figures printed
// here.
std::string Fixed(double value, int digits) {
  if (std::isnan(value)) return "–";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Two significant figures below 10, whole numbers above.
std::string Number(double value) {
  // Fixed makes the same test; here it keeps NaN from reaching the comparisons below, which would
  // all be false and pick zero digits.
  if (std::isnan(value)) return "–";
  // The digits follow the size before rounding: 0.05 gives 0.050, 0.85 gives 0.85, 12.34 gives
  // 12.3 and 250.4 gives 250. A value just under a limit keeps the digits of its range, so 9.999
  // prints as 10.00. Negative values fall in the first range and get three digits.
  return Fixed(value, value < 0.1 ? 3 : value < 10 ? 2 : value < 100 ? 1 : 0);
}

// Takes a fraction, not a percentage: 0.002 gives 0.2 %. NaN is caught here as well, since Fixed
// alone would leave a dash followed by a percent sign.
std::string Percent(double fraction) { return std::isnan(fraction) ? "–" : Fixed(fraction * 100, 1) + " %"; }

// Builds one Markdown table line, newline included. Cells go in unescaped, so none may hold a
// vertical bar or a line break, and the caller has to give as many cells as the table's Header
// had.
std::string Row(const std::vector<std::string>& cells) {
  std::string line = "|";
  for (const std::string& cell : cells) line += " " + cell + " |";
  return line + "\n";
}

// Row already ends its line, so the bar added after it opens the separator line. The first column,
// the label, is aligned left and the rest right: three cells give |---|--:|--:|.
std::string Header(const std::vector<std::string>& cells) {
  std::string line = Row(cells) + "|";
  for (size_t i = 0; i < cells.size(); ++i) line += i == 0 ? "---|" : "--:|";
  return line + "\n";
}

// Returns the first case that matches all three values exactly, or null when the run did not
// include it. The pointer leads into report.cases, so it holds only while the report lives and
// that list is not changed.
const CaseResult* Find(const Report& report, const std::string& input, int32_t size, int32_t layers) {
  for (const CaseResult& c : report.cases) {
    if (c.input == input && c.size == size && c.layers == layers) return &c;
  }
  return nullptr;
}

// How the job frame slows the job against its kernel alone on the same rows.
double FrameCost(const CaseResult& c, const std::string& job, const std::string& kernel) {
  // A ratio is the first contender's speed over the second's, which equals the second's time over
  // the first's. Naming the kernel first therefore gives job time over kernel time: 104 µs against
  // 100 µs is 1.04, a cost of 0.04. Noise can make the result slightly negative.
  return c.timings.ratio(kernel, job) - 1;
}

// A measured value against the issue's bar: higher is better unless `atMost`.
std::string Verdict(double value, double must, double aim, bool atMost = false) {
  // A missing figure gets a dash rather than a failed verdict; without this test both comparisons
  // would be false and it would read as below the bar.
  if (std::isnan(value)) return "–";
  // The unrounded value is compared, so the printed figure can look equal to the bar and still
  // miss it: 0.8496 against 0.85 is shown as 0.85 and below.
  const bool meets = atMost ? value <= must : value >= must;
  // An aim of NaN means there is none, and the verdict can then be no better than meets.
  const bool meetsAim = !std::isnan(aim) && (atMost ? value <= aim : value >= aim);
  // Upper limits are shares and are shown as percentages, while lower limits are speed ratios and
  // are shown as plain numbers.
  const std::string shown = atMost ? Percent(value) : Number(value);
  // The aim has to be tested before the bar, because a value that reaches the stricter aim meets
  // the bar too.
  if (meetsAim) return shown + " meets aim";
  if (meets) return shown + " meets";
  if (atMost) return shown + " over";
  // The shortfall is relative to the bar, not a difference of ratios: 0.80 against 0.85 is 1 −
  // 0.941, shown as 6 %. Below one percent a decimal is kept, so 0.845 is shown as 0.6 % and not
  // rounded to a whole number.
  const double short_ = (1 - value / must) * 100;
  return shown + " **below by " + Fixed(short_, short_ < 1 ? 1 : 0) + " %**";
}

// The lane choice's share of a 64 x 64 group job, the larger of the two
// groups': the test's time alone over the whole job's; and over the bare row
// kernel's, and measured there, how much longer the kernel that chooses runs
// than the one called directly.
double ChoiceShare(const ChoiceResult& choice, double ChoiceResult::Group::*of) {
  // Starting from NaN works because fmax returns the other operand when one is NaN: the first real
  // share replaces it, and with no groups the result stays NaN and prints as a dash.
  double share = NAN;
  // The test is timed in nanoseconds and the groups in seconds, hence the factor: 5 ns over a job
  // of 2.5 µs is 0.002, or 0.2 %.
  for (const ChoiceResult::Group& g : choice.groups) share = std::fmax(share, choice.nanoseconds * 1e-9 / (g.*of));
  return share;
}
double ChoiceMeasured(const ChoiceResult& choice) {
  double share = NAN;
  // 1.53 µs with the choice against 1.50 µs without gives 0.02. The figure comes from two separate
  // timings, so it can fall below zero, unlike the share computed above.
  for (const ChoiceResult::Group& g : choice.groups) share = std::fmax(share, g.choosing / g.direct - 1);
  return share;
}

// Sets the measured ratios against fixed limits, one row per measure. The limits are written in
// the calls below, each must before its aim, and a row whose case was not run is left out instead
// of being filled with dashes.
std::string Bar(const Report& report) {
  std::string out = Header({"measure (one core unless said)", "must", "aim", "flatten job", "conversion job"});
  // `of` is a contender or "floor" (each job's own); a job left empty is not
  // part of the measure.
  auto ratioRow = [&](const std::string& what, const std::string& input, int32_t size, const std::string& flatten,
                      const std::string& convert, const std::string& of, double must, double aim) {
    // The bar is defined on single-layer cases, so the sixteen-layer ones do not count here.
    const CaseResult* c = Find(report, input, size, 1);
    if (!c) return;
    auto verdict = [&](const std::string& job) {
      if (job.empty()) return std::string("–");
      // With floor as the reference, each job is paired with the floor that reads its rows in the
      // same order: flatten with floor, convert with floor_convert. Other references are used for
      // both jobs unchanged.
      return Verdict(c->timings.ratio(job, of == "floor" ? FloorFor(job) : of), must, aim);
    };
    out += Row({what, Number(must), Number(aim), verdict(flatten), verdict(convert)});
  };
  // For example, a ratio of 0.92 here lies between 0.85 and 1.0 and is shown as 0.92 meets; the
  // empty conversion job becomes a dash.
  ratioRow("random pixels, 2048² ÷ pixman", "R", 2048, "flatten", "", "pixman", 0.85, 1.0);
  ratioRow("random pixels, 512² ÷ pixman", "R", 512, "flatten", "", "pixman", 0.95, 1.1);
  ratioRow("random pixels, 2048² ÷ its memory floor, read in the same order", "R", 2048, "", "convert", "floor", 0.65,
           0.75);
  ratioRow("typical layers over opaque, 2048² ÷ memory floor", "L1", 2048, "flatten", "convert", "floor", 0.95, 1.0);
  ratioRow("typical layers over transparent, 2048² ÷ memory floor", "L0", 2048, "flatten", "convert", "floor", 0.95,
           1.0);
  // Limits above 1 ask the job to be faster than pixman: 1.4 allows it about 71 % of pixman's
  // time.
  ratioRow("typical layers over opaque, 512² ÷ pixman", "L1", 512, "flatten", "", "pixman", 1.4, 1.6);
  ratioRow("typical layers over transparent, 512² ÷ pixman", "L0", 512, "flatten", "", "pixman", 2.0, 2.4);
  // A result with one thread count says nothing about scaling and is passed over.
  for (const ScalingResult& s : report.scaling) {
    if (s.input != "R" || s.threads.size() < 2) continue;
    // The last entry is taken as the full thread count, so the list has to end with the largest
    // one.
    const int all = s.threads.back();
    auto verdict = [&](const char* job) {
      return Verdict(s.timings.ratio(ScalingKey(job, all), ScalingKey(FloorFor(job), all)), 0.85, 0.9);
    };
    // The limits appear here as text and in the lambda above as numbers; a change to one has to be
    // made to both.
    out += Row({"random pixels, many outputs, " + std::to_string(all) + " threads ÷ memory floor on the same threads",
                "0.85", "0.90", verdict("flatten"), verdict("convert")});
  }
  ratioRow("AVX2 form (forced), random pixels, 2048² ÷ pixman", "R", 2048, "flatten8", "convert8", "pixman", 0.4,
           0.55);
  if (report.choice) {
    const ChoiceResult& choice = *report.choice;
    // The third argument of Verdict is the aim and the last flag turns the limits into upper ones,
    // so a share of 0.2 % or less meets the aim and one above 1 % is marked over. The 1 % and 0.2
    // % cells repeat those numbers by hand.
    out += Row({"the lane choice, share of a 64 × 64 group job (of the bare row kernel: at most " +
                    Percent(ChoiceShare(choice, &ChoiceResult::Group::direct)) + ", measured " +
                    Percent(ChoiceMeasured(choice)) + ")",
                "1 %", "0.2 %", "–", Verdict(ChoiceShare(choice, &ChoiceResult::Group::job), 0.01, 0.002, true)});
  }
  return out;
}

// A CSV field; labels hold commas but no quotes.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// Lets one Timings hold a contender at several thread counts: flatten on 8 threads is flatten@8.
// Since they share rounds, ratios can be taken across thread counts as well as across contenders.
std::string ScalingKey(const std::string& contender, int threads) { return contender + "@" + std::to_string(threads); }

// Header cells and row cells come from separate loops over the same contender list, so anything
// skipped or added in one has to be skipped or added in the other, or the columns shift.
std::string OneCoreTables(const Report& report) {
  std::string out = "### Throughput, Mpix/s (layer pixels blended per second, median over rounds)\n\n";
  std::vector<std::string> header{"case"};
  for (const Column& c : kContenders) header.push_back(c.name);
  header.push_back("rounds");
  out += Header(header);
  for (const CaseResult& c : report.cases) {
    std::vector<std::string> cells{c.label};
    for (const Column& col : kContenders) cells.push_back(Number(c.timings.mpix(col.key, c.pixels)));
    cells.push_back(std::to_string(c.timings.rounds()));
    out += Row(cells);
  }

  out += "\n### Against pixman OVER (median of per-round ratios; above 1 is faster than pixman)\n\n";
  header = {"case"};
  for (const Column& c : kContenders) {
    // The key is wrapped in a string because comparing two character pointers would compare
    // addresses, not letters. The same condition is repeated for the rows below.
    if (std::string(c.key) != "pixman") header.push_back(c.name);
  }
  out += Header(header);
  for (const CaseResult& c : report.cases) {
    std::vector<std::string> cells{c.label};
    for (const Column& col : kContenders) {
      if (std::string(col.key) != "pixman") cells.push_back(Number(c.timings.ratio(col.key, "pixman")));
    }
    out += Row(cells);
  }

  out += "\n### The jobs against the memory floor, the other peers and their AVX2 form, and the job frame's cost\n\n";
  out += Header({"case", "flatten ÷ floor", "conversion ÷ floor", "flatten ÷ libvips", "flatten ÷ ImageMagick",
                 "flatten ÷ its AVX2 form", "conversion ÷ its AVX2 form", "flatten frame cost",
                 "conversion frame cost"});
  for (const CaseResult& c : report.cases) {
    const Timings& t = c.timings;
    out += Row({c.label, Number(t.ratio("flatten", "floor")), Number(t.ratio("convert", "floor_convert")),
                Number(t.ratio("flatten", "vips")), Number(t.ratio("flatten", "magick")),
                Number(t.ratio("flatten", "flatten8")), Number(t.ratio("convert", "convert8")),
                Percent(FrameCost(c, "flatten", "kernel_flatten")), Percent(FrameCost(c, "convert", "kernel_convert"))});
  }

  out += "\n### Against the bar of issue 14\n\n" + Bar(report);
  return out;
}

// Gives one table per scaling result and one row per thread count. The last two columns need a
// one-thread run of each job among the timings, as that is their base.
std::string ScalingTables(const Report& report) {
  std::string out;
  for (const ScalingResult& s : report.scaling) {
    out += "\n### " + s.label + "\n\n";
    out += Header({"threads", "flatten Mpix/s", "conversion Mpix/s", "flatten, AVX2 form", "conversion, AVX2 form",
                   "floor Mpix/s", "floor, conversion rows", "flatten ÷ floor", "conversion ÷ floor",
                   "AVX2 flatten ÷ floor", "AVX2 conversion ÷ floor", "flatten ÷ linear", "conversion ÷ linear"});
    for (int n : s.threads) {
      const Timings& t = s.timings;
      auto key = [&](const char* c) { return ScalingKey(c, n); };
      auto mpix = [&](const char* c) { return Number(t.mpix(key(c), s.pixels)); };
      // The temporary string from FloorFor lives to the end of the whole expression, so its
      // pointer is still valid while key builds its own string from it.
      auto overFloor = [&](const char* c) { return Number(t.ratio(key(c), key(FloorFor(c).c_str()))); };
      // The linear columns divide the speed-up over one thread by the thread count: 6.8 times as
      // fast on 8 threads gives 0.85, and 1.00 is perfect scaling.
      out += Row({std::to_string(n), mpix("flatten"), mpix("convert"), mpix("flatten8"), mpix("convert8"),
                  mpix("floor"), mpix("floor_convert"), overFloor("flatten"), overFloor("convert"),
                  overFloor("flatten8"), overFloor("convert8"),
                  Number(t.ratio(key("flatten"), ScalingKey("flatten", 1)) / n),
                  Number(t.ratio(key("convert"), ScalingKey("convert", 1)) / n)});
    }
  }
  return out;
}

// Without a measured choice the result is empty; ResultsMarkdown makes the same test so that its
// own heading does not stand over nothing.
std::string ChoiceTable(const Report& report) {
  if (!report.choice) return "";
  const ChoiceResult& choice = *report.choice;
  std::string out = "\n### The lane choice\n\n";
  out += "One test of XCR0 alone (module/LaneChoice.h) takes " + Fixed(choice.nanoseconds, 1) +
         " ns, the mean of many in a row. Against a 64 × 64 layer-group job (one layer): the whole job through "
         "the host on one worker, which makes the choice once; and the bare row kernel on the job's rows, "
         "choosing its width once per call as the drivers do, against the same kernel called directly. 100 calls "
         "in a row per timing, the fastest of 2000 alternating rounds:\n\n";
  out += Header({"group", "the job, µs", "the test ÷ the job", "bare kernel, µs", "choosing, µs", "measured cost",
                 "the test ÷ the bare kernel"});
  for (const ChoiceResult::Group& g : choice.groups) {
    // Group times are in seconds and become microseconds here; the two percentages of the test use
    // the same conversion from nanoseconds as ChoiceShare, but per group instead of the larger
    // one.
    out += Row({g.label, Number(g.job * 1e6), Percent(choice.nanoseconds * 1e-9 / g.job), Number(g.direct * 1e6),
                Number(g.choosing * 1e6), Percent(g.choosing / g.direct - 1),
                Percent(choice.nanoseconds * 1e-9 / g.direct)});
  }
  return out;
}

// Not measured by this program: variant builds of the sixteen-lane row
// kernel, one step after the other, each giving the same bytes.
const char kSteps[] =
    "\n## What each step of the sixteen-lane form bought\n\n"
    "Measured apart from this program, on 2026-12-21 on this machine: variant builds of the bare row kernel, each "
    "step added to the one before, on rows of 512 random pixels over random pixels (64 rows, in L2), interleaved "
    "over 800 rounds, the fastest round of each; every variant gave the same bytes. The eight-lane kernel's own "
    "time moved by up to 25 % between runs (other work on the shared machine; in one of three runs it took "
    "3.38 cycles, which puts every ratio below 17 % higher), the sixteen-lane steps by under 10 %; the table is "
    "the first run.\n\n"
    "| row kernel | TSC cycles per pixel | ÷ the eight-lane kernel |\n"
    "|---|--:|--:|\n"
    "| eight lanes, AVX2 (as shipped) | 2.65 | 1.00 |\n"
    "| sixteen lanes, the same arithmetic: colour channels divided by 255 with the divider | 2.26 | 1.17 |\n"
    "| + every byte converted without the divider: x × 0x01010101 converted rounding up | 2.03 | 1.31 |\n"
    "| + channels carried at 2^32 their value, so the conversion takes no multiplication, and 1 − S.a "
    "as one exact fused instruction | 1.77 | 1.50 |\n"
    "| + two groups that both need the arithmetic written as one block (as shipped) | 1.68 | 1.58 |\n"
    "| not taken: bytes spread with AVX-512BW's byte shuffle instead of a multiplication | 1.43 | 1.86 |\n\n"
    "Neither kernel is bound by the divider. The sixteen-lane kernel with the same arithmetic keeps the divider "
    "exactly as busy per pixel as the eight-lane one (seven divisions per group, each of twice the lanes) and is "
    "still faster; taking six of its seven divisions away gains only a further 11 %. What bounds both is how much "
    "independent work the core keeps in flight: each group is a long chain of dependent steps, and the gains "
    "come from shorter chains with fewer instructions (the conversion without multiplications) and from a "
    "second group's work beside the first's. The byte shuffle of AVX-512BW would shorten the chain further, "
    "but only AVX-512F is sure wherever XCR0 holds the 512-bit state, and testing for more takes a CPUID per "
    "call (about 3.3 µs in this virtual machine, more than a whole 64 × 64 group job).\n\n"
    "On typical layers the arithmetic is a smaller share and the branches at a shape's edges a larger one. "
    "Measured apart from this program, on 2026-12-21: the flatten job through the host on one 512² layer, "
    "builds of the library one step after the other, interleaved over 300 rounds in one process, the median "
    "of each; two runs, time per pixel relative to the step before:\n\n"
    "| step | L1 | L0 | R |\n"
    "|---|--:|--:|--:|\n"
    "| the row loop: masked groups only at a row's two ends, the whole groups between without tests, and the "
    "pair of groups that need the arithmetic found from the first (it looked at every pair before) | −5 to −8 % "
    "| −15 % | +1 to +2 % |\n"
    "| the arithmetic over opaque destinations without the normaliser: A is exactly 1 there for every source "
    "alpha | −8 to −10 % | 0 | +3 % |\n\n"
    "The eight-lane form, with the same row loop: L1 −8 %, L0 −15 %, R +1 %. Three forms of the sixteen-lane "
    "group that were measured and not taken: one branch between the arithmetic and a lane-wise choice of the "
    "identities (fewer mispredictions, but a store for every transparent group: 7 % slower over 16 layers at "
    "2048²); stores of only the lanes that change (masked stores, 7–12 % slower at 512²); and the lanes that "
    "need the arithmetic gathered across a row and blended densely (the gathering costs more than the "
    "arithmetic it saves). Nor two other steps: whole groups started where the output is 64-byte aligned "
    "(with buffers 16 bytes off a cache line, as the allocator returns them: L1 −6 %, R +5 %, from the extra "
    "masked group a row); and bytes converted as float(x) × 16843010 rounded down, which equals the conversion "
    "for all 256 bytes but runs no faster than the integer product.\n";

// Puts the page together in reading order. The method and input descriptions are fixed text, so
// figures in them, such as the 20 ms limit, do not follow changes in the measuring code. The chart
// is only linked under the name given; drawing it is left to the caller's side.
std::string ResultsMarkdown(const Report& report, const std::string& chartFile) {
  std::string out = "# Benchmark results\n\nWritten by `make bench` (bench/main.cpp); numbers from one run.\n\n";
  out += report.machine + "\n";
  out +=
      "**Method.** Every case runs all contenders in rounds; each round runs each contender once (repeated and "
      "averaged when one run is shorter than 20 ms), in an order that rotates by one each round, each run after an "
      "untimed reset of its destination. A ratio is taken between two contenders of the same round, and the table "
      "shows the median over rounds; absolute Mpix/s move by tens of percent between runs on a shared machine, the "
      "ratios much less. Everything runs on one thread unless the table says otherwise. The jobs run through the "
      "host runtime and the built library, in the lane width it takes on this processor (sixteen with AVX-512F), "
      "and in their AVX2 form: the library's eight-lane test copy, which differs from it only in the XCR0 mask of "
      "the lane choice, so that it runs the shipped eight-lane code. The row kernel is importer/BlendRow.h "
      "(BlendRow16.h for sixteen lanes) compiled with the library's kernel flags, in the width the library takes, "
      "and called on the same rows. pixman composites premultiplied copies made outside the timed run; "
      "libvips runs vips_composite2 from and to memory with one worker and no cache; ImageMagick composites images "
      "built outside the timed run. The memory floor reads source and destination and writes the destination with "
      "one byte average per vector, on the same rows in the same order as the flatten job, and as the conversion "
      "job, whose source rows run bottom-up; each job is held against its own.\n\n"
      "**Inputs.** R: uniformly random pixels over random pixels. L1: typical layers (shapes with soft borders, "
      "about 66 % transparent, 27 % opaque) over an opaque background. L0: the same over a transparent one. "
      "S: the layers of the sample documents over transparent canvases. ×16: sixteen different layers over one "
      "background.\n\n";
  for (const std::string& note : report.notes) out += "- " + note + "\n";
  if (!report.notes.empty()) out += "\n";
  out += "## One core\n\n" + OneCoreTables(report);
  out +=
      "\n## Scaling over threads\n\nMany outputs, one layer each, through the host's worker pool (batch size 1), "
      "against the memory floor on the same threads and buffers; linear is the thread count times the one-thread "
      "figure of the same round.\n" +
      ScalingTables(report);
  if (report.choice) out += "\n## The cost of the lane choice\n" + ChoiceTable(report);
  out += kSteps;
  out += "\n## Chart\n\n![Throughput per input and per thread count](" + chartFile + ")\n";
  return out;
}

// Writes one line per contender and case with the throughput in the stream's default precision of
// six significant digits, not the table's rounding. The contender field differs by section:
// display names such as flatten job for one core, bare keys such as flatten for scaling.
std::string Csv(const Report& report) {
  std::ostringstream out;
  out << "section,case,input,threads,contender,mpix\n";
  for (const CaseResult& c : report.cases) {
    for (const Column& col : kContenders) {
      // Contenders without a timing get no line, so a reader of the CSV meets no dashes or NaN
      // from them.
      if (c.timings.has(col.key)) {
        out << "one-core," << Quoted(c.label) << "," << c.input << ",1," << Quoted(col.name) << ","
            << c.timings.mpix(col.key, c.pixels) << "\n";
      }
    }
  }
  for (const ScalingResult& s : report.scaling) {
    for (int n : s.threads) {
      for (const char* key : {"flatten", "convert", "flatten8", "convert8", "floor", "floor_convert"}) {
        // The combined key serves the lookup alone; the line written below keeps thread count and
        // contender in separate fields.
        const std::string k = ScalingKey(key, n);
        if (s.timings.has(k)) {
          out << "scaling," << Quoted(s.label) << "," << s.input << "," << n << "," << key << ","
              << s.timings.mpix(k, s.pixels) << "\n";
        }
      }
    }
  }
  return out.str();
}

}  // namespace zinto::bench
