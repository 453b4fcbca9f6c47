# tessaly_export_map(TARGET DEF_FILE): links the shared library TARGET with a
# linker version script made from the Windows export list DEF_FILE, so that
# the ELF library exports exactly the entry points the DLL does: the public
# names and nothing else (not the instantiations of standard templates,
# which default visibility would let through).
function(tessaly_export_map target def_file)
  file(STRINGS ${def_file} lines REGEX "^[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]+@[0-9]+")
  set(names)
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]+([A-Za-z_][A-Za-z0-9_]*).*" "\\1" name "${line}")
    string(APPEND names "    ${name};\n")
  endforeach()
  set(map ${PROJECT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global:\n${names}  local:\n    *;\n};\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def_file})
endfunction()
