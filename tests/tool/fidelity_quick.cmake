# The fidelity report over the fixtures: it is made, with one row per
# document and the totals.
file(REMOVE_RECURSE ${REPORT})
get_filename_component(folder ${REPORT} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
execute_process(COMMAND /usr/bin/python3 ${SCRIPT} --psdcomp ${PSDCOMP} --documents ${DOCUMENTS} --report ${REPORT}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "fidelity.py failed (${status}):\n${out}\n${err}")
endif()
file(READ ${REPORT} report)
foreach(document explanations.psd shadows.psd sprites07.psd)
  if(NOT report MATCHES "\n\\| ${document} \\|[^\n]*\\| (exact|close|off|no reference)[^\n]*\\| [^\n]*\\| [^\n]*\\|\n")
    message(FATAL_ERROR "no graded row for ${document} in ${REPORT}:\n${report}")
  endif()
endforeach()
if(NOT report MATCHES "\n\\| \\*\\*all\\*\\* \\| 3 \\|")
  message(FATAL_ERROR "no totals of the 3 documents in ${REPORT}:\n${report}")
endif()
message("${out}")

# The copy the blanking check flattens reads, and its stored composite is
# no longer the document's.
get_filename_component(bench ${SCRIPT} DIRECTORY)
set(document ${DOCUMENTS}/explanations.psd)
execute_process(COMMAND /usr/bin/python3 -c
  "import sys; sys.path.insert(0, sys.argv[1]); import fidelity; open(sys.argv[3], 'wb').write(fidelity.blanked(open(sys.argv[2], 'rb').read()))"
  ${bench} ${document} ${folder}/blank.psd RESULT_VARIABLE status)
execute_process(COMMAND ${PSDCOMP} flatten ${folder}/blank.psd -o ${folder}/blank-stored.png --stored RESULT_VARIABLE read)
execute_process(COMMAND ${PSDCOMP} grade ${document} ${folder}/blank-stored.png OUTPUT_VARIABLE grade)
if(NOT status EQUAL 0 OR NOT read EQUAL 0 OR NOT grade MATCHES "grade against the stored composite: off \\(max 255")
  message(FATAL_ERROR "the blanked copy of ${document} does not read with a blank composite (${status}, ${read}): ${grade}")
endif()
