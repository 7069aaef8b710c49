#include "zinto/host/library.h"

#include <dlfcn.h>

namespace zinto::host {

Library::Library(const std::string& path) : path_(path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    throw std::runtime_error("cannot load " + path + ": " + (why ? why : "unknown error"));
  }
}

Library::~Library() {
  if (handle_) dlclose(handle_);
}

void* Library::find(const char* name) const { return dlsym(handle_, name); }

}  // namespace zinto::host
