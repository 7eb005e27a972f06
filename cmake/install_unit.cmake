# Installs the systemd units of contrib/systemd and the options file with the paths of
# this installation: the committed files name the default prefix, /usr/local. Run by
# `cmake --install`, where CMAKE_INSTALL_PREFIX is the prefix of the install (also when
# --prefix changes it) and file(INSTALL) adds DESTDIR. The options file goes to
# <prefix>/etc/default, or /etc/default for the prefix /usr.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconf "/etc")
else()
  set(sysconf "${CMAKE_INSTALL_PREFIX}/etc")
endif()
if(KORVEL_UNIT_DIR)
  set(units "${KORVEL_UNIT_DIR}")  # Debian 12's /lib/systemd/system
else()
  set(units "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
function(install_rewritten source destination)
  file(READ "${KORVEL_SOURCE_DIR}/contrib/systemd/${source}" text)
  string(REPLACE "/usr/local/bin/korvel" "${CMAKE_INSTALL_PREFIX}/${KORVEL_BINDIR}/korvel" text "${text}")
  string(REPLACE "/usr/local/sbin/korvel-update-databases"
                 "${CMAKE_INSTALL_PREFIX}/${KORVEL_SBINDIR}/korvel-update-databases" text "${text}")
  string(REPLACE "/usr/local/share/doc/korvel" "${CMAKE_INSTALL_PREFIX}/${KORVEL_DOCDIR}" text "${text}")
  string(REPLACE "/usr/local/lib/systemd/system" "${units}" text "${text}")
  string(REPLACE "/usr/local/etc/default/korvel" "${sysconf}/default/korvel" text "${text}")
  get_filename_component(name "${destination}" NAME)
  set(staged "${KORVEL_BINARY_DIR}/install/${name}")
  file(WRITE "${staged}" "${text}")
  get_filename_component(folder "${destination}" DIRECTORY)
  file(INSTALL "${staged}" DESTINATION "${folder}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
install_rewritten(korvel.service "${units}/korvel.service")
install_rewritten(korvel.service.d/options.conf "${units}/korvel.service.d/options.conf")
install_rewritten(korvel-update-databases.service "${units}/korvel-update-databases.service")
install_rewritten(korvel-update-databases.timer "${units}/korvel-update-databases.timer")
install_rewritten(korvel.default "${sysconf}/default/korvel")
