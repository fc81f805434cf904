# `cmake --build build --target package` (`make package`): build/plumtide-link_<version>_amd64.deb.
# Installs the tray program, the headless one when it is built, their systemd units, the URL
# handler's desktop entry and the icon theme's pictures. Units in resources/systemd/ are system
# units; those in resources/systemd/user/ are user units.
if(NOT TARGET plumtide-link)
  return()
endif()

set(_package_name plumtide-link)
set(_share share/${_package_name})

install(TARGETS plumtide-link RUNTIME DESTINATION bin)
if(TARGET plumtide-linkd)
  install(TARGETS plumtide-linkd RUNTIME DESTINATION bin)
endif()

file(GLOB _system_units CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/systemd/*.service)
file(GLOB _user_units CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/systemd/user/*.service)
if(_system_units)
  install(FILES ${_system_units} DESTINATION lib/systemd/system)
  # systemd learns of new, changed and removed units; services stop with their removal and
  # restart into an upgrade. None is enabled: the Link must be paired first.
  set(PLUMTIDE_SYSTEM_UNITS "")
  foreach(unit IN LISTS _system_units)
    get_filename_component(_name ${unit} NAME)
    string(APPEND PLUMTIDE_SYSTEM_UNITS " ${_name}")
  endforeach()
  string(STRIP "${PLUMTIDE_SYSTEM_UNITS}" PLUMTIDE_SYSTEM_UNITS)
  foreach(script postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/resources/debian/${script}.in
                   ${CMAKE_BINARY_DIR}/package/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package/${script})
  endforeach()
endif()
if(_user_units)
  install(FILES ${_user_units} DESTINATION lib/systemd/user)
endif()

install(FILES ${PLUMTIDE_PACKAGE_DESKTOP_ENTRY} DESTINATION share/applications)
foreach(size IN LISTS PLUMTIDE_APP_ICON_SIZES)
  install(FILES ${PLUMTIDE_APP_ICON_DIR}/${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME ${_package_name}.png)
endforeach()
# Tells the installed Link that the package manager, not the Link, updates it and owns its entry.
install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/packaged DESTINATION ${_share})
install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/copyright DESTINATION share/doc/${_package_name})

# A native package carries a Debian changelog; its date is the configure run's (or
# SOURCE_DATE_EPOCH's, for a reproducible build).
set(CPACK_PACKAGE_CONTACT "Plumtide <suporte@plumtide.app>")
string(TIMESTAMP PLUMTIDE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_changelog ${CMAKE_BINARY_DIR}/package/changelog)
configure_file(${PROJECT_SOURCE_DIR}/resources/debian/changelog.in ${_changelog} @ONLY)
add_custom_command(
  OUTPUT ${_changelog}.gz
  COMMAND gzip -9nkf ${_changelog}
  DEPENDS ${_changelog}
  COMMENT "Compressing the package's changelog")
add_custom_target(plumtide_package_changelog ALL DEPENDS ${_changelog}.gz)
install(FILES ${_changelog}.gz DESTINATION share/doc/${_package_name})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${_package_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Plumtide")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "connects 3D printer cameras to Plumtide")
# Lines of at most 80 characters, as dpkg shows them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Plumtide Link finds the printers on the local network and relays their\n"
  "cameras to the Plumtide service. plumtide-link lives in the desktop's tray.\n"
  "plumtide-linkd, where present, is the same Link without a desktop, run as\n"
  "a systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${PLUMTIDE_PACKAGE_PREFIX})
set(CPACK_PACKAGE_FILE_NAME "${_package_name}_${PROJECT_VERSION}_amd64")
# Debug information stays in the build; the package carries stripped programs.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://plumtide.app")
# The libraries come from the programs themselves (dpkg-shlibdeps); FFmpeg is run, not linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
