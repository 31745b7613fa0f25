# Run by cpack after the program is installed into the package's tree: writes the mark that tells
# the updater this copy belongs to the system's package manager.
file(WRITE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_ORVIK_PACKAGE_MARK_PATH}"
  "${CPACK_ORVIK_PACKAGE_NAME}\n")
