# What `cmake --install` puts where (GNU directory layout): the programs
# (vesprill bound to the installed shared library); libtessaly.so.1 and libtessaly.a;
# the public headers; the CMake package and the pkg-config file; the man
# pages; the documentation with the examples. The build tree's own programs
# and tests are not installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TESSALY_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tessaly)

# The purge program once more, bound to the shared library. It lives in a
# directory of its own so that the build tree's vesprill (library linked in)
# stays what the tests run; installing drops its build-tree RUNPATH.
add_executable(vesprill_installed ${PROJECT_SOURCE_DIR}/prog/vesprill/main.cc)
target_link_libraries(vesprill_installed PRIVATE vesprill_core tessaly_shared)
set_target_properties(vesprill_installed PROPERTIES
  OUTPUT_NAME vesprill
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/for-install)
install(TARGETS vesprill_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The toolkit once more, bound to the shared library as vesprill is (the
# build tree's tessaly, library linked in, stays what the tests run).
if(TARGET tessaly)
  add_executable(tessaly_installed ${PROJECT_SOURCE_DIR}/prog/tessaly/main.cc)
  target_link_libraries(tessaly_installed PRIVATE tessaly_toolkit tessaly_shared)
  set_target_properties(tessaly_installed PROPERTIES
    OUTPUT_NAME tessaly
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/for-install)
  install(TARGETS tessaly_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The library is C++: a program linking the static library with the C
# compiler's driver needs the C++ run-time named (the shared library
# records it itself).
set(TESSALY_CXX_RUNTIME stdc++ CACHE STRING "C++ run-time library that static links of tessaly need")
target_link_libraries(tessaly_static INTERFACE $<INSTALL_INTERFACE:${TESSALY_CXX_RUNTIME}>)
set_target_properties(tessaly_shared PROPERTIES EXPORT_NAME tessaly)
set_target_properties(tessaly_static PROPERTIES EXPORT_NAME tessaly_static)
install(TARGETS tessaly_shared tessaly_static EXPORT tessalyTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tessaly
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

# CMake package: find_package(tessaly) gives tessaly::tessaly and
# tessaly::tessaly_static; any 1.x satisfies a request for 1.y with y <= x.
install(EXPORT tessalyTargets NAMESPACE tessaly:: DESTINATION ${TESSALY_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tessalyConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tessalyConfig.cmake INSTALL_DESTINATION ${TESSALY_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tessalyConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tessalyConfig.cmake ${PROJECT_BINARY_DIR}/tessalyConfigVersion.cmake
  DESTINATION ${TESSALY_CMAKE_DIR})

# pkg-config file, written when installing so that it names the prefix the
# files go to, also when `cmake --install --prefix` chooses another one.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(TESSALY_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(TESSALY_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(TESSALY_PC_FILE ${PROJECT_BINARY_DIR}/tessaly.pc)
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(TESSALY_CXX_RUNTIME \"${TESSALY_CXX_RUNTIME}\")
  set(TESSALY_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(TESSALY_PC_LIBDIR [==[${TESSALY_PC_LIBDIR}]==])
  set(TESSALY_PC_INCLUDEDIR [==[${TESSALY_PC_INCLUDEDIR}]==])
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/tessaly.pc.in\" \"${TESSALY_PC_FILE}\" @ONLY)
")
install(FILES ${TESSALY_PC_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/c/write_message.c ${PROJECT_SOURCE_DIR}/examples/vesprill.cfg
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Bash completion for both programs, where bash-completion loads it by the
# command's name; and the nightly job as examples, for cron and for systemd.
install(FILES ${PROJECT_SOURCE_DIR}/completion/tessaly ${PROJECT_SOURCE_DIR}/completion/vesprill
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/nightly DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
