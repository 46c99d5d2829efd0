# Debian package of movra-agent (cpack -G DEB in a build directory, after building movra-agent).
#
# Contents: /usr/bin/movra-agent, the two systemd units and the root side of the container unit's
# stop command (a path unit and its oneshot, with the unit's systemctl front in
# /usr/lib/movra-agent/bin), their env files in /etc/movra (conffiles, so an upgrade keeps the
# operator's settings) and the README. No polkit rule. The maintainer scripts in packaging/debian
# create the movra system user and enable the host unit and the path unit.
#
# MOVRA_PACKAGE_BINARY packages a prebuilt executable instead of the movra-agent target (for
# pipelines that build once and package elsewhere).

set(MOVRA_PACKAGE_BINARY "" CACHE FILEPATH "Prebuilt movra-agent to package instead of the target")

set(_pkg ${CMAKE_SOURCE_DIR}/packaging)

if(MOVRA_PACKAGE_BINARY)
  install(PROGRAMS ${MOVRA_PACKAGE_BINARY} DESTINATION bin RENAME movra-agent)
else()
  install(TARGETS movra-agent RUNTIME DESTINATION bin)
endif()
install(FILES ${_pkg}/systemd/movra-agent.service ${_pkg}/systemd/movra-docker-agent.service
  ${_pkg}/systemd/movra-docker-agent-control.path ${_pkg}/systemd/movra-docker-agent-control.service
  DESTINATION /lib/systemd/system
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The container unit's systemctl (first on its PATH): turns its self-disable and self-stop into
# requests for movra-docker-agent-control.path.
install(PROGRAMS ${_pkg}/bin/systemctl DESTINATION /usr/lib/movra-agent/bin)
# Root's only: systemd reads them before it starts a service, so no service user needs to.
install(FILES ${_pkg}/env/agent.env ${_pkg}/env/docker-agent.env
  DESTINATION /etc/movra
  PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${_pkg}/movra-agent.1
  DESTINATION share/man/man1
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/README.md
  DESTINATION share/doc/movra-agent
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(_conffiles ${CMAKE_BINARY_DIR}/packaging/conffiles)
file(WRITE ${_conffiles} "/etc/movra/agent.env\n/etc/movra/docker-agent.env\n")
set(_scripts ${CMAKE_BINARY_DIR}/packaging/scripts)
foreach(s postinst prerm postrm)
  file(COPY ${_pkg}/debian/${s} DESTINATION ${_scripts}
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_pkg}/debian/postinst ${_pkg}/debian/prerm ${_pkg}/debian/postrm)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME movra-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Movra")
set(CPACK_PACKAGE_CONTACT "Movra agent maintainers <agent@movra.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Movra monitoring agent for hosts and container engines")
set(CPACK_PACKAGE_DESCRIPTION
  "movra-agent reports a host (CPU, memory, load, disks, ZFS pools, network)\n\
and, optionally, its Docker or Podman engine (containers, swarm services and\n\
tasks) to a Movra server. One executable, two systemd units:\n\
movra-agent.service (host reporting, enabled on install) and\n\
movra-docker-agent.service (container reporting, off until configured).")
# The architecture the agent is built for, not the build machine's (CPack's default), so that a
# cross build is labelled and named for its target.
set(_deb_arch_of_aarch64-linux-gnu arm64)
set(_deb_arch_of_arm-linux-gnueabihf armhf)
set(_deb_arch_of_x86_64-linux-gnu amd64)
set(_deb_arch_of_i386-linux-gnu i386)
if(DEFINED _deb_arch_of_${CMAKE_LIBRARY_ARCHITECTURE})
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_deb_arch_of_${CMAKE_LIBRARY_ARCHITECTURE}})
elseif(CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  message(WARNING "no Debian architecture for target '${CMAKE_LIBRARY_ARCHITECTURE}':"
    " the package is labelled with the build machine's")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts need adduser or useradd (passwd, always present on Debian).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jq")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_conffiles} ${_scripts}/postinst ${_scripts}/prerm ${_scripts}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

include(CPack)
