# Builds 3476d9283757a97e95081e5cd39273c2.so: freestanding C++, no libc, no
# libstdc++, nothing imported, nothing run at load time.

file(GLOB ZINTO_LIBRARY_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/module/*.cpp
  ${PROJECT_SOURCE_DIR}/Runtime/*/*.cpp
  ${PROJECT_SOURCE_DIR}/Runtime/*/*/*.cpp
  ${PROJECT_SOURCE_DIR}/text/*.cpp
  ${PROJECT_SOURCE_DIR}/importer/*.cpp)

# Code generation the library's exact arithmetic and ABI rely on; also used
# by test builds of the same sources.
set(ZINTO_KERNEL_FLAGS -mavx2 -mno-fma -ffp-contract=off -fno-fast-math)

set(ZINTO_FREESTANDING_FLAGS
  ${ZINTO_KERNEL_FLAGS}
  -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -fno-stack-clash-protection -fcf-protection=none
  -fno-threadsafe-statics -fvisibility=hidden -fvisibility-inlines-hidden
  $<$<CXX_COMPILER_ID:Clang>:-fno-semantic-interposition> -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror)

add_library(zinto SHARED ${ZINTO_LIBRARY_SOURCES})
target_include_directories(zinto PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(zinto PRIVATE ${ZINTO_FREESTANDING_FLAGS})
target_link_options(zinto PRIVATE
  -nostdlib -Wl,--no-undefined -Wl,-z,defs -Wl,-Bsymbolic -Wl,-z,now -Wl,-z,relro
  -Wl,-z,noexecstack -Wl,--gc-sections -Wl,--build-id=none)
set_target_properties(zinto PROPERTIES
  OUTPUT_NAME 3476d9283757a97e95081e5cd39273c2
  PREFIX ""
  SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINKER_LANGUAGE CXX)
