# cmake -DFUZZER=<program> -DINPUT=<file> [-DREPLAY=-runs=0] -P expect_failure.cmake
# Passes while the fuzzer still fails on INPUT (its fault is not fixed yet).
execute_process(COMMAND ${FUZZER} ${REPLAY} ${INPUT} RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(result EQUAL 0)
  message(FATAL_ERROR "${INPUT} passes now: move it into the corpus")
endif()
string(REGEX MATCH "fuzz check failed: [^\n]*|ERROR: [^\n]*" fault "${errors}")
message(STATUS "still failing (${result}): ${fault}")
