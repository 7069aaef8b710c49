/*
 * Gives the conversion job an empty Execute; Execute<Lanes> does the compositing.
 */
#include "importer/ExtractLayerTask.h"

namespace zinto {

void ConvertBufferJob::Execute(ConvertBufferJob*, int32_t) {}

}  // namespace zinto
