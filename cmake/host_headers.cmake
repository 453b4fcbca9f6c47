# tessaly_host_headers(TARGET FOLDER): an imported interface target whose
# include directory holds only /usr/include/FOLDER, for header-only packages
# of the build machine used by a cross-build (the Windows toolkit).
function(tessaly_host_headers target folder)
  set(root ${CMAKE_BINARY_DIR}/host-headers/${folder})
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "${target}: /usr/include/${folder} not found (install the package's headers)")
  endif()
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK /usr/include/${folder} ${root}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${root}
                                              INTERFACE_INCLUDE_DIRECTORIES ${root})
endfunction()
