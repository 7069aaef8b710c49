// psdcomp: flattens and extracts the layers of layered PSD documents through
// the compositing library, writing PNG files.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "psd/budget.h"
#include "cli.h"
#include "render/composite.h"
#include "render/fidelity.h"
#include "render/render.h"
#include "render/undrawn.h"
#include "psd/decode.h"
#include "psd/document.h"
#include "psd/error.h"
#include "atlas.h"
#include "groups.h"
#include "output/manifest.h"
#include "output/output.h"
#include "progress.h"
#include "temporary.h"

namespace psdcomp {
namespace {

namespace fs = std::filesystem;

// Any exception from finding or loading the library becomes an Error with kExitBadInput, so main
// prints one line for it like for a bad document. The Runtime is returned by value from the `try`,
// and the caller's object owns it.
zinto::host::Runtime OpenRuntime() {
  try {
    return zinto::host::Runtime(zinto::host::Runtime::defaultLibraryPath());
  } catch (const std::exception& error) {
    throw Error(kExitBadInput, std::string("cannot load the compositing library: ") + error.what());
  }
}

// Notes on what the tool left out or changed, printed once the run is done:
// a run that fails says only why.
class Notes {
 public:
  // The path is copied and escaped here, so the notes can still be printed after the Document has
  // been moved away, as RunAtlas does.
  explicit Notes(const Document& doc) : path_(Printable(doc.path)) {}
  void add(const std::string& note) { notes_.push_back(Printable(note)); }
  // Notes go to stderr, which keeps stdout for the results alone.
  void print() const {
    for (const std::string& note : notes_) std::fprintf(stderr, "psdcomp: %s: note: %s\n", path_.c_str(), note.c_str());
  }

 private:
  std::string path_;
  std::vector<std::string> notes_;
};

// What the library cannot reproduce of the document: one note, or with
// --strict the error that ends the run.
void TellUnreproduced(const Document& doc, bool strict, Notes& notes) {
  // Callers run this before DecodeDocument, so that --strict ends the run before the costly work
  // begins.
  if (doc.unreproduced.empty()) return;
  if (strict) {
    throw Error(kExitBadInput, Printable(doc.path) + ": the library cannot reproduce what the document shows (--strict): " +
                                   doc.unreproduced);
  }
  notes.add(doc.unreproduced);
}

uint64_t MemoryLimit(const Arguments& a) { return a.maxMemory.value_or(DefaultMemoryLimit()); }

// The whole run is timed from the program's start.
const auto kStart = std::chrono::steady_clock::now();

// Seconds since kStart, so the printed times include reading, decoding and writing. The steady
// clock keeps them right when the system time is set during the run.
double Elapsed() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count(); }

// The pixels of the layers that are laid.
int64_t DrawnPixels(const Document& doc) {
  // The sum is 64-bit, and each width is widened before the multiplication: three layers of 30000
  // x 30000 make 2,700,000,000 pixels, more than a signed 32-bit count holds.
  int64_t pixels = 0;
  for (const Layer& layer : doc.layers) {
    if (layer.drawn()) pixels += int64_t{layer.rect.width} * layer.rect.height;
  }
  return pixels;
}

// The identity of the input documents, which no output may replace.
std::vector<FileId> Inputs(const std::vector<std::string>& documents) {
  std::vector<FileId> ids;
  for (const std::string& document : documents) {
    // A path without an identity, such as a missing file, is skipped here; reading it later
    // reports the error.
    if (const std::optional<FileId> id = IdOf(document)) ids.push_back(*id);
  }
  return ids;
}

// The layer pixels that drawing the images of `plan` lays.
int64_t LaidPixels(const Document& doc, const GroupsPlan& plan) {
  int64_t laid = 0;
  for (const PlannedImage& image : plan.images) {
    // The range includes its last layer. A layer counts once for each image that holds it: one
    // that is in its own image, a folder's and the canvas image adds its pixels three times, so
    // the sum can exceed DrawnPixels.
    for (int32_t j = image.request.range.first; j <= image.request.range.last; ++j) {
      const Layer& layer = doc.layers[static_cast<size_t>(j)];
      if (layer.drawn()) laid += int64_t{layer.rect.width} * layer.rect.height;
    }
  }
  return laid;
}

// The document's records, read within the budget, and what the renderer
// does not draw of them.
Document Read(const std::string& path, MemoryBudget& budget) {
  Document doc = ReadDocument(path, &budget);
  NoteUndrawn(doc);
  return doc;
}

// Prints the records as text or JSON without calling DecodeDocument or loading the compositing
// library.
int RunInfo(const Arguments& a) {
  MemoryBudget budget(MemoryLimit(a));
  const Document doc = Read(a.documents[0], budget);
  // The reservation starts empty and is passed on for the text to be charged to. Declared before
  // the text, it is destroyed after it.
  Reservation memory(&budget);
  const std::string text = a.json ? ManifestJson(doc, nullptr, &memory) : InfoText(doc, &memory);
  std::fputs(text.c_str(), stdout);
  return kExitOk;
}

// Returns a copy with the row order reversed; `pixels` must hold width x height values. With a
// height of 3, row 0 takes row 2, row 1 stays and row 2 takes row 0.
Pixels MirrorRows(const Pixels& pixels, int32_t width, int32_t height) {
  Pixels mirrored(pixels.size());
  for (int32_t row = 0; row < height; ++row) {
    // The row is widened to ptrdiff_t before it is multiplied by the width, so the offset is not
    // computed in 32 bits.
    std::copy_n(pixels.begin() + static_cast<ptrdiff_t>(height - 1 - row) * width, width,
                mirrored.begin() + static_cast<ptrdiff_t>(row) * width);
  }
  return mirrored;
}

std::string Size(int32_t width, int32_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// Adds an "s" unless the count is 1, giving "0 pages", "1 page" and "2 pages", so `what` must be a
// noun with a regular plural.
std::string Count(size_t count, const std::string& what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// Counts the layers that hold pixels, so the figure has a meaning only after DecodeDocument has
// run.
size_t LaidLayers(const Document& doc) {
  return static_cast<size_t>(std::ranges::count_if(doc.layers, [](const Layer& layer) { return !layer.pixels.empty(); }));
}

// The stored composite to grade against: a difference image of a document
// saved without one is refused before any work.
Reference GradedReference(const Arguments& a, const Document& doc) {
  // Without --diff, a reference of kNone is returned as it is, and the caller prints its reason in
  // place of a grade.
  Reference reference = ReferenceOf(doc.layout);
  if (a.diff && reference.trust == Reference::Trust::kNone) {
    throw Error(kExitBadInput, Printable(doc.path) + ": no stored composite to draw the difference from (" +
                                   reference.why + ")");
  }
  return reference;
}

// "exact (max 2, ...)", or "no reference (saved without its composite)".
std::string GradeText(const Reference& reference, const Pixels& image, const Pixels& composite) {
  // This return comes before the composite is touched: RunFlatten does not ask for the composite
  // to be decoded when there is no reference.
  if (reference.trust == Reference::Trust::kNone) return "no reference (" + reference.why + ")";
  return Describe(GradeAgainst(image, composite, reference.hasAlpha));
}

void PrintDoubt(const Reference& reference) {
  // Only kInDoubt prints a line; for kNone the reason is already part of the grade's text.
  if (reference.trust == Reference::Trust::kInDoubt) {
    std::printf("the stored composite is in doubt: %s\n", reference.why.c_str());
  }
}

// Writes the difference image of `image` from the stored composite.
void WriteDifference(OutputFile& out, const Arguments& a, const Document& doc, const Reference& reference,
                     const Pixels& image) {
  // Needs doc.composite decoded and `image` at the document's size, top row first. The line for
  // the user is printed after the commit, so a failed write does not announce an image.
  const DifferenceImage diff = DrawDifference(image, doc.composite, reference.hasAlpha, doc.width, doc.height);
  out.commit(EncodePng(diff.width, diff.height, diff.pixels, a.pngLevel, a.threads));
  std::printf("%s: %s, where and how much it differs from the stored composite\n", Printable(out.path()).c_str(),
              Size(diff.width, diff.height).c_str());
}

// Sets up the outputs, reads the records, decodes what the options need, then takes the picture
// from the library or from the stored composite and commits the PNG. The difference image and the
// comparison come afterwards and use the same pixels.
int RunFlatten(const Arguments& a) {
  const std::vector<FileId> inputs = Inputs(a.documents);
  OutputFile out(*a.output, inputs);
  std::optional<OutputFile> diffOut;
  if (a.diff) diffOut.emplace(*a.diff, inputs);
  MemoryBudget budget(MemoryLimit(a));
  Document doc = Read(a.documents[0], budget);
  const Reference reference = GradedReference(a, doc);
  Notes notes(doc);
  // A document without layers has nothing to flatten, so it takes the same path as --stored.
  const bool stored = a.stored || doc.layers.empty();
  // Skipped for the stored composite: the library does not draw it, so what the library cannot
  // reproduce has no bearing on it, even with --strict.
  if (!stored) TellUnreproduced(doc, a.strict, notes);
  Rendered flat;
  {
    RunProgress progress("flattening " + Printable(fs::path(doc.path).filename().string()));
    const int64_t layers = DrawnPixels(doc), canvas = int64_t{doc.width} * doc.height;
    // The three shares are decoding, compositing and encoding, weighted by pixels. Two layers that
    // fill a 1000 x 1000 canvas give 2,000,000, 2,000,000 and 1,000,000. A stored composite is not
    // composited, so its middle share is 0.
    progress.plan(stored ? canvas : layers, stored ? 0 : layers, canvas);
    // The stored composite is asked for when it is the image to write, or when --compare or --diff
    // has a reference to measure against. A plain flatten does not ask for it.
    DecodeDocument(doc, {.imageMagickFlatten = a.compare,
                         .storedComposite = stored || ((a.compare || a.diff) && reference.trust != Reference::Trust::kNone),
                         .threads = a.threads,
                         .progress = progress.stage(RunProgress::kDecode)});
    const std::string purpose = Printable(doc.path) + ": compositing it";
    if (stored) {
      // Four bytes per pixel, reserved before the copy is made. The reservation lives in `flat`,
      // as long as the pixels it accounts for.
      flat.memory = budget.Reserve(4 * doc.composite.size(), purpose);
      // Copied, not moved: the difference image and the comparison below still read doc.composite.
      flat.pixels = doc.composite;
      if (doc.layers.empty()) notes.add("the document has no layers: wrote its stored composite");
    } else {
      // The library is loaded only on this path, so writing the stored composite works without it.
      // It is let go at the end of this branch, as `flat` holds the result.
      const zinto::host::Runtime runtime = OpenRuntime();
      flat = RenderDocument(runtime, doc,
                            {.threads = a.threads, .progress = progress.stage(RunProgress::kComposite), .budget = &budget});
    }
    // A mirrored copy to write, then the PNG.
    Pixels mirrored;
    // Only the written file is mirrored. flat.pixels keeps its row order, because the difference
    // and the grades below compare it pixel by pixel with doc.composite.
    if (a.flipY) {
      flat.memory.Add(4 * flat.pixels.size(), purpose);
      mirrored = MirrorRows(flat.pixels, doc.width, doc.height);
    }
    // Holds the encoder's working memory until the end of this block, so that it is given back
    // before the difference image reserves its own.
    const Reservation encoding =
        budget.Reserve(kEncodeBytesPerPixel * flat.pixels.size(), Printable(doc.path) + ": writing its image");
    out.commit(EncodePng(doc.width, doc.height, a.flipY ? mirrored : flat.pixels, a.pngLevel, a.threads,
                         progress.stage(RunProgress::kEncode)));
  }
  // The block above has ended and the progress object with it, so the notes and results do not mix
  // with its display.
  notes.print();
  if (stored) {
    std::printf("%s: %s, the stored composite, in %.2f s\n", Printable(out.path()).c_str(),
                Size(doc.width, doc.height).c_str(), Elapsed());
  } else {
    std::printf("%s: %s, %s flattened in %.2f s, of which the library %.2f ms on %s\n", Printable(out.path()).c_str(),
                Size(doc.width, doc.height).c_str(), Count(LaidLayers(doc), "layer").c_str(), Elapsed(),
                flat.stats.librarySeconds * 1e3, Count(static_cast<size_t>(flat.stats.workers), "thread").c_str());
  }
  // The flattened image has been committed by now; the difference image is a second output with
  // its own commit.
  if (diffOut) {
    const Reservation drawing =
        budget.Reserve(DifferenceMemory(doc.width, doc.height), Printable(doc.path) + ": drawing its difference");
    WriteDifference(*diffOut, a, doc, reference, flat.pixels);
  }
  if (a.compare) {
    const bool none = reference.trust == Reference::Trust::kNone;
    std::printf("difference on premultiplied values, in 8-bit steps:\n");
    if (none) {
      std::printf("  from the composite stored in the document        none: %s\n", reference.why.c_str());
    } else {
      const Grade grade = GradeAgainst(flat.pixels, doc.composite, reference.hasAlpha);
      std::printf(
          "  from the composite stored in the document        max %6d  mean %.4f  %.2f %% of pixels > 8 steps\n",
          grade.max, grade.mean, grade.farShare * 100);
    }
    // Stays "no reference" when the document has no usable composite. The branches below replace
    // it only if there is one, while the direct comparison with ImageMagick needs no reference.
    std::string magickGrade = "no reference";
    if (!doc.imageMagickFailure.empty()) {
      std::printf("  from ImageMagick's flatten, its blend modes too  none: it cannot read the document: %s\n",
                  doc.imageMagickFailure.c_str());
      // An ImageMagick failure is reported as its result and does not end the run: the flattened
      // image is already written.
      if (!none) magickGrade = "off (fails: " + doc.imageMagickFailure + ")";
    } else {
      const Difference magick = Compare(flat.pixels, doc.imageMagickFlatten);
      std::printf("  from ImageMagick's flatten, its blend modes too  max %6.2f  mean %.4f\n", magick.max, magick.mean);
      // Without the layers, its flatten is the stored composite: caught
      // by blanking it, unless the composite is blank itself.
      if (doc.imageMagickReadNoLayers && ChangesWhenBlanked(doc.composite, reference.hasAlpha)) {
        // The flatten would be graded against itself here and come out as a perfect match, so the
        // text says why there is no grade.
        if (!none) magickGrade = "off (it reads none of the layers: its flatten is the stored composite)";
      } else if (!none) {
        magickGrade = Describe(GradeAgainst(doc.imageMagickFlatten, doc.composite, reference.hasAlpha));
      }
    }
    std::printf("grade against the stored composite: %s\n", GradeText(reference, flat.pixels, doc.composite).c_str());
    std::printf("grade of ImageMagick's flatten:     %s\n", magickGrade.c_str());
    PrintDoubt(reference);
  }
  return kExitOk;
}

// The bytes of a file that is not a document, refused when larger than `limit`.
std::vector<uint8_t> ReadImageFile(const std::string& path, uint64_t limit) {
  // The error_code overloads report a failure without throwing, so each case gets a message that
  // names the path. A missing file, a folder and a pipe all end as "not a file".
  std::error_code error;
  if (!fs::is_regular_file(path, error)) throw Error(kExitBadInput, Printable(path) + ": cannot read: not a file");
  const uintmax_t size = fs::file_size(path, error);
  // On failure file_size returns the largest possible value, which would also exceed the limit, so
  // the message is chosen by `error` first.
  if (error || size > limit) {
    throw Error(kExitBadInput, Printable(path) + (error ? ": cannot read: " + error.message() : ": too large to read"));
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(size);
  // A file that became shorter since its size was taken fails here, as a short read sets the
  // stream's fail state. An empty file passes and gives no bytes.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    throw Error(kExitBadInput, Printable(path) + ": cannot read");
  }
  return bytes;
}

// Grades an image made elsewhere, documents[1], against the composite stored in documents[0]. The
// compositing library is not loaded.
int RunGrade(const Arguments& a) {
  const std::vector<FileId> inputs = Inputs(a.documents);
  std::optional<OutputFile> diffOut;
  if (a.diff) diffOut.emplace(*a.diff, inputs);
  MemoryBudget budget(MemoryLimit(a));
  Document doc = Read(a.documents[0], budget);
  const Reference reference = GradedReference(a, doc);
  // No reference is an answer and not an error: the run ends well without opening the image. With
  // --diff, GradedReference has already thrown.
  if (reference.trust == Reference::Trust::kNone) {
    std::printf("grade against the stored composite: no reference (%s)\n", reference.why.c_str());
    return kExitOk;
  }
  const std::string& imagePath = a.documents[1];
  const uint64_t canvas = uint64_t(doc.width) * uint64_t(doc.height);
  const DecodedPng image = DecodePng(ReadImageFile(imagePath, MemoryLimit(a)), imagePath, MemoryLimit(a) / 4);
  // The grade pairs pixels by index, so both images must have the same sides. This is checked
  // before the document's own pixels are decoded.
  if (image.width != doc.width || image.height != doc.height) {
    throw Error(kExitBadInput, Printable(imagePath) + ": the image is " + Size(image.width, image.height) +
                                   ", the document " + Size(doc.width, doc.height));
  }
  const Reservation held = budget.Reserve(4 * canvas, Printable(imagePath) + ": reading it");
  DecodeDocument(doc, {.storedComposite = true, .threads = a.threads});
  // Declared outside the condition so that it is still held while WriteDifference runs; without
  // --diff it reserves 0 bytes.
  const Reservation drawing = budget.Reserve(a.diff ? DifferenceMemory(doc.width, doc.height) : 0,
                                             Printable(doc.path) + ": drawing its difference");
  if (diffOut) WriteDifference(*diffOut, a, doc, reference, image.pixels);
  std::printf("grade against the stored composite: %s\n", GradeText(reference, image.pixels, doc.composite).c_str());
  PrintDoubt(reference);
  return kExitOk;
}

// Plans the images from the records alone, then decodes, draws and writes them into a folder that
// is committed as a whole at the end.
int RunGroups(const Arguments& a) {
  const std::vector<FileId> inputs = Inputs(a.documents);
  OutputFolder folder(*a.output, inputs);
  MemoryBudget budget(MemoryLimit(a));
  Document doc = Read(a.documents[0], budget);
  Notes notes(doc);
  // The folder must exist as an object before the plan, because its limits on path and name length
  // shape the file names that the plan chooses.
  const GroupsPlan plan = PlanGroups(doc, a.groups, a.selection, {folder.pathRoom(), folder.nameLimit()});
  TellUnreproduced(doc, a.strict, notes);
  Converted converted;
  std::vector<std::string> lines;
  {
    RunProgress progress("writing the groups of " + Printable(fs::path(doc.path).filename().string()));
    // Each image lays its layers once and encodes about as many pixels.
    const int64_t laid = LaidPixels(doc, plan);
    progress.plan(DrawnPixels(doc), laid, laid);
    DecodeDocument(doc, {.threads = a.threads, .progress = progress.stage(RunProgress::kDecode)});
    // With nothing to draw the library is not loaded and `converted` stays empty; WriteGroups
    // still runs.
    if (!plan.images.empty()) {
      const zinto::host::Runtime runtime = OpenRuntime();
      converted = DrawGroups(runtime, doc, plan,
                             {.threads = a.threads, .progress = progress.stage(RunProgress::kComposite), .budget = &budget});
    }
    if (doc.layers.empty()) notes.add("the document has no layers: its stored composite is the canvas image");
    lines = WriteGroups(doc, plan, converted, folder, "",
                        {a.pngLevel, a.threads, progress.stage(RunProgress::kEncode), &budget});
    // Reached only when every image has been written: an error before this leaves the folder
    // uncommitted.
    folder.commit();
  }
  notes.print();
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::printf("%s of %s written in %.2f s, of which the library %.2f ms on %s\n", Count(plan.images.size(), "image").c_str(),
              Printable(doc.path).c_str(), Elapsed(), converted.stats.seconds * 1e3,
              Count(static_cast<size_t>(converted.stats.workers), "thread").c_str());
  return kExitOk;
}

// A stage's progress over a share of its pixels: `size` of its `total`
// after `before`.
std::function<void(double)> Share(const std::function<void(double)>& stage, int64_t before, int64_t size, int64_t total) {
  // An empty callback stays empty, so the receiver can still see that no progress is wanted. A
  // wrapper around it would throw when called.
  if (!stage) return {};
  // Captures by value, so the returned function does not depend on the caller's `stage` reference.
  return [=](double fraction) {
    // With 300 pixels done before, a size of 100 and a total of 1000, a fraction of 0.5 reports
    // (300 + 50) / 1000 = 0.35. A total of 0 is taken as 1 to avoid dividing by zero.
    stage((static_cast<double>(before) + fraction * static_cast<double>(size)) /
          static_cast<double>(std::max<int64_t>(total, 1)));
  };
}

// Packs the sprites of one or more documents into shared pages. docs, plans, notes and prefixes
// run in the order of a.documents, so index `d` means the same document in each of them.
int RunAtlas(const Arguments& a) {
  const std::vector<FileId> inputs = Inputs(a.documents);
  OutputFolder folder(*a.output, inputs);
  MemoryBudget budget(MemoryLimit(a));
  // Every document read and planned before any is drawn: a wrong --group
  // or a bad document ends the run at once.
  std::vector<Document> docs;
  std::vector<GroupsPlan> plans;
  std::vector<Notes> notes;
  std::vector<AtlasDocument> documents;
  int64_t decode = 0, laid = 0;
  for (const std::string& path : a.documents) {
    // The reference is valid until the next emplace_back, which may move the vector's elements; it
    // is used only within this pass.
    Document& doc = docs.emplace_back(Read(path, budget));
    plans.push_back(PlanSprites(doc, a.groups, a.selection));
    TellUnreproduced(doc, a.strict, notes.emplace_back(doc));
    if (doc.layers.empty()) notes.back().add("the document has no layers: no sprites");
    // What the atlas needs of the document is noted now, as the Document itself is gone by the
    // time WriteAtlas runs.
    documents.push_back({doc.path, doc.width, doc.height});
    // These sums are the totals that Share divides by, so they must count pixels the same way as
    // the drawing loop does.
    decode += DrawnPixels(doc);
    laid += LaidPixels(doc, plans.back());
  }
  const std::vector<std::string> prefixes = SpritePrefixes(a.documents);
  std::vector<Sprite> sprites;
  AtlasWritten written;
  Packing packing;
  double packingSeconds = 0;
  {
    RunProgress progress("packing the atlas of " + (a.documents.size() == 1
                                                        ? Printable(fs::path(a.documents[0]).filename().string())
                                                        : Count(a.documents.size(), "document")));
    progress.plan(decode, laid, laid);
    // One callback for each stage serves all the documents: Share gives each document its own
    // stretch of it.
    const auto decoding = progress.stage(RunProgress::kDecode), drawing = progress.stage(RunProgress::kComposite);
    // One document at a time: drawn, cut into its sprites, then let go.
    const auto cut = [&](const zinto::host::Runtime* runtime) {
      int64_t decoded = 0, drawn = 0;
      for (size_t d = 0; d < docs.size(); ++d) {
        // Moving the document into a local frees its pixels at the end of this pass, so the
        // decoded layers of two documents are not held together. docs[d] must not be read
        // afterwards.
        Document doc = std::move(docs[d]);
        const int64_t pixels = DrawnPixels(doc), layers = LaidPixels(doc, plans[d]);
        DecodeDocument(doc, {.threads = a.threads, .progress = Share(decoding, decoded, pixels, decode)});
        if (!plans[d].images.empty()) {
          const RunOptions options{.threads = a.threads, .progress = Share(drawing, drawn, layers, laid), .budget = &budget};
          // The sprites are appended to the one list shared by all documents, tagged with the
          // index and prefix of theirs.
          const std::string note = CutSprites(doc, d, prefixes[d], plans[d], DrawGroups(*runtime, doc, plans[d], options),
                                              a.atlas, a.threads, &budget, sprites);
          if (!note.empty()) notes[d].add(note);
        }
        // Advances by the full share even when nothing was drawn, so the next document starts
        // where this one's share ends.
        decoded += pixels, drawn += layers;
      }
    };
    if (laid > 0) {
      const zinto::host::Runtime runtime = OpenRuntime();
      cut(&runtime);
    } else {
      cut(nullptr);
    }
    const auto start = std::chrono::steady_clock::now();
    // Packing waits for the sprites of every document, since they share the pages. It is timed on
    // its own for the closing line.
    packing = PackSprites(sprites, a.atlas);
    packingSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    written = WriteAtlas(documents, sprites, packing, a.atlas, folder,
                         {a.pngLevel, a.threads, progress.stage(RunProgress::kEncode), &budget});
    folder.commit();
  }
  for (const Notes& note : notes) note.print();
  for (const std::string& line : written.lines) std::printf("%s\n", line.c_str());
  // Without page pixels the share is reported as 0 instead of dividing by zero; 750,000 sprite
  // pixels on 1,000,000 page pixels give 75.0 %.
  const double filled = written.pagePixels > 0 ? static_cast<double>(written.spritePixels) /
                                                     static_cast<double>(written.pagePixels)
                                               : 0.0;
  std::printf("%s, %s filling %.1f %% of their area, written in %.2f s, of which packing %.2f ms\n",
              Count(packing.pages.size(), "page").c_str(), Count(sprites.size(), "sprite").c_str(), 100 * filled,
              Elapsed(), packingSeconds * 1e3);
  return kExitOk;
}

// Looks beside the installed program first: for /opt/tool/bin/psdcomp that is
// /opt/tool/share/zinto/samples. If the link cannot be read or the folder is not there, the path
// set at build time is used.
std::string SamplesFolder() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (!error && fs::is_directory(exe.parent_path() / ".." / "share" / "zinto" / "samples", error)) {
    return (exe.parent_path() / ".." / "share" / "zinto" / "samples").lexically_normal().string();
  }
  return PSDCOMP_SAMPLES_DIR;
}

// The fastest of a few runs, each on fresh outputs.
template <class Run>
auto Fastest(const Run& run) {
  // Three runs in all, this one and two in the loop. Times of 12, 10 and 11 ms return the second
  // result; on a tie the earlier one stays.
  auto best = run();
  for (int i = 1; i < 3; ++i) {
    auto next = run();
    if (next.stats.seconds < best.stats.seconds) best = std::move(next);
  }
  return best;
}

// Flattens and splits every sample, times the library on each and prints a table with the
// difference from ImageMagick. The images of all samples go into one folder, committed at the end.
int RunDemo(const Arguments& a) {
  const std::string samples = a.samples.value_or(SamplesFolder());
  const std::string folder = a.output.value_or("psdcomp-demo");
  std::vector<fs::path> documents;
  std::error_code error;
  // If the folder cannot be opened the loop has no passes and `error` is checked after it. The
  // extension must match exactly, so ".PSD" and ".psb" files are passed over.
  for (const auto& entry : fs::directory_iterator(samples, error)) {
    if (entry.path().extension() == ".psd") documents.push_back(entry.path());
  }
  if (error) throw Error(kExitBadInput, Printable(samples) + ": cannot list the samples: " + error.message());
  if (documents.empty()) throw Error(kExitBadInput, Printable(samples) + ": no .psd documents in this folder");
  // A directory is listed in no fixed order; sorting keeps the table and the manifest the same
  // from run to run.
  std::ranges::sort(documents);
  std::vector<std::string> paths;
  for (const fs::path& path : documents) paths.push_back(path.string());
  const std::vector<FileId> inputs = Inputs(paths);
  OutputFolder out(folder, inputs);
  const zinto::host::Runtime runtime = OpenRuntime();

  std::printf("psdcomp demo: %zu sample documents from %s, %d threads, PNGs in %s/\n\n", documents.size(),
              Printable(samples).c_str(), a.threads, Printable(folder).c_str());
  std::printf("%-14s %6s  %-10s %10s %8s %14s %8s   %s\n", "document", "layers", "size", "flatten", "Mpx/s", "groups",
              "Mpx/s", "vs ImageMagick");
  MemoryBudget budget(MemoryLimit(a));
  // The folder's own manifest: each document's flatten and groups folder,
  // which tells a later run that the folder is psdcomp's to replace.
  std::string manifest = "{\n  \"documents\": [";
  for (const fs::path& path : documents) {
    const std::string name = path.stem().string();
    Document doc = Read(path.string(), budget);
    Notes notes(doc);
    // Strict is off here, so a sample that cannot be fully reproduced adds a note and the demo
    // goes on.
    TellUnreproduced(doc, false, notes);
    const std::string prefix = name + "-groups/";
    // The groups go one folder deeper, so the prefix is taken off the path room: 200 with
    // "sky-groups/" leaves 189. A room no longer than the prefix becomes 0, where the unsigned
    // subtraction could wrap to a huge value.
    const PathRoom room{out.pathRoom() > prefix.size() ? out.pathRoom() - prefix.size() : 0, out.nameLimit()};
    const GroupsPlan plan = PlanGroups(doc, {}, GroupSelection::kAll, room);
    const std::vector<GroupRequest> requests = Requests(plan);
    DecodeDocument(doc, {.imageMagickFlatten = true, .threads = a.threads});
    notes.print();
    const RunOptions options{.threads = a.threads, .budget = &budget};
    // The timed calls get no progress callback.
    const Flattened flat = Fastest([&] { return Flatten(runtime, doc, false, options); });
    const Converted groups = Fastest([&] { return ConvertGroups(runtime, doc, requests, options); });
    // The files show the document as the renderer draws it; the figures
    // time the library's jobs alone.
    const Rendered drawn = RenderDocument(runtime, doc, {.threads = a.threads, .budget = &budget});
    {
      const Reservation encoding =
          budget.Reserve(kEncodeBytesPerPixel * drawn.pixels.size(), Printable(doc.path) + ": writing its image");
      out.write(name + ".png", EncodePng(doc.width, doc.height, drawn.pixels, a.pngLevel, a.threads));
    }
    WriteGroups(doc, plan, DrawGroups(runtime, doc, plan, options), out, prefix, {a.pngLevel, a.threads, {}, &budget});
    // The separator is written before each entry, so the first gets only a line break and no comma
    // trails the last one, which JSON would not allow.
    manifest += std::string(path == documents.front() ? "\n" : ",\n") + "    {\"document\": " +
                JsonString(path.filename().string()) + ", \"flatten\": " + JsonString(name + ".png") +
                ", \"groups\": " + JsonString(name + "-groups") + "}";

    const Difference magick = Compare(drawn.pixels, doc.imageMagickFlatten);
    // Millions of layer pixels per second: 50,000,000 pixels in 0.02 s give 2500. A time of 0
    // gives 0 instead of a division by zero.
    const auto rate = [](const RunStats& s) { return s.seconds > 0 ? s.blendedPixels / s.seconds / 1e6 : 0.0; };
    char groupTime[32];
    std::snprintf(groupTime, sizeof groupTime, "%zu in %.2f ms", groups.groups.size(), groups.stats.seconds * 1e3);
    std::printf("%-14s %6zu  %-10s %7.2f ms %8.0f %14s %8.0f   max %.2f, mean %.4f\n",
                Printable(path.filename().string()).c_str(),
                doc.layers.size(), Size(doc.width, doc.height).c_str(), flat.stats.seconds * 1e3, rate(flat.stats),
                groupTime, rate(groups.stats), magick.max, magick.mean);
  }
  manifest += "\n  ]\n}\n";
  // The manifest comes after the images it lists and before the commit. Its size leaves out the
  // string's closing null byte.
  out.write(std::string(kManifestFile), {reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()});
  out.commit();
  std::printf(
      "\nMpx/s: layer megapixels laid over an output per second by the library's jobs (fastest of 3 runs).\n"
      "vs ImageMagick: largest and mean per-channel difference of the flatten from ImageMagick's own,\n"
      "on premultiplied values in 8-bit steps.\n"
      "Wrote %s/NAME.png (flatten) and %s/NAME-groups/ (one PNG per layer and folder, all layers, manifest.json).\n",
      Printable(folder).c_str(), Printable(folder).c_str());
  return kExitOk;
}

// Help is answered before any command runs. A command that matches none of the names below runs
// the demo, so ParseArguments has to refuse unknown ones.
int Run(const std::vector<std::string>& args) {
  const Arguments a = ParseArguments(args);
  if (a.help) {
    std::fputs(a.help->c_str(), stdout);
    return kExitOk;
  }
  if (a.command == "info") return RunInfo(a);
  if (a.command == "flatten") return RunFlatten(a);
  if (a.command == "groups") return RunGroups(a);
  if (a.command == "grade") return RunGrade(a);
  if (a.command == "atlas") return RunAtlas(a);
  return RunDemo(a);
}

}  // namespace
}  // namespace psdcomp

int main(int argc, char** argv) {
  // A write past the file size limit (ulimit -f) fails as any failed write
  // does, with its one line and nothing left behind, instead of ending the
  // run at once.
  signal(SIGXFSZ, SIG_IGN);
  // Comes before any other thread is started: threads inherit the blocked signals from the one
  // that creates them, and an unblocked thread could take an interrupt and end the process without
  // the cleanup.
  psdcomp::RemoveTemporariesOnInterrupt();
  // ImageMagick's pixel caches go into a folder of this run, removed at its
  // end, whether it ends by returning, by an error or by an interrupt.
  const psdcomp::TemporaryFolder magickTemporaries("psdcomp");
  // Set before the first decoding, and replacing a value from the environment. If the folder could
  // not be made, the variable is left as it was.
  if (!magickTemporaries.path().empty()) setenv("MAGICK_TEMPORARY_PATH", magickTemporaries.path().c_str(), 1);
  try {
    // The folder object is declared outside the `try`, so it is still there while the run's own
    // objects are destroyed and goes when main returns, on success or error.
    return psdcomp::Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const psdcomp::Error& error) {
    std::fprintf(stderr, "psdcomp: %s\n", error.what());
    // An Error carries its own exit code; the other exceptions fall through to the shared return
    // below.
    return error.code;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler must stand before the general one to
    // be reached.
    std::fputs("psdcomp: out of memory\n", stderr);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "psdcomp: %s\n", error.what());
  }
  return psdcomp::kExitBadInput;
}
