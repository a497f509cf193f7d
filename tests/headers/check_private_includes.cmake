# Lists every header each public header pulls in (the compiler's -M output)
# and fails when one belongs to a dependency the library keeps private.
#   cmake -DCXX=c++ -DINCLUDE_DIRS="a|b" -DHEADERS="x.hpp|y.hpp" -P check_private_includes.cmake
string(REPLACE "|" ";" include_dirs "${INCLUDE_DIRS}")
string(REPLACE "|" ";" headers "${HEADERS}")
set(flags -std=c++20 -x c++ -M)
foreach(dir ${include_dirs})
  if(dir)
    list(APPEND flags -I${dir})
  endif()
endforeach()

set(forbidden "/(libssh|libsecret|glib-2\\.0|spdlog|fmt|openssl|curl)/|/libserialport\\.h|/vterm[^/]*\\.h|/pcre2\\.h")
# One compiler run for all headers: -M writes one rule per header, naming
# every file that header pulls in.
execute_process(COMMAND ${CXX} ${flags} ${headers}
  OUTPUT_VARIABLE deps ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The compiler failed on the public headers:\n${err}")
endif()
string(REGEX REPLACE "\n([^ \n][^\n]*:)" ";\\1" rules "${deps}")
set(bad)
foreach(rule ${rules})
  string(REGEX MATCH "^[^:]*: *([^ \\\n]+)" _ "${rule}")
  set(header "${CMAKE_MATCH_1}")
  string(REGEX MATCHALL "[^ \\\n]*(${forbidden})[^ \\\n]*" hits "${rule}")
  if(hits)
    list(REMOVE_DUPLICATES hits)
    list(JOIN hits "\n    " hit_text)
    list(APPEND bad "${header} pulls in:\n    ${hit_text}")
  endif()
endforeach()

list(LENGTH headers count)
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "${count} public headers include no private dependency headers")
