# Installs contrib/systemd/korvel.service with the paths of this installation: the
# committed unit names the default prefix, /usr/local. Run by `cmake --install`, where
# CMAKE_INSTALL_PREFIX is the prefix of the install (also when --prefix changes it)
# and file(INSTALL) adds DESTDIR.
file(READ "${KORVEL_UNIT_SOURCE}" unit)
string(REPLACE "/usr/local/bin/korvel" "${CMAKE_INSTALL_PREFIX}/${KORVEL_BINDIR}/korvel" unit "${unit}")
string(REPLACE "/usr/local/share/doc/korvel" "${CMAKE_INSTALL_PREFIX}/${KORVEL_DOCDIR}" unit "${unit}")
string(REPLACE "/usr/local/lib/systemd/system" "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" unit "${unit}")
set(staged "${KORVEL_BINARY_DIR}/install/korvel.service")
file(WRITE "${staged}" "${unit}")
file(INSTALL "${staged}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
