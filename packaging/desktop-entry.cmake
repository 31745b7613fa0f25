# Run at install time (from packaging/CMakeLists.txt): writes the desktop entry with the absolute
# path of this install's launcher in Exec, so that the entry starts this copy whether or not its
# folder is on PATH, and not another copy that PATH finds first.
#   ORVIK_ENTRY_TEMPLATE  the entry with @ORVIK_DESKTOP_EXEC@
#   ORVIK_ENTRY_DIR       its folder under the prefix (share/applications)
#   ORVIK_ENTRY_LAUNCHER  the launcher under the prefix (bin/orvik)

set(_prefix "${CMAKE_INSTALL_PREFIX}")
cmake_path(ABSOLUTE_PATH _prefix NORMALIZE)
set(_exec "${_prefix}/${ORVIK_ENTRY_LAUNCHER}")
cmake_path(NORMAL_PATH _exec)

# The quoting the desktop file format gives the Exec key: an argument with a
# reserved character is put in double quotes, inside which '"', '`', '$' and '\' take a backslash;
# '%' is doubled; and the key's value being a string, every backslash is then written twice.
set(_codes)
foreach(_c RANGE 1 31)
  list(APPEND _codes ${_c})
endforeach()
string(ASCII ${_codes} 127 _controls)
if(_exec MATCHES "[${_controls}]")
  message(FATAL_ERROR "the install prefix ${_prefix} holds a control character: the desktop entry cannot name it")
endif()
string(REPLACE "%" "%%" _arg "${_exec}")
if(_arg MATCHES "[] \"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" _arg "${_arg}")
  set(_arg "\"${_arg}\"")
endif()
string(REPLACE "\\" "\\\\" ORVIK_DESKTOP_EXEC "${_arg}")

file(READ "${ORVIK_ENTRY_TEMPLATE}" _template)
get_filename_component(_name "${ORVIK_ENTRY_TEMPLATE}" NAME_WLE)
set(_entry "$ENV{DESTDIR}${_prefix}/${ORVIK_ENTRY_DIR}/${_name}")
message(STATUS "Installing: ${_entry} (Exec=${ORVIK_DESKTOP_EXEC})")
file(CONFIGURE OUTPUT "${_entry}" CONTENT "${_template}" @ONLY)
file(CHMOD "${_entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_entry}")
