// The memory a run may take, and ImageMagick's own limits. Every size a run
// holds in memory is known from the structure scan, before any pixel is
// decoded, so a document that would take more than the limit is refused at
// once rather than part-way through.
#pragma once

#include <cstdint>
#include <string>

namespace Magick {
class Exception;
}

namespace psdcomp {

// A share of the machine's memory: half of what it has, or of the control
// group's limit when that is smaller.
uint64_t DefaultMemoryLimit();

// Throws Error (bad input) when `need` bytes are more than `limit`, in one
// line naming both: "<name>: <purpose> needs about 2.1 GiB of memory, more
// than the limit of 1.0 GiB (--max-memory changes it)".
void CheckMemory(const std::string& name, const std::string& purpose, uint64_t need, uint64_t limit);

// ImageMagick's reason for a failure, one line without its source, saying
// so when its resource policy (policy.xml, or lower limits from
// MAGICK_*_LIMIT variables) stopped it, and how to raise the limits.
std::string ImageMagickReason(const Magick::Exception& exception);

// "1.5 GiB", "300 KiB", "12 bytes".
std::string ByteSize(uint64_t bytes);

}  // namespace psdcomp
