#include "render/render.h"

#include "render/composite.h"

namespace psdcomp {

Rendered RenderDocument(const zinto::host::Runtime& runtime, const Document& doc, const RenderOptions& options) {
  Flattened flat = Flatten(runtime, doc, false, {.threads = options.threads, .progress = options.progress});
  return {{0, 0, doc.width, doc.height},
          std::move(flat.pixels),
          {flat.stats.seconds, flat.stats.blendedPixels, 0, flat.stats.workers}};
}

Rendered RenderRecord(const zinto::host::Runtime& runtime, const Document& doc, size_t index,
                      const RenderOptions& options) {
  const GroupRequest request{{static_cast<int32_t>(index), static_cast<int32_t>(index)}, {}};
  Converted converted = ConvertGroups(runtime, doc, std::span(&request, 1), {.threads = options.threads});
  if (converted.groups.empty()) return {};
  return {converted.groups[0].rect, std::move(converted.groups[0].pixels),
          {converted.stats.seconds, converted.stats.blendedPixels, 0, converted.stats.workers}};
}

}  // namespace psdcomp
