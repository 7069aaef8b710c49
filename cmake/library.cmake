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

# The sixteen-lane jobs: AVX-512F and nothing of the later sets, which the
# lane choice (module/LaneChoice.h) does not test for. gcc's AVX-512
# intrinsics pass a deliberately undefined register (`__Y = __Y`) for the
# lanes they do not keep, which -W(maybe-)uninitialized reports once inlined.
set(ZINTO_SIXTEEN_LANE_ISA -mavx512f -mno-avx512cd -mno-avx512bw -mno-avx512dq -mno-avx512vl)
set(ZINTO_SIXTEEN_LANE_FLAGS ${ZINTO_SIXTEEN_LANE_ISA}
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized> $<$<CXX_COMPILER_ID:GNU>:-Wno-uninitialized>)
set_source_files_properties(${PROJECT_SOURCE_DIR}/importer/SixteenLaneJobs.cpp PROPERTIES
  COMPILE_OPTIONS "${ZINTO_SIXTEEN_LANE_FLAGS}")

# The library from the sources, as `target`, written to `directory`.
function(zinto_library target directory)
  add_library(${target} SHARED ${ZINTO_LIBRARY_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ZINTO_SANITIZE)
    target_compile_options(${target} PRIVATE
      ${ZINTO_KERNEL_FLAGS} -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden
      ${ZINTO_WARNINGS})
    target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,-z,now)
  else()
    target_compile_options(${target} PRIVATE ${ZINTO_FREESTANDING_FLAGS})
    target_link_options(${target} PRIVATE
      -nostdlib -Wl,--no-undefined -Wl,-z,defs -Wl,-Bsymbolic -Wl,-z,now -Wl,-z,relro
      -Wl,-z,noexecstack -Wl,--gc-sections -Wl,--build-id=none)
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME 3476d9283757a97e95081e5cd39273c2
    PREFIX ""
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${directory}
    LINKER_LANGUAGE CXX)
endfunction()

zinto_library(zinto ${CMAKE_BINARY_DIR})

# For tests and benchmarks only: the same library that takes the eight-lane
# form on every processor, so that both forms run here. It differs from the
# shipped one in the immediate of the lane choice alone.
zinto_library(zinto_eight_lanes ${CMAKE_BINARY_DIR}/eight-lanes)
set(ZINTO_EIGHT_LANE_LIBRARY ${CMAKE_BINARY_DIR}/eight-lanes/3476d9283757a97e95081e5cd39273c2.so)
target_compile_definitions(zinto_eight_lanes PRIVATE ZINTO_TEST_EIGHT_LANES_ONLY)
set_target_properties(zinto_eight_lanes PROPERTIES EXCLUDE_FROM_ALL ON)
