# What `cmake --install` puts under the prefix, and the Debian package `cpack -G DEB` makes of
# the same files: bin/ppmtool, the manual page and the bash completion script, with the
# package's own copyright file (and, for a static ppmtool, a lintian override) beside them.

install(TARGETS ppmtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page is installed gzipped, as Debian keeps manual pages; -n leaves the name and
# time stamp out of the file, so the same page always gives the same bytes.
find_program(GZIP gzip)
if(GZIP)
  set(PPMTOOL_MANPAGE ${PROJECT_BINARY_DIR}/ppmtool.1.gz)
  add_custom_command(OUTPUT ${PPMTOOL_MANPAGE}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/ppmtool.1 ${PROJECT_BINARY_DIR}/ppmtool.1
    COMMAND ${GZIP} -9nf ${PROJECT_BINARY_DIR}/ppmtool.1
    DEPENDS ${PROJECT_SOURCE_DIR}/ppmtool.1
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(ppmtool_manpage ALL DEPENDS ${PPMTOOL_MANPAGE})
else()
  set(PPMTOOL_MANPAGE ${PROJECT_SOURCE_DIR}/ppmtool.1)
  message(STATUS "gzip not found: the manual page is installed uncompressed")
endif()
install(FILES ${PPMTOOL_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads completions/NAME the first time a command NAME is completed.
install(FILES ${PROJECT_SOURCE_DIR}/completion/ppmtool
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

set(CPACK_PACKAGE_NAME ppmtool)
set(CPACK_PACKAGE_VENDOR "ppmtool developers")
set(CPACK_PACKAGE_CONTACT "ppmtool developers <ppmtool-dev@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "apply one operation to a binary PPM image")
# The long description of the package, in lines of at most 72 characters as Debian wants them.
set(CPACK_PACKAGE_DESCRIPTION [=[
ppmtool reads one binary PPM image (P6, maximum value 255), applies one
operation to it and writes the result as a binary PPM: grayscale,
binarize at a threshold, crop to a rectangle, transpose, a gradient edge
map, or seam, which keeps every k-th column. Input and output may be
standard input and output, so runs chain in pipes. A failed run neither
creates nor changes its output file, short of an I/O error or a crash
in the middle of an in-place update.
]=])
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The files written here for the package are readable by all whatever the umask, as Debian
# wants a package's files.
set(PPMTOOL_DEB_FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# A static ppmtool needs no shared library; a dynamic one depends on the packages of those it
# loads, which dpkg-shlibdeps (package dpkg-dev) finds.
if(NOT PPMTOOL_LINKS_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # Static on purpose (start-up time): the package tells lintian so in an override file. The
  # directory is a path in the package, not under the install prefix.
  set(PPMTOOL_LINTIAN_OVERRIDES ${PROJECT_BINARY_DIR}/lintian-overrides)
  file(WRITE ${PPMTOOL_LINTIAN_OVERRIDES}/ppmtool "ppmtool: statically-linked-binary [usr/bin/ppmtool]\n")
  file(CHMOD ${PPMTOOL_LINTIAN_OVERRIDES}/ppmtool PERMISSIONS ${PPMTOOL_DEB_FILE_PERMISSIONS})
  list(APPEND CPACK_INSTALLED_DIRECTORIES ${PPMTOOL_LINTIAN_OVERRIDES} usr/share/lintian/overrides)
endif()

# The package's copyright file, in Debian's machine-readable format, made from LICENSE so that
# the license text exists once: the holders from its copyright line, and the text after that
# line with each line indented by one space and each blank line written as " .". Only the
# package gets it (a path in the package, like the override above); a plain install does not.
set(PPMTOOL_DEB_DOC ${PROJECT_BINARY_DIR}/deb-doc)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE PPMTOOL_LICENSE)
string(FIND "${PPMTOOL_LICENSE}" "Permission is hereby granted" PPMTOOL_LICENSE_START)
if(NOT PPMTOOL_LICENSE MATCHES "\nCopyright \\(c\\) ([^\n]+)\n" OR PPMTOOL_LICENSE_START LESS 0)
  message(FATAL_ERROR "LICENSE does not hold a copyright line and the MIT license text")
endif()
set(PPMTOOL_COPYRIGHT "${CMAKE_MATCH_1}")
string(SUBSTRING "${PPMTOOL_LICENSE}" ${PPMTOOL_LICENSE_START} -1 PPMTOOL_LICENSE)
string(STRIP "${PPMTOOL_LICENSE}" PPMTOOL_LICENSE)
string(REGEX REPLACE "[ \t]*\n[ \t]*\n[ \t\n]*" "\n.\n" PPMTOOL_LICENSE "${PPMTOOL_LICENSE}")
string(REPLACE "\n" "\n " PPMTOOL_LICENSE " ${PPMTOOL_LICENSE}")
file(WRITE ${PPMTOOL_DEB_DOC}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ppmtool

Files: *
Copyright: ${PPMTOOL_COPYRIGHT}
License: Expat

License: Expat
${PPMTOOL_LICENSE}
")
file(CHMOD ${PPMTOOL_DEB_DOC}/copyright PERMISSIONS ${PPMTOOL_DEB_FILE_PERMISSIONS})
list(APPEND CPACK_INSTALLED_DIRECTORIES ${PPMTOOL_DEB_DOC} usr/share/doc/ppmtool)

include(CPack)
