# Writes OUT, the header naming this build's source revision and build date, when either has
# changed since the last build. Run at every build (cmake -P), so a new commit is never
# rendered under the revision before it. The date honours SOURCE_DATE_EPOCH.
#   -DSRC=<source tree> -DOUT=<header>
execute_process(COMMAND git -C "${SRC}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR revision STREQUAL "")
  set(revision "unknown")
else()
  # Uncommitted changes to tracked files make the revision say so.
  execute_process(COMMAND git -C "${SRC}" diff --quiet HEAD -- RESULT_VARIABLE dirty ERROR_QUIET)
  if(NOT dirty EQUAL 0)
    string(APPEND revision "-modified")
  endif()
endif()
string(TIMESTAMP build_date "%Y-%m-%d" UTC)
set(text "// Generated at build time by cmake/dax_build_info.cmake: do not edit.
#pragma once
#define DAX_SOURCE_REVISION \"${revision}\"
#define DAX_BUILD_DATE \"${build_date}\"
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
