# SPDX-License-Identifier: MIT
# Run by CPack on the staged files of the Debian package, before it packs
# them: what Debian asks of a package beyond `cmake --install`. Manual pages
# are compressed, and the package gets a copyright file, a changelog and a
# lintian override.
# gzip -n leaves names and times out, so the same files give the same bytes.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}/bin")
  message(FATAL_ERROR "debian-files: no staged files in ${root}")
endif()

# CPack has stripped the programs; like Debian's dh_strip, also drop the
# compiler's notes, which nothing reads.
file(GLOB programs "${root}/bin/*")
foreach(program ${programs})
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note
                          "${program}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "debian-files: strip ${program} failed")
  endif()
endforeach()

file(GLOB pages "${root}/share/man/man*/*.[0-9]")
foreach(page ${pages})
  execute_process(COMMAND gzip -9n "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "debian-files: gzip -9n ${page} failed")
  endif()
endforeach()

set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(READ "${CPACK_TONAQ_SOURCE_DIR}/packaging/copyright" copyright)
string(REPLACE "@MAINTAINER@" "${CPACK_DEBIAN_PACKAGE_MAINTAINER}" copyright
       "${copyright}")
file(WRITE "${doc}/copyright" "${copyright}")

# The date of the entry is SOURCE_DATE_EPOCH's when it is set, which
# string(TIMESTAMP) honours.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
file(WRITE "${doc}/changelog.Debian"
"${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium

  * Package of ${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION}, built with CPack.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}
")
execute_process(COMMAND gzip -9n "${doc}/changelog.Debian" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "debian-files: gzip -9n changelog.Debian failed")
endif()

# The package is built from the project's own tree, not uploaded to Debian,
# so there is no ITP bug for its first changelog entry to close.
file(WRITE "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}"
"# Not a package of the Debian archive: there is no ITP bug to close.
${CPACK_PACKAGE_NAME}: initial-upload-closes-no-bugs
")

# Folders and programs 0755, every other file 0644, whatever the umask of
# the build made them (0700 and 0600 under umask 077); links stay links.
foreach(kind "-type d" "-type f -path */bin/*")
  separate_arguments(test UNIX_COMMAND "${kind}")
  execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${test}
                          -exec chmod 0755 {} +
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "debian-files: chmod 0755 (${kind}) failed")
  endif()
endforeach()
execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -type f
                        ! -path */bin/* -exec chmod 0644 {} +
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "debian-files: chmod 0644 failed")
endif()
