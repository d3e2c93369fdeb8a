# Fails unless every literal text of the manual page (the usage text, each
# message, the command line in the synopsis) stands whole on one line when
# the page is set at any of several widths: never hyphenated, never broken.
#   cmake -DGROFF=... -DPAGE=doc/padweave.1 -P man_page_literals.cmake
cmake_minimum_required(VERSION 3.25)
set(literals
  "padweave dataFileName codeFileName resultFileName"
  "Usage: padweave dataFileName codeFileName resultFileName"
  "SUCCESS of accessing the Data File!"
  "FAILURE of accessing the Data File!"
  "SUCCESS of accessing the Codebook!"
  "FAILURE of accessing the Codebook!"
  "SUCCESS of opening the Result File!"
  "FAILURE of opening the Result File!"
  "Conversion is completed!"
  "FAILURE of reading the Data File!"
  "FAILURE of reading the Codebook!"
  "FAILURE of writing the Result File!"
  "/dev/stdin"
  "/dev/null"
  "message.txt key.bin message.enc")
foreach(width IN ITEMS 30 40 60 80 120)
  execute_process(COMMAND ${GROFF} -man -Tascii -rLL=${width}n -P-cbou ${PAGE}
                  OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "groff could not set ${PAGE} at ${width} columns")
  endif()
  foreach(literal IN LISTS literals)
    string(FIND "${text}" "${literal}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "at ${width} columns, '${literal}' is not whole on one line")
    endif()
  endforeach()
endforeach()
message(STATUS "every literal text stands whole at 30 to 120 columns")
