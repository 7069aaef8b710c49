/*
 * Gives the flatten job an empty Execute; Execute<Lanes> blends the layers.
 */
#include "importer/FlattenImageTask.h"

namespace zinto {

void FlattenImageInternalJob::Execute(FlattenImageInternalJob*, int32_t) {}

}  // namespace zinto
