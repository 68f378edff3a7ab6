# Compiles SOURCE with the compiler COMPILER against the include directories
# INCLUDES (a ;-list) only, and checks the outcome: with EXPECT ok it must
# compile; with EXPECT fail it must fail with a diagnostic matching REGEX.
set(args -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror)
foreach(dir IN LISTS INCLUDES)
  list(APPEND args -I${dir})
endforeach()
execute_process(COMMAND ${COMPILER} ${args} ${SOURCE}
  RESULT_VARIABLE status ERROR_VARIABLE diagnostics OUTPUT_VARIABLE output)
if(EXPECT STREQUAL "ok")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${SOURCE} does not compile:\n${diagnostics}")
  endif()
elseif(status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiles, but must not")
elseif(NOT diagnostics MATCHES "${REGEX}")
  message(FATAL_ERROR
    "${SOURCE} fails for another reason than /${REGEX}/:\n${diagnostics}")
endif()
