# cmake -DPROGRAM=... -DMAN_PAGE=... -P CheckManPage.cmake
# Fails when the man page misses an option, a port kind or a simulated-card
# option that the program's --help names, so the two cannot drift apart.
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help ended with ${rc}")
endif()
file(READ ${MAN_PAGE} man)
# Roff to plain words: \- is a hyphen, \fB and friends switch fonts.
string(REPLACE "\\-" "-" man "${man}")
string(REGEX REPLACE "\\\\f[BIRP]" "" man "${man}")

string(REGEX MATCHALL "--[a-z][a-z-]*" options "${help}")
string(REGEX MATCHALL "[a-z]+\\[[:,]" kinds "${help}")
string(REGEX REPLACE "\\[[:,]" "" kinds "${kinds}")
string(FIND "${help}" "Simulated card options" at)
if(at LESS 0)
  message(FATAL_ERROR "--help lists no simulated card options")
endif()
string(SUBSTRING "${help}" ${at} -1 sim)
# One option a line, indented by two spaces: "  name=FORM  what it does".
string(REGEX MATCHALL "\n  [a-z][a-z-]*" sim_options "${sim}")
string(REGEX REPLACE "\n  " "" sim_options "${sim_options}")
if(NOT options OR NOT kinds OR NOT sim_options)
  message(FATAL_ERROR "could not read the options from --help:\n${help}")
endif()
list(REMOVE_DUPLICATES options)

set(missing "")
foreach(word IN LISTS options kinds sim_options)
  # As a whole word: "io" inside "ratio" does not count.
  if(NOT man MATCHES "(^|[^a-z-])${word}([^a-z-]|$)")
    list(APPEND missing ${word})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "the man page does not describe: ${missing}")
endif()
message(STATUS "man page describes ${options}; ports ${kinds}; sim options ${sim_options}")
