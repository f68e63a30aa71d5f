# Writes CHANGELOG.md in Debian's changelog format, so that the packages'
# changelog is derived from the one file kept by hand.
#
#   cmake -DCHANGELOG=<CHANGELOG.md> -DOUTPUT=<file> -DSOURCE=<source package>
#         -DVERSION=<project version> -DMAINTAINER="Name <address>"
#         -P ftDebianChangelog.cmake
#
# Fails when the newest entry is not VERSION (a release without its entry) or
# when a line is neither a release heading, an item, an item's continuation
# nor blank, so that nothing written in CHANGELOG.md goes missing silently.
foreach(var CHANGELOG OUTPUT SOURCE VERSION MAINTAINER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ftDebianChangelog: -D${var}=... is missing")
  endif()
endforeach()

# "Wed, 16 Dec 2026 00:00:00 +0000" for 2026-12-16 (Sakamoto's weekday).
function(ft_rfc2822_date iso out)
  if(NOT iso MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "ftDebianChangelog: not a YYYY-MM-DD date: ${iso}")
  endif()
  math(EXPR y "${CMAKE_MATCH_1}")
  math(EXPR m "1${CMAKE_MATCH_2} - 100")
  math(EXPR d "1${CMAKE_MATCH_3} - 100")
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  math(EXPR i "${m} - 1")
  list(GET offsets ${i} offset)
  list(GET months ${i} month)
  set(yy ${y})
  if(m LESS 3)
    math(EXPR yy "${y} - 1")
  endif()
  math(EXPR wd "(${yy} + ${yy} / 4 - ${yy} / 100 + ${yy} / 400 + ${offset} + ${d}) % 7")
  list(GET days ${wd} day)
  set(${out} "${day}, ${CMAKE_MATCH_3} ${month} ${y} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

file(STRINGS "${CHANGELOG}" lines ENCODING UTF-8)
set(result "")
set(entry_open FALSE)
set(first_version "")
set(trailer "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) (—|-) ([0-9-]+)$")
    set(version "${CMAKE_MATCH_1}")
    ft_rfc2822_date("${CMAKE_MATCH_3}" date)
    if(entry_open)
      string(APPEND result "\n${trailer}\n\n")
    endif()
    if(first_version STREQUAL "")
      set(first_version "${version}")
    endif()
    string(APPEND result "${SOURCE} (${version}) unstable; urgency=medium\n\n")
    set(trailer " -- ${MAINTAINER}  ${date}")
    set(entry_open TRUE)
  elseif(NOT entry_open OR line STREQUAL "")
    # The title and the introduction above the first release.
  elseif(line MATCHES "^- (.*)$")
    string(APPEND result "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  ([^ ].*)$")
    string(APPEND result "    ${CMAKE_MATCH_1}\n")
  else()
    message(FATAL_ERROR "ftDebianChangelog: ${CHANGELOG}: not an item or its continuation: ${line}")
  endif()
endforeach()
if(NOT first_version STREQUAL VERSION)
  message(FATAL_ERROR
    "ftDebianChangelog: the newest entry of ${CHANGELOG} is '${first_version}', the project is ${VERSION}")
endif()
string(APPEND result "\n${trailer}\n")
file(WRITE "${OUTPUT}" "${result}")
