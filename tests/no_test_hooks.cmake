# cmake -DNM=nm -DFILES=a,b [-DINSTALL_FROM=build -DINSTALL_TO=dir] -P no_test_hooks.cmake
#
# Fails when a shipped file defines one of the calls that arm the test hooks,
# or when its symbols cannot be listed. FILES are the libraries and programs
# of the build tree; with INSTALL_FROM, the build is also installed into the
# fresh prefix INSTALL_TO and every library and program installed there is
# checked, so that whatever `cmake --install` and the packages made from it
# ship is covered without being listed here. (The always-false stand-ins that
# the platform layer asks in the library for programs may be emitted in an
# unoptimised build: not checked.)
string(REPLACE "," ";" files "${FILES}")

if(INSTALL_FROM)
  file(REMOVE_RECURSE "${INSTALL_TO}")
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${INSTALL_FROM}" --prefix "${INSTALL_TO}"
    OUTPUT_VARIABLE install_output ERROR_VARIABLE install_output RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot install ${INSTALL_FROM} into ${INSTALL_TO}:\n${install_output}")
  endif()
  file(GLOB_RECURSE installed LIST_DIRECTORIES false "${INSTALL_TO}/*")
  set(binaries 0)
  foreach(file ${installed})
    if(IS_SYMLINK "${file}")
      continue() # the library's links: their target is checked
    endif()
    file(READ "${file}" magic LIMIT 8 HEX)
    # ELF (programs, shared libraries) or an ar archive (static libraries).
    if(magic MATCHES "^7f454c46" OR magic STREQUAL "213c617263683e0a")
      list(APPEND files "${file}")
      math(EXPR binaries "${binaries} + 1")
    endif()
  endforeach()
  if(binaries EQUAL 0)
    message(FATAL_ERROR "the install into ${INSTALL_TO} holds no library and no program")
  endif()
endif()

foreach(file ${files})
  execute_process(COMMAND ${NM} -C --defined-only ${file}
    OUTPUT_VARIABLE symbols ERROR_QUIET RESULT_VARIABLE status)
  # A library defines open_area, a program main (one bound to the shared
  # library defines no open_area of its own).
  if(NOT status EQUAL 0 OR NOT symbols MATCHES " [Tt] (open_area|main)\n")
    message(FATAL_ERROR "cannot list the symbols of ${file}")
  endif()
  foreach(hook inject_fault clear_faults pin_clock)
    if(symbols MATCHES " [TtDdBb] tessaly::platform::${hook}\\(")
      message(FATAL_ERROR "${file} defines the test hook ${hook}")
    endif()
  endforeach()
  message(STATUS "no test hooks: ${file}")
endforeach()
