# The module where its two installs put it, each finding its library there
# by itself: `cmake --install` (PREFIX/lib/python3/dist-packages/, the
# library in PREFIX/lib/) and pip's (site-packages/, the library in
# zinto.libs/), pip building in the build folder that ran the tests.
#   cmake -DBUILD=... -DSOURCE=... -DWORK=... -DPYTHON=... -DMODULE_DIR=... -DSAMPLE=... -P install_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}${err}")
  endif()
endfunction()

# Imports the module from `folder` elsewhere than the source tree, without
# $ZINTO_LIBRARY, and flattens the sample with the library at `library`.
function(check folder library)
  run(${CMAKE_COMMAND} -E chdir / ${CMAKE_COMMAND} -E env --unset=ZINTO_LIBRARY PYTHONPATH=${folder}
      ${PYTHON} -c "import os, sys, zinto
assert os.path.dirname(zinto.__file__) == sys.argv[1], zinto.__file__
assert os.path.realpath(zinto.library_path()) == os.path.realpath(sys.argv[2]), zinto.library_path()
assert os.path.exists(os.path.join(sys.argv[1], 'zinto.pyi'))
doc = zinto.open(sys.argv[3])
assert doc.flatten().shape == (doc.height, doc.width, 4)" ${folder} ${library} ${SAMPLE})
endfunction()

file(REMOVE_RECURSE ${WORK})
set(library 3476d9283757a97e95081e5cd39273c2.so)
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix)
check(${WORK}/prefix/${MODULE_DIR} ${WORK}/prefix/lib/${library})
run(${CMAKE_COMMAND} -E chdir ${SOURCE} ${CMAKE_COMMAND} -E env ZINTO_BUILD_DIR=${BUILD}
    ${PYTHON} -m pip install --no-build-isolation --no-deps --no-index --quiet --target ${WORK}/pip .)
check(${WORK}/pip ${WORK}/pip/zinto.libs/${library})
file(REMOVE_RECURSE ${WORK})
