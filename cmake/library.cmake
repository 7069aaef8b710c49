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
  ${ZINTO_WARNINGS})

# ZINTO_SANITIZE, a -fsanitize list such as "address,undefined" or "thread",
# makes a checking build: everything in it is compiled and linked with that
# sanitizer, and the library is the same sources built as an ordinary hosted
# shared object of the same name, whose sanitizer runtime comes from the
# executable that loads it. The freestanding object is built only without it.
set(ZINTO_SANITIZE "" CACHE STRING "Sanitizers for a checking build (-fsanitize list); empty: the shipped library")
if(ZINTO_SANITIZE)
  # Calls across the host protocol (looked-up entries and services, and the
  # tests' deliberately wider service types) meet at the C calling
  # convention, not at one C++ declaration: -fsanitize=function does not apply.
  add_compile_options(-fsanitize=${ZINTO_SANITIZE} $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>
    -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${ZINTO_SANITIZE})
  # Executables export their symbols, the sanitizer runtime's among them, to
  # the library they load.
  set(CMAKE_ENABLE_EXPORTS ON)
endif()

add_library(zinto SHARED ${ZINTO_LIBRARY_SOURCES})
target_include_directories(zinto PRIVATE ${PROJECT_SOURCE_DIR})
if(ZINTO_SANITIZE)
  target_compile_options(zinto PRIVATE
    ${ZINTO_KERNEL_FLAGS} -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden
    ${ZINTO_WARNINGS})
  target_link_options(zinto PRIVATE -Wl,-Bsymbolic -Wl,-z,now)
else()
  target_compile_options(zinto PRIVATE ${ZINTO_FREESTANDING_FLAGS})
  target_link_options(zinto PRIVATE
    -nostdlib -Wl,--no-undefined -Wl,-z,defs -Wl,-Bsymbolic -Wl,-z,now -Wl,-z,relro
    -Wl,-z,noexecstack -Wl,--gc-sections -Wl,--build-id=none)
endif()
set_target_properties(zinto PROPERTIES
  OUTPUT_NAME 3476d9283757a97e95081e5cd39273c2
  PREFIX ""
  SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINKER_LANGUAGE CXX)
