# SPDX-License-Identifier: MIT
# Run by CPack on the staged files of the Debian packages, before it packs
# them: what Debian asks of a package beyond `cmake --install`. Each
# component's folder (tonaq, lib, dev) becomes one package; programs and
# libraries lose the compiler's notes, manual pages are compressed, and
# every package gets a copyright file, a changelog and a lintian override.
# gzip -n leaves names and times out, so the same files give the same bytes.

# run(COMMAND...): runs it, or stops the packaging.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "debian-files: ${ARGN} failed")
  endif()
endfunction()

# The date of the entries is SOURCE_DATE_EPOCH's when it is set, which
# string(TIMESTAMP) honours.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
file(READ "${CPACK_TONAQ_SOURCE_DIR}/packaging/copyright" copyright)
string(REPLACE "@MAINTAINER@" "${CPACK_DEBIAN_PACKAGE_MAINTAINER}" copyright
       "${copyright}")

foreach(entry ${CPACK_TONAQ_PACKAGES})
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  if(NOT IS_DIRECTORY "${root}")
    message(FATAL_ERROR "debian-files: no staged files in ${root}")
  endif()

  # CPack has stripped programs and libraries; like Debian's dh_strip, also
  # drop the compiler's notes, which nothing reads.
  file(GLOB_RECURSE binaries "${root}/bin/*" "${root}/lib/*.so.*")
  foreach(binary ${binaries})
    if(NOT IS_SYMLINK "${binary}")
      run(strip --remove-section=.comment --remove-section=.note "${binary}")
    endif()
  endforeach()

  file(GLOB pages "${root}/share/man/man*/*.[0-9]")
  foreach(page ${pages})
    run(gzip -9n "${page}")
  endforeach()

  set(doc "${root}/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  file(WRITE "${doc}/copyright" "${copyright}")
  # One source package, tonaq, names every binary package's changelog.
  file(WRITE "${doc}/changelog.Debian"
"${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium

  * Package of ${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION}, built with CPack.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}
")
  run(gzip -9n "${doc}/changelog.Debian")

  # The packages are built from the project's own tree, not uploaded to
  # Debian, so there is no ITP bug for the first changelog entry to close.
  set(overrides
"# Not a package of the Debian archive: there is no ITP bug to close.
${package}: initial-upload-closes-no-bugs
")
  if(package MATCHES "^libtonaq[0-9]")
    # CPack 3.25 adds these for any shared library, whatever it is told;
    # the package's ldconfig trigger does the work they would do.
    string(APPEND overrides
"# CPack writes maintainer scripts that run ldconfig; the trigger suffices.
${package}: maintscript-calls-ldconfig [postinst]
${package}: maintscript-calls-ldconfig [postrm]
")
  endif()
  file(WRITE "${root}/share/lintian/overrides/${package}" "${overrides}")
endforeach()

# Folders and programs 0755, every other file 0644 (libraries included),
# whatever the umask of the build made them (0700 and 0600 under umask
# 077); links stay links.
foreach(kind "-type d" "-type f -path */bin/*")
  separate_arguments(test UNIX_COMMAND "${kind}")
  run(find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" ${test} -exec chmod 0755 {} +)
endforeach()
run(find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -type f ! -path */bin/*
    -exec chmod 0644 {} +)
