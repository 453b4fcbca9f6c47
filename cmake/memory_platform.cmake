# tessaly_memory_platform_sources(OUT): the library's sources as lib/ lists
# them (tessaly_objects), with the in-memory platform layer in place of the
# system's, as absolute paths: for the fuzz targets and the power-loss test.
function(tessaly_memory_platform_sources out)
  get_target_property(library_sources tessaly_objects SOURCES)
  set(sources ${PROJECT_SOURCE_DIR}/platform/memory/memory_files.cc)
  foreach(source ${library_sources})
    # The system's reasons for a refused file are asked only after a failure.
    if(source MATCHES "/platform/(posix|win32)/" AND NOT source MATCHES "/platform/posix/file_reason.cc$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${source})
      set(source ${PROJECT_SOURCE_DIR}/lib/${source})
    endif()
    list(APPEND sources ${source})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
