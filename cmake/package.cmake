# Install rules for both programs, and on Windows the Qt deployment and the NSIS installer
# (cpack -G NSIS; CMakePresets.json's windows-msvc-package does all of it). Included last.
include(GNUInstallDirs)

set(TAVILO_PROGRAMS tavilo)
if(TARGET tavilo-read)
  list(APPEND TAVILO_PROGRAMS tavilo-read)
endif()

if(NOT WIN32)
  install(TARGETS ${TAVILO_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TAVILO_SHARED_CORE)
    install(TARGETS tavilo_core LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  return()
endif()

# The programs and every DLL they load from vcpkg's tree (libvips and glib, Tesseract, curl,
# OpenSSL, SQLite, …), found by reading the executables; Windows' own DLLs stay out.
install(TARGETS ${TAVILO_PROGRAMS} RUNTIME_DEPENDENCY_SET tavilo_runtime
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(RUNTIME_DEPENDENCY_SET tavilo_runtime
        DIRECTORIES "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin"
        PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
        POST_EXCLUDE_REGEXES "[Ww][Ii][Nn][Dd][Oo][Ww][Ss][/\\\\][Ss]ystem32"
        DESTINATION ${CMAKE_INSTALL_BINDIR})

# windeployqt for Qt's DLLs and plugins (the Windows platform, styles, image formats). Not for
# Qt's catalogues: the window loads translations/qtbase_ja.qm beside the executable
# (ui/qt_japanese.h), and windeployqt would merge it into a qt_ja.qm instead.
qt_generate_deploy_app_script(
  TARGET tavilo
  OUTPUT_SCRIPT tavilo_deploy_script
  NO_TRANSLATIONS
  DEPLOY_TOOL_OPTIONS --no-opengl-sw --no-system-d3d-compiler)
install(SCRIPT ${tavilo_deploy_script})

set(TAVILO_QT_JAPANESE
    "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_TRANSLATIONS}/qtbase_ja.qm")
if(NOT EXISTS "${TAVILO_QT_JAPANESE}")
  message(FATAL_ERROR "Qt's Japanese catalogue is missing (vcpkg port qttranslations): "
                      "${TAVILO_QT_JAPANESE}")
endif()
install(FILES "${TAVILO_QT_JAPANESE}" DESTINATION ${CMAKE_INSTALL_BINDIR}/translations)

# The installer.
set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME "Tavilo")
set(CPACK_PACKAGE_VENDOR "Tavilo")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "請求書の写真・スキャン・PDF を会計ソフト用の行にする")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Tavilo")
set(CPACK_PACKAGE_FILE_NAME "Tavilo-${PROJECT_VERSION}-windows-x64")
# Start menu: the window only; tavilo-read is for a command prompt.
set(CPACK_PACKAGE_EXECUTABLES "tavilo;Tavilo")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY "${CMAKE_INSTALL_BINDIR}")
set(CPACK_NSIS_DISPLAY_NAME "Tavilo ${PROJECT_VERSION}")
set(CPACK_NSIS_PACKAGE_NAME "Tavilo")
set(CPACK_NSIS_MUI_ICON "${TAVILO_ICON_FILE}")
set(CPACK_NSIS_MUI_UNIICON "${TAVILO_ICON_FILE}")
set(CPACK_NSIS_INSTALLED_ICON_NAME "${CMAKE_INSTALL_BINDIR}\\\\tavilo.exe")
set(CPACK_NSIS_MUI_FINISHPAGE_RUN "tavilo.exe")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
set(CPACK_NSIS_UNINSTALL_NAME "Uninstall")
if(NOT TAVILO_PACKAGED)
  message(WARNING "The installer holds a build that does not say it is the distributed package: "
                  "configure with -DTAVILO_PACKAGED=ON (preset windows-msvc-package)")
endif()
include(CPack)
