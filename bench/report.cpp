#include "bench/report.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>

namespace zinto::bench {
namespace {

struct Column {
  const char* key;
  const char* name;
};

const Column kContenders[] = {
    {"flatten", "flatten job"},
    {"convert", "conversion job"},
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
std::string FloorFor(const std::string& job) { return job == "convert" ? "floor_convert" : "floor"; }

std::string Fixed(double value, int digits) {
  if (std::isnan(value)) return "–";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Two significant figures below 10, whole numbers above.
std::string Number(double value) {
  if (std::isnan(value)) return "–";
  return Fixed(value, value < 0.1 ? 3 : value < 10 ? 2 : value < 100 ? 1 : 0);
}

std::string Percent(double fraction) { return std::isnan(fraction) ? "–" : Fixed(fraction * 100, 1) + " %"; }

std::string Row(const std::vector<std::string>& cells) {
  std::string line = "|";
  for (const std::string& cell : cells) line += " " + cell + " |";
  return line + "\n";
}

std::string Header(const std::vector<std::string>& cells) {
  std::string line = Row(cells) + "|";
  for (size_t i = 0; i < cells.size(); ++i) line += i == 0 ? "---|" : "--:|";
  return line + "\n";
}

const CaseResult* Find(const Report& report, const std::string& input, int32_t size, int32_t layers) {
  for (const CaseResult& c : report.cases) {
    if (c.input == input && c.size == size && c.layers == layers) return &c;
  }
  return nullptr;
}

// How the job frame slows the job against its kernel alone on the same rows.
double FrameCost(const CaseResult& c, const std::string& job, const std::string& kernel) {
  return c.timings.ratio(kernel, job) - 1;
}

// A measured value against the issue's bar: higher is better unless `atMost`.
std::string Verdict(double value, double must, double aim, bool atMost = false) {
  if (std::isnan(value)) return "–";
  const bool meets = atMost ? value <= must : value >= must;
  const bool meetsAim = !std::isnan(aim) && (atMost ? value <= aim : value >= aim);
  const std::string shown = atMost ? Percent(value) : Number(value);
  if (meetsAim) return shown + " meets aim";
  if (meets) return shown + " meets";
  if (atMost) return shown + " over";
  const double short_ = (1 - value / must) * 100;
  return shown + " **below by " + Fixed(short_, short_ < 1 ? 1 : 0) + " %**";
}

std::string Bar(const Report& report) {
  std::string out = Header({"requirement (one layer)", "must", "aim", "flatten job", "conversion job"});
  auto ratioRow = [&](const std::string& what, const std::string& input, int32_t size, const std::string& of,
                      double must, double aim) {
    const CaseResult* c = Find(report, input, size, 1);
    if (!c || !c->timings.has(of)) return;
    auto verdict = [&](const std::string& job) {
      return Verdict(c->timings.ratio(job, of == "floor" ? FloorFor(job) : of), must, aim);
    };
    out += Row({what, Number(must), Number(aim), verdict("flatten"), verdict("convert")});
  };
  ratioRow("R 2048² ÷ pixman", "R", 2048, "pixman", 0.7, 0.9);
  ratioRow("R 2048² ÷ libvips", "R", 2048, "vips", 30, NAN);
  ratioRow("R 2048² ÷ ImageMagick", "R", 2048, "magick", 15, NAN);
  ratioRow("L1 2048² ÷ pixman", "L1", 2048, "pixman", 1.3, 1.6);
  ratioRow("L1 2048² ÷ memory floor", "L1", 2048, "floor", 0.75, 0.9);
  ratioRow("L0 2048² ÷ pixman", "L0", 2048, "pixman", 1.4, 1.8);
  ratioRow("L0 2048² ÷ memory floor", "L0", 2048, "floor", 0.8, NAN);
  ratioRow("R 512² ÷ pixman", "R", 512, "pixman", 0.7, 0.9);
  ratioRow("L1 512² ÷ pixman", "L1", 512, "pixman", 1.5, 1.8);
  ratioRow("L0 512² ÷ pixman", "L0", 512, "pixman", 2.0, 2.5);

  double worstFlatten = NAN, worstConvert = NAN;
  for (const CaseResult& c : report.cases) {
    worstFlatten = std::fmax(worstFlatten, FrameCost(c, "flatten", "kernel_flatten"));
    worstConvert = std::fmax(worstConvert, FrameCost(c, "convert", "kernel_convert"));
  }
  out += Row({"job frame cost, worst case of the table", "5 %", "", Verdict(worstFlatten, 0.05, NAN, true),
              Verdict(worstConvert, 0.05, NAN, true)});

  for (const ScalingResult& s : report.scaling) {
    if (s.threads.size() < 2) continue;
    const int all = s.threads.back();
    const std::string threads = std::to_string(all) + " threads";
    auto verdict = [&](const char* job) {
      const double value = s.input == "L1" ? s.timings.ratio(ScalingKey(job, all), ScalingKey(FloorFor(job), all))
                                           : s.timings.ratio(ScalingKey(job, all), ScalingKey(job, 1)) / all;
      return Verdict(value, 0.8, 0.9);
    };
    if (s.input == "L1")
      out += Row(
          {"L1 many outputs, " + threads + " ÷ memory floor", "0.80", "0.90", verdict("flatten"), verdict("convert")});
    if (s.input == "R")
      out += Row({"R many outputs, " + threads + " ÷ linear", "0.80", "0.90", verdict("flatten"), verdict("convert")});
  }
  return out;
}

// A CSV field; labels hold commas but no quotes.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

std::string ScalingKey(const std::string& contender, int threads) { return contender + "@" + std::to_string(threads); }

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

  out += "\n### The jobs against the memory floor and the other peers, and the job frame's cost\n\n";
  out += Header({"case", "flatten ÷ floor", "conversion ÷ floor", "flatten ÷ libvips", "flatten ÷ ImageMagick",
                 "flatten frame cost", "conversion frame cost"});
  for (const CaseResult& c : report.cases) {
    const Timings& t = c.timings;
    out +=
        Row({c.label, Number(t.ratio("flatten", "floor")), Number(t.ratio("convert", "floor_convert")),
             Number(t.ratio("flatten", "vips")), Number(t.ratio("flatten", "magick")),
             Percent(FrameCost(c, "flatten", "kernel_flatten")), Percent(FrameCost(c, "convert", "kernel_convert"))});
  }

  out += "\n### Against the bar of issue 6\n\n" + Bar(report);
  return out;
}

std::string ScalingTables(const Report& report) {
  std::string out;
  for (const ScalingResult& s : report.scaling) {
    out += "\n### " + s.label + "\n\n";
    out += Header({"threads", "flatten Mpix/s", "conversion Mpix/s", "floor Mpix/s", "floor, conversion rows",
                   "flatten ÷ floor", "conversion ÷ floor", "flatten ÷ linear", "conversion ÷ linear"});
    for (int n : s.threads) {
      const Timings& t = s.timings;
      auto key = [&](const char* c) { return ScalingKey(c, n); };
      out += Row({std::to_string(n), Number(t.mpix(key("flatten"), s.pixels)), Number(t.mpix(key("convert"), s.pixels)),
                  Number(t.mpix(key("floor"), s.pixels)), Number(t.mpix(key("floor_convert"), s.pixels)),
                  Number(t.ratio(key("flatten"), key("floor"))), Number(t.ratio(key("convert"), key("floor_convert"))),
                  Number(t.ratio(key("flatten"), ScalingKey("flatten", 1)) / n),
                  Number(t.ratio(key("convert"), ScalingKey("convert", 1)) / n)});
    }
  }
  return out;
}

std::string ResultsMarkdown(const Report& report, const std::string& chartFile) {
  std::string out = "# Benchmark results\n\nWritten by `make bench` (bench/main.cpp); numbers from one run.\n\n";
  out += report.machine + "\n";
  out +=
      "**Method.** Every case runs all contenders in rounds; each round runs each contender once (repeated and "
      "averaged when one run is shorter than 20 ms), in an order that rotates by one each round, each run after an "
      "untimed reset of its destination. A ratio is taken between two contenders of the same round, and the table "
      "shows the median over rounds; absolute Mpix/s move by tens of percent between runs on a shared machine, the "
      "ratios much less. Everything runs on one thread unless the table says otherwise. The jobs run through the "
      "host runtime and the built library; the row kernel is importer/BlendRow.h compiled with the library's kernel "
      "flags and called on the same rows. pixman composites premultiplied copies made outside the timed run; "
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
  out += "\n## Chart\n\n![Throughput per input and per thread count](" + chartFile + ")\n";
  return out;
}

std::string Csv(const Report& report) {
  std::ostringstream out;
  out << "section,case,input,threads,contender,mpix\n";
  for (const CaseResult& c : report.cases) {
    for (const Column& col : kContenders) {
      if (c.timings.has(col.key)) {
        out << "one-core," << Quoted(c.label) << "," << c.input << ",1," << Quoted(col.name) << ","
            << c.timings.mpix(col.key, c.pixels) << "\n";
      }
    }
  }
  for (const ScalingResult& s : report.scaling) {
    for (int n : s.threads) {
      for (const char* key : {"flatten", "convert", "floor", "floor_convert"}) {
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
