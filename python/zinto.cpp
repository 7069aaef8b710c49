// The Python module `zinto`: PSD documents read by the tool's reader, drawn
// by its renderer and written out as `psdcomp groups` writes them, and the
// library's blend on numpy arrays. Pixels are uint8 arrays of shape
// (height, width, 4), straight alpha, RGBA, top row first: in memory the
// RGBA words the library reads (r in the low byte).
//
// Every call into the reader, the renderer or the library runs with the GIL
// released; what it reads of Python objects is taken before.

#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "groups.h"
#include "output/manifest.h"
#include "output/output.h"
#include "psd/budget.h"
#include "psd/document.h"
#include "psd/error.h"
#include "psd/tree.h"
#include "render/composite.h"
#include "render/render.h"
#include "render/undrawn.h"

namespace py = pybind11;

namespace {

using psdcomp::Error;
using psdcomp::Pixels;
using zinto::host::Rect;
using zinto::host::Runtime;

// The folder the module was loaded from, made absolute when it is imported
// (a relative entry of sys.path is relative to the working folder then).
std::string gModuleFolder;

// Asks the loader which shared object holds this very function; that file is the module itself, so
// its parent is the folder wanted. An address the loader does not know, or a path that cannot be
// made absolute, gives an empty string instead of an exception.
std::string ModuleFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&ModuleFolder), &info) == 0 || !info.dli_fname) return {};
  std::error_code error;
  const std::filesystem::path file = std::filesystem::absolute(info.dli_fname, error);
  return error ? std::string() : file.parent_path().string();
}

// Where the library is: $ZINTO_LIBRARY; else beside the module, in the
// build tree's folder above it (build/python/ -> build/), in zinto.libs/
// beside it (pip's install) or two folders up (an install's
// PREFIX/lib/python3/dist-packages/ -> PREFIX/lib/).
std::string LibraryPath() { return Runtime::libraryPathFrom(gModuleFolder, {"", "..", "zinto.libs", "../.."}); }

// One runtime for the process, loaded on first use; runs may be made from
// several threads at once. It is never unloaded: worker threads and the
// library stay until the process ends, after the interpreter is gone.
const Runtime& SharedRuntime() {
  // The lock is held for the whole load, so a second caller waits and then gets the same runtime.
  // The callers that draw have released the GIL by now; a thread waiting here with the GIL would
  // stop the rest of the interpreter.
  static std::mutex mutex;
  static const Runtime* runtime = nullptr;
  const std::lock_guard lock(mutex);
  if (!runtime) {
    try {
      // When the constructor throws, `runtime` stays null, so a failed load is not remembered: the
      // next call tries again, and can succeed once the library is in place.
      runtime = new Runtime(LibraryPath());
    } catch (const std::exception& error) {
      // Whatever standard exception the load raises is rethrown as Error, the type registered as
      // zinto.Error, so Python code catches a missing library and an unreadable document the same
      // way.
      throw Error(psdcomp::kExitBadInput, std::string("cannot load the compositing library: ") + error.what());
    }
  }
  return *runtime;
}

constexpr int kMaxThreads = 1024;  // as psdcomp's --threads

// None: one per core, as psdcomp's default (counted once: the count reads a
// file each time).
int Threads(std::optional<int> threads) {
  // hardware_concurrency() may return 0 when the count is unknown; max() turns that into one
  // worker, so the result is at least 1.
  static const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (!threads) return cores;
  // 0 is refused, not read as "choose for me": None is the way to ask for that. Callers run this
  // before they release the GIL and before they read, draw or write anything, so a bad count costs
  // no work.
  if (*threads < 1 || *threads > kMaxThreads) {
    throw py::value_error("threads: " + std::to_string(*threads) + " is not 1 to " + std::to_string(kMaxThreads) +
                          " (or None, one per core)");
  }
  return *threads;
}

// Text from a document (UTF-8, or bytes that are not) as a str; bytes that
// are not UTF-8 become lone surrogates, as os.fsdecode makes them.
py::str Text(const std::string& text) {
  // A byte that is not UTF-8 is kept: a lone 0xE9 becomes U+DCE9, and encoding the str with the
  // same handler gives 0xE9 back. Returning the std::string itself would have pybind11 decode it
  // strictly and raise on such a name.
  PyObject* object = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (!object) throw py::error_already_set();
  // The decoder returned a new reference, so it is stolen; borrowing it would add a second one and
  // leak the string.
  return py::reinterpret_steal<py::str>(object);
}

py::list Texts(const std::vector<std::string>& texts) {
  py::list list;
  for (const std::string& text : texts) list.append(Text(text));
  return list;
}

// zinto.Rect, a named tuple (x, y, width, height), made at import and kept
// for the life of the process.
py::handle gRectType;

// The arguments go by position, so their order must match the field list "x y width height" given
// to namedtuple at import. This makes a Python object, so the GIL must be held.
py::object RectObject(const psdcomp::Bounds& r) { return gRectType(r.x, r.y, r.width, r.height); }
py::object RectObject(const Rect& r) { return RectObject(psdcomp::Bounds{r.x, r.y, r.width, r.height}); }

// An image as a (height, width, 4) array that owns the pixels, without a copy.
py::array_t<uint8_t> ImageArray(Pixels pixels, int32_t width, int32_t height) {
  // The pixels move to the heap and the capsule becomes the array's base: numpy drops the base
  // when the last view of the data goes, and the capsule's function then deletes the vector. The
  // pixel buffer itself is not copied by the move.
  auto* owned = new Pixels(std::move(pixels));
  py::capsule base(owned, [](void* p) { delete static_cast<Pixels*>(p); });
  const py::ssize_t w = width, h = height;
  // Strides are in bytes: a row is width * 4, a pixel 4, a channel 1. In an image 3 wide, channel
  // 3 of the pixel at row 2, column 1 is at 2 * 12 + 1 * 4 + 3 = 31. The pixels must therefore
  // hold width * height words, without padding between rows.
  return py::array_t<uint8_t>({h, w, py::ssize_t{4}}, {w * 4, py::ssize_t{4}, py::ssize_t{1}},
                              reinterpret_cast<uint8_t*>(owned->data()), base);
}

// An opened document, decoded, and the budget its memory is held under:
// its own, and what each call holds while it runs (an array handed to
// Python is Python's).
struct Opened {
  // `budget` is declared before `doc`, so it is built first and destroyed last. The object is made
  // in place by make_shared and stays there, which keeps the budget pointer given to the reader
  // valid for as long as the document exists.
  explicit Opened(uint64_t limit) : budget(limit) {}
  // mutable: reserving is not a change of the document.
  mutable psdcomp::MemoryBudget budget;
  psdcomp::Document doc;
};
using OpenedPtr = std::shared_ptr<const Opened>;

// As psdcomp reads a document.
psdcomp::Document Read(const std::string& path, psdcomp::MemoryBudget& budget) {
  // The notes on what is not drawn are made here, straight after reading and before Open decodes.
  // Stored() calls ReadDocument itself, as it needs nothing but the composite.
  psdcomp::Document doc = psdcomp::ReadDocument(path, &budget);
  psdcomp::NoteUndrawn(doc);
  return doc;
}

std::shared_ptr<Opened> Open(const std::filesystem::path& file, std::optional<int> threads,
                             std::optional<uint64_t> maxMemory) {
  // Checked while the GIL is still held and before the file is touched, so a bad `threads` is
  // reported even when the path is bad too.
  const int workers = Threads(threads);
  py::gil_scoped_release release;
  // The budget must exist before the read, which already reserves under it. Once Open returns, the
  // object is held through a pointer to const, so calls running at once without the GIL share the
  // document without changing it; the budget is the part they do alter.
  auto opened = std::make_shared<Opened>(maxMemory.value_or(psdcomp::DefaultMemoryLimit()));
  psdcomp::Document& doc = opened->doc;
  doc = Read(file.string(), opened->budget);
  // As `psdcomp flatten` decodes it: the stored composite only for a
  // document without layers, whose flatten it is.
  psdcomp::DecodeDocument(doc, {.storedComposite = doc.layers.empty(), .threads = workers});
  return opened;
}

// A rendered image's pixels, its own or a copy of the layer's it shares.
Pixels TakePixels(psdcomp::Rendered& rendered) {
  return rendered.shared ? *rendered.shared : std::move(rendered.pixels);
}

// PyDocument's methods return vectors of PyLayer and PyLayer::Children makes a PyDocument, so each
// class needs the other. This declaration is enough for the signatures; the bodies that build
// layers follow once PyLayer is complete.
class PyLayer;

// A light handle: copying it copies a shared pointer, not the document. PyLayer holds the same
// pointer, so a layer kept in Python stays usable after its Document object is gone.
class PyDocument {
 public:
  explicit PyDocument(OpenedPtr opened) : opened_(std::move(opened)) {}

  const psdcomp::Document& doc() const { return opened_->doc; }
  const OpenedPtr& opened() const { return opened_; }

  // Records `first` .. `last` whose folder is `parent`, top first, without
  // folders' closing dividers.
  std::vector<PyLayer> Children(int32_t parent, int32_t first, int32_t last) const;
  // Layers() runs in record order, bottom first, so a position in the list equals the record
  // index; Descendants() gives the same records reversed. Both include the closing dividers that
  // Children() leaves out.
  std::vector<PyLayer> Layers() const;
  std::vector<PyLayer> Descendants() const;

  py::array_t<uint8_t> Flatten(std::optional<int> threads) const {
    const int workers = Threads(threads);
    Pixels pixels;
    {
      // The inner block ends the release before ImageArray runs, because making a numpy array
      // needs the GIL. If drawing throws, unwinding takes the GIL back first, so the exception can
      // be translated for Python.
      py::gil_scoped_release release;
      if (doc().layers.empty()) {
        // A copy, since the document is const and shared: a later flatten() needs the composite
        // again, and the caller may write into the array it gets.
        pixels = doc().composite;
      } else {
        psdcomp::Rendered flat =
            psdcomp::RenderDocument(SharedRuntime(), doc(), {.threads = workers, .budget = &opened_->budget});
        pixels = TakePixels(flat);
      }
    }
    return ImageArray(std::move(pixels), doc().width, doc().height);
  }

  py::tuple Composite(const py::object& layer, std::optional<int> threads) const;

  py::array_t<uint8_t> Stored() const {
    Pixels pixels;
    {
      py::gil_scoped_release release;
      if (doc().layers.empty()) {
        // Open has already decoded the composite of a document without layers, so the file is not
        // read a second time here.
        pixels = doc().composite;
      } else {
        // Read again: the open decodes only what is drawn.
        psdcomp::Document again = psdcomp::ReadDocument(doc().path, &opened_->budget);
        // The array below takes its shape from the opened document while its pixels come from the
        // new read. With other dimensions the shape would not fit the buffer, and numpy would
        // index past its end or show skewed rows.
        if (again.width != doc().width || again.height != doc().height) {
          throw Error(psdcomp::kExitBadInput, psdcomp::Printable(doc().path) + ": the file has changed since it was opened");
        }
        psdcomp::DecodeDocument(again, {.storedComposite = true});
        // `again` is local to this call, so its composite can be moved out; the branch above has
        // to copy from the shared document.
        pixels = std::move(again.composite);
      }
    }
    return ImageArray(std::move(pixels), doc().width, doc().height);
  }

  void Export(const std::filesystem::path& folder, std::optional<int> threads) const {
    const int workers = Threads(threads);
    py::gil_scoped_release release;
    std::vector<psdcomp::FileId> inputs;
    // A file whose id cannot be had leaves the list empty, and the export still goes on.
    if (const std::optional<psdcomp::FileId> id = psdcomp::IdOf(doc().path)) inputs.push_back(*id);
    // As `psdcomp groups` writes them.
    psdcomp::OutputFolder out(folder.string(), inputs);
    // The plan takes its path room and name limit from the output folder, so `out` has to be made
    // before it.
    const psdcomp::GroupsPlan plan =
        psdcomp::PlanGroups(doc(), {}, psdcomp::GroupSelection::kAll, {out.pathRoom(), out.nameLimit()});
    // With no images planned, nothing is drawn and SharedRuntime() is not called, so such an
    // export works even where the library cannot be loaded. WriteGroups still runs, with an empty
    // result.
    const psdcomp::Converted converted =
        plan.images.empty() ? psdcomp::Converted{}
                            : psdcomp::DrawGroups(SharedRuntime(), doc(), plan,
                                                  {.threads = workers, .budget = &opened_->budget});
    psdcomp::WriteGroups(doc(), plan, converted, out, "", {.threads = workers, .budget = &opened_->budget});
    // Last on purpose: an exception from planning, drawing or writing leaves this function before
    // the commit, so a partly written result is not put in place.
    out.commit();
  }

 private:
  OpenedPtr opened_;
};

// One record of a document; it keeps the document alive.
class PyLayer {
 public:
  // The index is not checked here. It must name a record of this document, as the loops over the
  // records and the tree's own parent links do; layer() then uses it without a bounds check.
  PyLayer(OpenedPtr opened, int32_t index) : opened_(std::move(opened)), index_(index) {}

  // Described anew at each call, not cached: a Python property read costs one DescribeRecord, and
  // a loop that reads five properties of a layer costs five.
  psdcomp::RecordInfo info() const { return psdcomp::DescribeRecord(opened_->doc, static_cast<size_t>(index_)); }
  const psdcomp::Layer& layer() const { return opened_->doc.layers[static_cast<size_t>(index_)]; }
  const OpenedPtr& opened() const { return opened_; }
  int32_t index() const { return index_; }

  std::vector<PyLayer> Children() const {
    const psdcomp::TreePlace& place = layer().place;
    // The folder's range of records is meaningful for folders, so other records answer with an
    // empty list before it is used.
    if (!layer().isFolder()) return {};
    return PyDocument(opened_).Children(index_, place.first, place.last);
  }

  std::optional<PyLayer> Parent() const {
    // A negative parent marks the top level; the document's `children` property passes -1 for the
    // same reason.
    if (layer().place.parent < 0) return std::nullopt;
    return PyLayer(opened_, layer().place.parent);
  }

  py::array_t<uint8_t> PixelArray() const {
    const psdcomp::Layer& l = layer();
    // What was not decoded has no pixels though its rectangle may well have a size. The shape is
    // therefore given as 0 by 0 and not taken from `rect`, which would describe memory that is not
    // there.
    if (l.pixels.empty()) return ImageArray({}, 0, 0);
    // The by-value parameter makes a copy of the layer's pixels, so writing to the array in Python
    // does not change what later calls draw.
    return ImageArray(l.pixels, l.rect.width, l.rect.height);
  }

  std::string Repr() const {
    return "<zinto.Layer " + std::to_string(index_) + " " + info().kind + " '" + psdcomp::Printable(info().name) + "'>";
  }

 private:
  OpenedPtr opened_;
  int32_t index_;
};

std::vector<PyLayer> PyDocument::Children(int32_t parent, int32_t first, int32_t last) const {
  std::vector<PyLayer> children;
  // Records are stored bottom first, so counting down gives top first. Say 0 is a divider, 1 and 2
  // layers in folder 3, and 4 a top-level layer: Children(-1, 0, 4) gives 4 and 3, and the
  // folder's own call gives 2 and 1. The index is signed so that the loop can end at -1 when
  // `first` is 0.
  for (int32_t j = last; j >= first; --j) {
    const psdcomp::Layer& layer = doc().layers[static_cast<size_t>(j)];
    // The range also spans the contents of nested folders; comparing the parent keeps to direct
    // children.
    if (layer.place.parent == parent && layer.record.kind != psdcomp::PsdKind::kFolderEnd) children.emplace_back(opened_, j);
  }
  return children;
}

std::vector<PyLayer> PyDocument::Layers() const {
  std::vector<PyLayer> layers;
  for (size_t j = 0; j < doc().layers.size(); ++j) layers.emplace_back(opened_, static_cast<int32_t>(j));
  return layers;
}

std::vector<PyLayer> PyDocument::Descendants() const {
  std::vector<PyLayer> layers;
  // The test comes before the decrement, so the unsigned index runs from size - 1 down to 0 and an
  // empty document gives no turn at all.
  for (size_t j = doc().layers.size(); j-- > 0;) layers.emplace_back(opened_, static_cast<int32_t>(j));
  return layers;
}

py::tuple PyDocument::Composite(const py::object& layer, std::optional<int> threads) const {
  const int workers = Threads(threads);
  int64_t index = 0;
  if (py::isinstance<PyLayer>(layer)) {
    const PyLayer& given = layer.cast<const PyLayer&>();
    // Compares the shared pointers, not the paths: the same file opened twice makes two documents,
    // and a layer of one is refused by the other. Its index alone would silently pick a record of
    // this document.
    if (given.opened() != opened_) throw py::value_error("layer: a layer of another document");
    index = given.index();
  } else if (py::isinstance<py::int_>(layer) && !py::isinstance<py::bool_>(layer)) {
    // Python's bool is a kind of int, so the test above turns it away; otherwise True would draw
    // record 1.
    index = layer.cast<int64_t>();
    // Negative numbers do not count from the end as in a Python list: -1 raises. Past this check
    // the cast to size_t below is exact.
    if (index < 0 || index >= static_cast<int64_t>(doc().layers.size())) {
      throw py::value_error("layer: record " + std::to_string(index) + " is outside the document's records 0-" +
                            std::to_string(static_cast<int64_t>(doc().layers.size()) - 1));
    }
  } else {
    throw py::type_error("layer: a zinto.Layer or a record index is wanted, not " +
                         std::string(py::str(py::type::of(layer).attr("__name__"))));
  }
  psdcomp::Rendered rendered;
  {
    py::gil_scoped_release release;
    rendered = psdcomp::RenderRecord(SharedRuntime(), doc(), static_cast<size_t>(index),
                                     {.threads = workers, .budget = &opened_->budget});
  }
  Pixels pixels = TakePixels(rendered);
  // Settled before the pixels are moved out below. A record that shows nothing may still come back
  // with a rectangle, so it is replaced by an empty one; the array's shape and the Rect returned
  // beside it then agree.
  const Rect rect = pixels.empty() ? Rect{} : rendered.rect;
  return py::make_tuple(ImageArray(std::move(pixels), rect.width, rect.height), RectObject(rect));
}

// An image argument: a C-contiguous uint8 array of shape (height, width, 4)
// whose data is aligned to whole pixels; writable when it is written.
py::array Image(const py::handle& object, const char* name, bool written) {
  const std::string what = name;
  if (!py::isinstance<py::array>(object)) {
    throw py::type_error(what + ": a numpy uint8 array of shape (height, width, 4) is wanted, not " +
                         std::string(py::str(py::type::of(object).attr("__name__"))));
  }
  // The caller's own array, with one more reference and no conversion. Converting a wrong dtype or
  // layout would produce a temporary, and what is written to `dst` would be lost with it.
  auto array = py::reinterpret_borrow<py::array>(object);
  const py::dtype dtype = array.dtype();
  if (dtype.kind() != 'u' || dtype.itemsize() != 1) {
    throw py::type_error(what + ": the array's dtype is " + std::string(py::str(dtype.attr("name"))) + ", not uint8");
  }
  // The number of dimensions is tested first: asking a 2-D array for shape(2) would raise numpy's
  // index error in place of this message.
  if (array.ndim() != 3 || array.shape(2) != 4) {
    std::string shape = "(";
    for (py::ssize_t k = 0; k < array.ndim(); ++k) shape += (k > 0 ? ", " : "") + std::to_string(array.shape(k));
    // Written as Python prints a tuple: one dimension of 5 is "(5,)", two are "(5, 7)".
    shape += array.ndim() == 1 ? ",)" : ")";
    throw py::value_error(what + ": the array's shape is " + shape + ", not (height, width, 4)");
  }
  // The pixels are handed on as one flat run of words, so a view with gaps between rows, such as
  // a[:, :10] of a wider image, cannot be used; the caller has to copy it first.
  if (!(array.flags() & py::array::c_style)) throw py::value_error(what + ": the array is not C-contiguous");
  if (written && !array.writeable()) throw py::value_error(what + ": the array is read-only");
  // The bytes are read as uint32_t, which needs this alignment. A view cut from a byte buffer at
  // offset 1 has the right shape and still fails here.
  if (reinterpret_cast<uintptr_t>(array.data()) % alignof(uint32_t) != 0) {
    throw py::value_error(what + ": the array's data does not start on a 4-byte boundary");
  }
  // The order matters: with each side at most 2^31 - 1, the product stays below 2^62 and cannot
  // overflow 64 bits. It also makes the casts to int32_t in Over exact.
  if (array.shape(0) > INT32_MAX || array.shape(1) > INT32_MAX || array.shape(0) * array.shape(1) > psdcomp::kMaxPixels) {
    throw py::value_error(what + ": the array has more than 2^31 - 1 pixels, which the library's 32-bit pixel indices do not reach");
  }
  return array;
}

// Four uint8 elements make one word: shape (2, 3, 4) has 24 elements, so 6 words. The span borrows
// the array's memory, so the array must outlive it.
std::span<const uint32_t> Words(const py::array& array) {
  return {static_cast<const uint32_t*>(array.data()), static_cast<size_t>(array.size() / 4)};
}

void Over(const py::object& dstObject, const py::object& srcObject, int64_t x, int64_t y, std::optional<int> threads) {
  // These locals hold references to both arrays, so their memory stays alive while the GIL is
  // released. `release` is declared after them and so ends before them: the references are dropped
  // with the GIL held again.
  py::array dst = Image(dstObject, "dst", true);
  const py::array src = Image(srcObject, "src", false);
  // Checked before the early return below, so a bad count raises even when src lies wholly outside
  // dst.
  const int workers = Threads(threads);
  const auto height = static_cast<int32_t>(dst.shape(0)), width = static_cast<int32_t>(dst.shape(1));
  const auto rows = static_cast<int32_t>(src.shape(0)), columns = static_cast<int32_t>(src.shape(1));
  // Nothing lands on dst: nothing to do (and no coordinate to keep in 32 bits).
  if (x >= width || y >= height || x + columns <= 0 || y + rows <= 0) return;
  auto* const out = static_cast<uint32_t*>(dst.mutable_data());
  const std::span<uint32_t> canvas(out, static_cast<size_t>(dst.size() / 4));
  std::span<const uint32_t> pixels = Words(src);
  py::gil_scoped_release release;
  // A src that shares memory with dst is read from a copy taken first.
  Pixels copy;
  const auto* const begin = reinterpret_cast<const uint8_t*>(pixels.data());
  const auto* const canvasBegin = reinterpret_cast<const uint8_t*>(canvas.data());
  // Two half-open byte ranges overlap when each starts before the other ends. A src that starts
  // exactly where dst ends fails the first test and is read in place. Without the copy, blended
  // pixels could be read back as source.
  if (begin < canvasBegin + canvas.size_bytes() && canvasBegin < begin + pixels.size_bytes()) {
    copy.assign(pixels.begin(), pixels.end());
    // `copy` belongs to the function's scope, not to this block, so the span stays valid through
    // the blend.
    pixels = copy;
  }
  // The early return has bounded x and y: for a src 30 columns wide on a dst of 100, x is between
  // -29 and 99 here, so the casts lose nothing. Negative positions are passed on as they are, with
  // src's full size.
  const psdcomp::LaidLayer layer{pixels, {static_cast<int32_t>(x), static_cast<int32_t>(y), columns, rows}, "src"};
  psdcomp::FlattenOnto(SharedRuntime(), canvas, width, height, std::span(&layer, 1), {}, {.threads = workers});
}

}  // namespace

PYBIND11_MODULE(zinto, m) {
  // Set first, since LibraryPath() searches from this folder. The import itself does not load the
  // library; that waits for the first call that draws.
  gModuleFolder = ModuleFolder();
  m.doc() =
      "PSD and PSB documents read, flattened and taken apart by zinto's compositing library.\n\n"
      "Images are numpy uint8 arrays of shape (height, width, 4): RGBA, straight alpha, top row first.\n\n"
      "    doc = zinto.open(\"art.psd\")\n"
      "    for layer in doc.descendants():\n"
      "        print(layer.index, layer.kind, layer.name, layer.rect)\n"
      "    image = doc.flatten()\n";

  // From here on an Error that leaves a bound function arrives in Python as zinto.Error; the
  // invalid arguments found in this module stay ValueError or TypeError.
  py::register_exception<Error>(m, "Error", PyExc_Exception);
  m.attr("Error").attr("__doc__") =
      "A document that cannot be read, decoded, drawn or written, or a library that cannot be loaded; its "
      "message is the one line psdcomp prints for it.";

  const py::object rect = py::module_::import("collections").attr("namedtuple")("Rect", "x y width height");
  // namedtuple would otherwise take the module's name from the Python frame that called it, which
  // is not zinto's. Pickle looks a type up by this name.
  rect.attr("__module__") = "zinto";
  rect.attr("__doc__") = "Where an image lies in the document: its first pixel's column and row, and its size.";
  m.attr("Rect") = rect;
  // The extra reference keeps the type alive even if `Rect` is deleted from the module. A handle
  // has no destructor that touches Python, so nothing runs on it after the interpreter has ended.
  gRectType = rect.inc_ref();

  m.def("library_path", &LibraryPath,
        "library_path() -> str\n\n"
        "Where the module loads the compositing library from: $ZINTO_LIBRARY when set; else the first that "
        "exists of the library beside the module, in the folder above it (a build tree), in zinto.libs/ beside "
        "it (pip's install) and two folders up (PREFIX/lib/ from PREFIX/lib/python3/dist-packages/).");

  py::class_<PyLayer>(m, "Layer",
                      "One record of a document, as `psdcomp info --json` lists it: a layer, a folder (kind "
                      "'group') or a folder's closing divider (kind 'group end').")
      .def_property_readonly("index", &PyLayer::index, "The record's index: 0 is the bottom record.")
      .def_property_readonly("name", [](const PyLayer& l) { return Text(l.info().name); }, "The layer's name.")
      .def_property_readonly("kind", [](const PyLayer& l) { return l.info().kind; },
                             "'layer', 'text layer', 'shape layer', 'smart object layer', 'fill layer', "
                             "'adjustment layer', 'group' or 'group end'.")
      .def_property_readonly("visible", [](const PyLayer& l) { return l.info().visible; },
                             "Whether the editor shows it: its own flag and every folder above it.")
      .def_property_readonly("opacity", [](const PyLayer& l) { return l.info().opacity; }, "Opacity, 0 to 255.")
      .def_property_readonly("fill", [](const PyLayer& l) { return l.info().fill; }, "Fill opacity, 0 to 255.")
      .def_property_readonly("blend_mode", [](const PyLayer& l) { return l.info().blend; },
                             "The blend mode's name: 'normal', 'multiply', 'pass through', ...")
      .def_property_readonly("rect", [](const PyLayer& l) { return RectObject(l.info().rect); },
                             "Where its image lies: a layer's rectangle; for a folder the union of its drawn "
                             "layers' (empty when none is drawn).")
      .def_property_readonly("effects", [](const PyLayer& l) { return Texts(l.info().effects); },
                             "The names of the layer effects the editor draws ('drop shadow', ...).")
      .def_property_readonly("clipping_base", [](const PyLayer& l) -> std::optional<int64_t> {
        // A negative index means the record is not clipped; it becomes None so that Python code
        // cannot use it as an index.
        const int64_t base = l.info().clippingBase;
        return base >= 0 ? std::optional(base) : std::nullopt;
      }, "For a clipped record, the index of the record it is clipped to (the nearest unclipped one below it "
         "in its folder); None for any other.")
      .def_property_readonly("masks", [](const PyLayer& l) { return Texts(l.info().masks); },
                             "The kinds of masks it has: 'layer' (pixels), 'vector' (a path).")
      .def_property_readonly("adjustment", [](const PyLayer& l) -> std::optional<py::str> {
        const std::string adjustment = l.info().adjustment;
        return adjustment.empty() ? std::nullopt : std::optional(Text(adjustment));
      }, "What an adjustment layer does, with its main settings, as `psdcomp info` says it; None for any other "
         "record or an adjustment the renderer does not apply.")
      .def_property_readonly("fill_kind", [](const PyLayer& l) -> std::optional<py::str> {
        const std::string kind = l.info().fillKind;
        return kind.empty() ? std::nullopt : std::optional(Text(kind));
      }, "A fill or shape layer's content: 'solid color', 'gradient' or 'pattern'; None for any other.")
      .def_property_readonly("unreproduced", [](const PyLayer& l) { return Texts(l.info().unreproduced); },
                             "What of it the renderer does not reproduce.")
      .def_property_readonly("path", [](const PyLayer& l) { return Texts(l.info().path); },
                             "The names of the folders above it, outermost first.")
      .def_property_readonly("children", &PyLayer::Children,
                             "A folder's layers and folders, top first (its divider not among them); "
                             "empty for anything else.")
      .def_property_readonly("parent", &PyLayer::Parent, "The folder that holds it, or None at the top level.")
      .def("pixels", &PyLayer::PixelArray,
           "pixels() -> numpy.ndarray\n\n"
           "The layer's own pixels as decoded, with its opacity, fill and mask applied: a new uint8 array "
           "(rect.height, rect.width, 4). Empty, (0, 0, 4), for what is not drawn: a hidden layer, a folder, "
           "an adjustment layer, a layer without pixels.")
      .def("__repr__", &PyLayer::Repr)
      .def("__eq__", [](const PyLayer& a, const PyLayer& b) { return a.opened() == b.opened() && a.index() == b.index(); },
           py::is_operator())
      .def("__hash__", [](const PyLayer& l) {
        // Built from the same two values that __eq__ compares, as sets and dicts require. Layer
        // objects are made afresh on each access, so without this pair doc.layers[0] would not
        // equal a second doc.layers[0].
        return py::hash(py::make_tuple(reinterpret_cast<uintptr_t>(l.opened().get()), l.index()));
      });

  py::class_<PyDocument>(m, "Document", "A decoded PSD or PSB document; zinto.open makes one.")
      .def_property_readonly("path", [](const PyDocument& d) { return Text(d.doc().path); }, "The file it was read from.")
      .def_property_readonly("width", [](const PyDocument& d) { return d.doc().width; }, "Width in pixels.")
      .def_property_readonly("height", [](const PyDocument& d) { return d.doc().height; }, "Height in pixels.")
      .def_property_readonly("depth", [](const PyDocument& d) { return d.doc().layout.depth; },
                             "Bits per channel as stored: 1, 8, 16 or 32.")
      .def_property_readonly("color_mode", [](const PyDocument& d) { return psdcomp::ColorModeName(d.doc().layout.colorMode); },
                             "'RGB', 'grayscale', 'CMYK', 'Lab', 'indexed', 'bitmap', 'duotone' or 'multichannel'.")
      .def_property_readonly("unreproduced", [](const PyDocument& d) { return Text(d.doc().unreproduced); },
                             "One line on all that the renderer does not reproduce; empty when it reproduces all.")
      .def_property_readonly("layers", &PyDocument::Layers, "Every record by record index: 0 is the bottom one.")
      .def_property_readonly("children", [](const PyDocument& d) {
        // For a document without records the last index is 0 - 1 = -1, below the first, so the
        // scan makes no turn and the list is empty.
        return d.Children(-1, 0, static_cast<int32_t>(d.doc().layers.size()) - 1);
      }, "The top-level layers and folders, top first.")
      .def("descendants", &PyDocument::Descendants,
           "descendants() -> list[Layer]\n\n"
           "Every record from the top down, as `psdcomp info` lists them: each folder, then its contents, "
           "then its closing divider (kind 'group end').")
      .def("flatten", &PyDocument::Flatten, py::arg("threads") = py::none(),
           "flatten(threads=None) -> numpy.ndarray\n\n"
           "The document drawn as `psdcomp flatten` draws it: a new uint8 array (height, width, 4), the same "
           "pixels as its PNG. For a document without layers, its stored composite. `threads`: at most this many "
           "workers, None for one per core.")
      .def("composite", &PyDocument::Composite, py::arg("layer"), py::arg("threads") = py::none(),
           "composite(layer, threads=None) -> tuple[numpy.ndarray, Rect]\n\n"
           "One layer or folder drawn on its own, as `psdcomp groups` draws it, and where it lies in the "
           "document. `layer` is a Layer of this document or a record index. A record that shows nothing "
           "gives an empty (0, 0, 4) array and Rect(0, 0, 0, 0).")
      .def("stored", &PyDocument::Stored,
           "stored() -> numpy.ndarray\n\n"
           "The composite stored in the file, as the editor saved it: a new uint8 array (height, width, 4). "
           "The file is read again for it.")
      .def("export", &PyDocument::Export, py::arg("folder"), py::arg("threads") = py::none(),
           "export(folder, threads=None) -> None\n\n"
           "Writes what `psdcomp groups` writes into `folder`: a PNG per shown layer and folder in "
           "sub-folders named after the document's folders, all-layers.png and manifest.json. The folder "
           "appears whole or not at all; an earlier one of psdcomp's is replaced.")
      .def("__repr__", [](const PyDocument& d) {
        return "<zinto.Document '" + psdcomp::Printable(d.doc().path) + "' " + std::to_string(d.doc().width) + "x" +
               std::to_string(d.doc().height) + ", " + std::to_string(d.doc().layers.size()) + " records>";
      });

  m.def("open", [](const std::filesystem::path& path, std::optional<int> threads, std::optional<uint64_t> maxMemory) {
    // Open has the GIL back when it returns. The pointer becomes one to const here, and later
    // layers and calls share it.
    return PyDocument(Open(path, threads, maxMemory));
  }, py::arg("path"), py::arg("threads") = py::none(), py::arg("max_memory") = py::none(),
        "open(path, threads=None, max_memory=None) -> Document\n\n"
        "Reads and decodes a PSD or PSB document, as psdcomp does. `threads`: decoding workers, None for one "
        "per core. `max_memory`: bytes the document may take, None for psdcomp's default (half the machine's "
        "memory). Raises zinto.Error with psdcomp's one-line message for a file it cannot read.");

  m.def("over", &Over, py::arg("dst"), py::arg("src"), py::arg("x") = 0, py::arg("y") = 0,
        py::arg("threads") = py::none(),
        "over(dst, src, x=0, y=0, threads=None) -> None\n\n"
        "Lays `src` (h, w, 4) over `dst` (H, W, 4) in place with its first pixel at column x, row y of dst, "
        "through the library's flatten job: its straight-alpha source-over blend in single precision, exactly. "
        "What of src lies outside dst is left out. Both are C-contiguous uint8 arrays; dst is writable. A "
        "wrong argument raises TypeError or ValueError naming it, and nothing is written.");
}
