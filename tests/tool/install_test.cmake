# Installs the build into a new prefix, builds the consumer project against
# the installed package and runs it, then runs the installed psdcomp, which
# must find the installed library by itself.
#   cmake -DBUILD=... -DSOURCE=... -DWORK=... -DCXX=... -DSAMPLE=... [-DSANITIZE=...] -P install_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}${err}")
  endif()
  message(STATUS "${out}")
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
# Headers only under include/zinto/, nothing with a name of its own at the top.
file(GLOB top RELATIVE ${prefix}/include ${prefix}/include/*)
if(NOT top STREQUAL "zinto")
  message(FATAL_ERROR "the install put '${top}' in include/, not only zinto/")
endif()
set(flags)
if(SANITIZE)  # the installed host runtime is instrumented too
  set(flags -DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE} -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE})
endif()
run(${CMAKE_COMMAND} -S ${SOURCE}/tests/tool/consumer -B ${WORK}/consumer -G Ninja
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} ${flags})
run(${CMAKE_COMMAND} --build ${WORK}/consumer)
run(${WORK}/consumer/consumer)
run(${CMAKE_COMMAND} -E env --unset=ZINTO_LIBRARY ${prefix}/bin/psdcomp flatten ${prefix}/share/zinto/samples/${SAMPLE} -o ${WORK}/flat.png)
if(NOT EXISTS ${WORK}/flat.png)
  message(FATAL_ERROR "the installed psdcomp wrote nothing")
endif()
file(REMOVE_RECURSE ${WORK})
