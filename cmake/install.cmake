# What `cmake --install` puts under the prefix, and the Debian package that `cpack -G DEB`
# makes of the same files: the program, its desktop entry, its icon in the hicolor theme and
# its AppStream metainfo. The identifier names the entry, the icon and the metainfo, as it
# names the window's class (shell/builder.cpp).
include(GNUInstallDirs)
set(CALVENMOOR_APP_ID com.calvenmoor.desktop)

install(TARGETS calvenmoor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/${CALVENMOOR_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/${CALVENMOOR_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon: the page's SVG as the scalable one, and PNGs rendered from it at build time.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(ICON_SVG ${PROJECT_SOURCE_DIR}/ui/public/calvenmoor.svg)
set(icon_pngs)
foreach(size 32 128 256)
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${CALVENMOOR_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${ICON_SVG}
    DEPENDS ${ICON_SVG}
    COMMENT "Rendering the ${size}x${size} icon" VERBATIM)
  list(APPEND icon_pngs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
# Part of the program's target, so `--target calvenmoor` (scripts/run.sh) renders them too.
add_custom_target(calvenmoor_icons DEPENDS ${icon_pngs})
add_dependencies(calvenmoor calvenmoor_icons)
install(FILES ${ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${CALVENMOOR_APP_ID}.svg)

# The Debian package: the same files under /usr, depending on the libraries the program links
# (found by dpkg-shlibdeps) and on the GStreamer elements it loads at run time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME calvenmoor)
set(CPACK_PACKAGE_VENDOR "Calvenmoor")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Share folders with your paired phones")
set(CPACK_PACKAGE_DESCRIPTION "Calvenmoor Desktop lives in the tray; paired phones browse, download, upload and receive changes of the shared folders, on the local network and across the internet.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Calvenmoor maintainers")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-bad, gstreamer1.0-nice")
# Multicast DNS needs the system's daemon; without it the program runs on without discovery.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon")
include(CPack)
