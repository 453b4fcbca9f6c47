# cmake -DNM=nm -DLIBRARIES=a,b -P no_test_hooks.cmake: fails when a library
# defines one of the calls that arm the test hooks, or when its symbols cannot
# be listed. (The always-false stand-ins that the platform layer asks in the
# library for programs may be emitted in an unoptimised build: not checked.)
string(REPLACE "," ";" libraries "${LIBRARIES}")
foreach(library ${libraries})
  execute_process(COMMAND ${NM} -C --defined-only ${library}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT symbols MATCHES "open_area")
    message(FATAL_ERROR "cannot list the symbols of ${library}")
  endif()
  foreach(hook inject_fault clear_faults pin_clock)
    if(symbols MATCHES " [TtDdBb] tessaly::platform::${hook}\\(")
      message(FATAL_ERROR "${library} defines the test hook ${hook}")
    endif()
  endforeach()
endforeach()
