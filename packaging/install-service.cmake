# Part of `cmake --install`: the helper's service, its allow-list and its folders,
# with paths under the prefix given to the install.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(sysconf "/etc")
  set(localstate "/var")
else()
  set(sysconf "${prefix}/etc")
  set(localstate "${prefix}/var")
endif()
set(VELKO_BIN "${prefix}/${VELKO_BINDIR}/velko")
set(VELKO_HELPER "${prefix}/${VELKO_LIBEXECDIR}/velko/com.velko.helper")
set(VELKO_ALLOWED "${sysconf}/velko/helper-allowed")
set(VELKO_STATE_DIR "${localstate}/lib/velko")
set(VELKO_DOC_DIR "${prefix}/${VELKO_DOCDIR}")
set(dest "$ENV{DESTDIR}")

configure_file("${VELKO_SOURCE}/packaging/velko-helper.service.in"
               "${dest}${prefix}/lib/systemd/system/velko-helper.service" @ONLY)
message(STATUS "Installing: ${dest}${prefix}/lib/systemd/system/velko-helper.service")
# An allow-list someone edited is theirs: it is written only where there is none.
if(NOT EXISTS "${dest}${VELKO_ALLOWED}")
  configure_file("${VELKO_SOURCE}/packaging/helper-allowed.in" "${dest}${VELKO_ALLOWED}" @ONLY)
  message(STATUS "Installing: ${dest}${VELKO_ALLOWED}")
endif()
# The state folder holds the charge settings and what the helper must put back.
file(MAKE_DIRECTORY "${dest}${VELKO_STATE_DIR}")
file(CHMOD "${dest}${VELKO_STATE_DIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
message(STATUS "Installing: ${dest}${VELKO_STATE_DIR}")
# velko-helper by its own name, for `velko-helper --restore` by hand.
file(MAKE_DIRECTORY "${dest}${prefix}/${VELKO_SBINDIR}")
file(CREATE_LINK "${VELKO_HELPER}" "${dest}${prefix}/${VELKO_SBINDIR}/velko-helper" SYMBOLIC)
message(STATUS "Installing: ${dest}${prefix}/${VELKO_SBINDIR}/velko-helper")
