# cpack's package script (the External generator, see packaging/CMakeLists.txt): makes
#   orvik-desktop_VERSION_ARCH.deb          the program, stripped, as cpack installed it for /usr
#   orvik-desktop-dbgsym_VERSION_ARCH.ddeb  its debug information, by build id
# from cpack's staging tree, with dpkg-shlibdeps and dpkg-deb.
#
# Not cpack's DEB generator: it counts a symbolic link as a second copy of its target in
# Installed-Size, adds ldconfig calls to the maintainer scripts for a module in a private folder
# below /usr/lib, and gives the debug package md5sums of the builder's own paths, uncompressed debug
# information and executable .debug files.

set(root "${CPACK_TEMPORARY_DIRECTORY}")
set(out "${CPACK_PACKAGE_DIRECTORY}")
set(work "${CPACK_TOPLEVEL_DIRECTORY}/debs")
set(name "${CPACK_PACKAGE_NAME}")
set(version "${CPACK_PACKAGE_VERSION}")
set(programs "${root}${CPACK_ORVIK_PROGRAM_DIR}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

# Runs a command; a failure ends the packaging with the command's own words. Its standard output is
# left in `run_output`.
function(run)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "IN" "")
  if(NOT arg_IN)
    set(arg_IN "${work}")
  endif()
  execute_process(COMMAND ${arg_UNPARSED_ARGUMENTS} WORKING_DIRECTORY "${arg_IN}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  if(NOT rc EQUAL 0)
    list(JOIN arg_UNPARSED_ARGUMENTS " " shown)
    message(FATAL_ERROR "make-debs: `${shown}` failed (${rc}):\n${o}${e}")
  endif()
  set(run_output "${o}" PARENT_SCOPE)
endfunction()

run(dpkg --print-architecture)
string(STRIP "${run_output}" arch)

# Modes as Debian ships them: folders and programs 0755, everything else 0644. What the builder's
# umask made of them does not reach the package.
function(normalize_modes tree)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
  list(APPEND entries "${tree}")
  foreach(p IN LISTS entries)
    if(IS_SYMLINK "${p}")
      continue()
    endif()
    if(IS_DIRECTORY "${p}")
      file(CHMOD "${p}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      continue()
    endif()
    execute_process(COMMAND test -x "${p}" RESULT_VARIABLE not_executable)
    if(not_executable EQUAL 0)
      file(CHMOD "${p}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD "${p}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
endfunction()

# Installed-Size as dpkg-gencontrol counts it: KiB of each file rounded up, one for every link and
# folder (a link is not a copy of its target).
function(installed_size tree var)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
  set(kib 0)
  foreach(p IN LISTS entries)
    if(p MATCHES "/DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK "${p}" OR IS_DIRECTORY "${p}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${p}" bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  set(${var} ${kib} PARENT_SCOPE)
endfunction()

# DEBIAN/md5sums: every regular file by its path in the package, so that dpkg --verify checks them.
function(write_md5sums tree)
  file(GLOB_RECURSE files RELATIVE "${tree}" "${tree}/*")
  list(SORT files)
  set(text "")
  foreach(f IN LISTS files)
    if(f MATCHES "^DEBIAN/" OR IS_SYMLINK "${tree}/${f}")
      continue()
    endif()
    file(MD5 "${tree}/${f}" sum)
    string(APPEND text "${sum}  ${f}\n")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${text}")
endfunction()

# A description for the control file: the summary, then the text with each line indented and blank
# lines as " .".
function(control_description summary text var)
  string(STRIP "${text}" text)
  string(REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  set(${var} "${summary}\n ${text}" PARENT_SCOPE)
endfunction()

# `compression`: dpkg-deb's -Z and -z options.
function(build_package tree file compression)
  normalize_modes("${tree}")
  write_md5sums("${tree}")
  file(CHMOD "${tree}/DEBIAN/control" "${tree}/DEBIAN/md5sums" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  run(dpkg-deb --root-owner-group ${compression} --build "${tree}" "${out}/${file}")
  list(APPEND built "${out}/${file}")
  set(built "${built}" PARENT_SCOPE)
endfunction()

# ---- the program files: the system-package mark, the debug information split off ----

# The mark that tells the updater this copy belongs to the package manager.
file(WRITE "${programs}/${CPACK_ORVIK_PACKAGE_MARK}" "${name}\n")

set(dbgsym "${work}/dbgsym")
set(build_ids "")
set(elves "")
file(GLOB candidates "${programs}/*")
list(SORT candidates)
foreach(f IN LISTS candidates)
  if(IS_SYMLINK "${f}" OR IS_DIRECTORY "${f}")
    continue()
  endif()
  file(READ "${f}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  list(APPEND elves "${f}")
  run(${CPACK_ORVIK_READELF} -n "${f}")
  if(NOT run_output MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "make-debs: ${f} has no build id")
  endif()
  set(id_head "${CMAKE_MATCH_1}")
  set(id_rest "${CMAKE_MATCH_2}")
  list(APPEND build_ids "${id_head}${id_rest}")
  set(debug "${dbgsym}/usr/lib/debug/.build-id/${id_head}/${id_rest}.debug")
  file(MAKE_DIRECTORY "${dbgsym}/usr/lib/debug/.build-id/${id_head}")
  # As dh_strip does: the debug sections compressed, the program stripped (a module of its
  # unneeded symbols too), then linked to its debug file by name and checksum.
  run(${CPACK_ORVIK_OBJCOPY} --only-keep-debug --compress-debug-sections "${f}" "${debug}")
  file(CHMOD "${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(f MATCHES "\\.so$")
    run(${CPACK_ORVIK_STRIP} --remove-section=.comment --remove-section=.note --strip-unneeded "${f}")
  else()
    run(${CPACK_ORVIK_STRIP} --remove-section=.comment --remove-section=.note "${f}")
  endif()
  run(${CPACK_ORVIK_OBJCOPY} "--add-gnu-debuglink=${debug}" "${f}")
endforeach()
if(NOT elves)
  message(FATAL_ERROR "make-debs: no program files in ${programs}")
endif()

# ---- orvik-desktop ----

# dpkg-shlibdeps reads the libraries that the program files link; it wants a debian/control beside
# it, which may be empty.
file(MAKE_DIRECTORY "${work}/shlibdeps/debian")
file(WRITE "${work}/shlibdeps/debian/control" "")
run(dpkg-shlibdeps --ignore-missing-info -O ${elves} IN "${work}/shlibdeps")
if(NOT run_output MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "make-debs: dpkg-shlibdeps named no dependencies:\n${run_output}")
endif()
set(depends "${CMAKE_MATCH_1}")
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  string(APPEND depends ", ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()

file(MAKE_DIRECTORY "${root}/DEBIAN")
installed_size("${root}" size)
control_description("${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" "${CPACK_PACKAGE_DESCRIPTION}" description)
file(WRITE "${root}/DEBIAN/control" "Package: ${name}
Version: ${version}
Architecture: ${arch}
Maintainer: ${CPACK_PACKAGE_CONTACT}
Installed-Size: ${size}
Depends: ${depends}
Section: ${CPACK_DEBIAN_PACKAGE_SECTION}
Priority: optional
Description: ${description}
")
set(built "")
build_package("${root}" "${name}_${version}_${arch}.deb" "-Zxz")

# ---- orvik-desktop-dbgsym ----

# Its documentation is the program's, as in Debian's own debug packages.
file(MAKE_DIRECTORY "${dbgsym}/usr/share/doc" "${dbgsym}/DEBIAN")
file(CREATE_LINK "${name}" "${dbgsym}/usr/share/doc/${name}-dbgsym" SYMBOLIC)
installed_size("${dbgsym}" size)
list(JOIN build_ids " " ids)
file(WRITE "${dbgsym}/DEBIAN/control" "Package: ${name}-dbgsym
Source: ${name}
Version: ${version}
Auto-Built-Package: debug-symbols
Architecture: ${arch}
Maintainer: ${CPACK_PACKAGE_CONTACT}
Installed-Size: ${size}
Depends: ${name} (= ${version})
Section: debug
Priority: optional
Description: debug symbols for ${name}
Build-Ids: ${ids}
")
# Its debug sections are compressed already: xz would spend minutes to save nothing.
build_package("${dbgsym}" "${name}-dbgsym_${version}_${arch}.ddeb" "-Zgzip;-z1")

set(CPACK_EXTERNAL_BUILT_PACKAGES ${built})
