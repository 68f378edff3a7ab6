# Checks that the source includes its own headers only downward: a file of
# src/LAYER/ includes headers of LAYER and of the layers before it in LAYERS
# (a ;-list, bottom up) and the installed API (natjoin/); a file directly in
# src/ may include any of them; a file of include/natjoin/ only the API.
# Every quoted include must name its folder. Run with -DROOT=the source tree.
set(order natjoin ${LAYERS})
list(LENGTH order top)
file(GLOB_RECURSE files RELATIVE "${ROOT}"
  "${ROOT}/src/*.h" "${ROOT}/src/*.cc" "${ROOT}/include/*.h")

set(errors "")
foreach(file IN LISTS files)
  if(file MATCHES "^include/natjoin/[^/]+$")
    set(rank 0)
  elseif(file MATCHES "^src/[^/]+$")
    set(rank ${top})
  elseif(file MATCHES "^src/([^/]+)/[^/]+$")
    list(FIND LAYERS "${CMAKE_MATCH_1}" rank)
    if(rank EQUAL -1)
      string(APPEND errors "${file}: src/${CMAKE_MATCH_1}/ is not a layer\n")
      continue()
    endif()
    math(EXPR rank "${rank} + 1")
  else()
    string(APPEND errors "${file}: outside every layer\n")
    continue()
  endif()
  file(STRINGS "${ROOT}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
    set(included -1)
    if(header MATCHES "^([^/]+)/[^/]+$")
      list(FIND order "${CMAKE_MATCH_1}" included)
    endif()
    if(included EQUAL -1)
      string(APPEND errors "${file}: \"${header}\" is in no layer\n")
    elseif(included GREATER rank)
      string(APPEND errors "${file}: \"${header}\" is in a layer above\n")
    endif()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "includes that go up or out of the layers "
    "(bottom up: ${order}):\n${errors}")
endif()
list(LENGTH files count)
message(STATUS "${count} files include downward only")
