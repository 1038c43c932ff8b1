# The Windows build (MSVC with the libraries of vcpkg.json; see CMakePresets.json): what differs
# from Debian's packages, and the resources every program gets. Included on WIN32 only, before
# the libraries are looked up.

# Windows 10 names (per-monitor DPI, virtual-terminal consoles, POSIX-style renames), UTF-16 APIs
# by default, and no min/max macros over std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)
if(MSVC)
  # /utf-8: the sources are UTF-8 full of Japanese literals; without it MSVC reads them in the
  # machine's code page (932 on a Japanese Windows) and mangles every message.
  add_compile_options(/utf-8 /permissive- /Zc:__cplusplus /EHsc)
endif()

# pkg-config from vcpkg's host tools (the "pkgconf" host dependency) for the libraries whose
# vcpkg ports install .pc files: libvips, sqlite3, libdeflate, tesseract and leptonica.
if(NOT PKG_CONFIG_EXECUTABLE AND DEFINED VCPKG_INSTALLED_DIR)
  find_program(PKG_CONFIG_EXECUTABLE NAMES pkgconf pkg-config
               HINTS "${VCPKG_INSTALLED_DIR}/${VCPKG_HOST_TRIPLET}/tools/pkgconf")
endif()

# MuPDF: vcpkg's port is static and brings its third-party libraries along.
find_package(unofficial-libmupdf CONFIG REQUIRED)
add_library(mupdf_all INTERFACE)
target_link_libraries(mupdf_all INTERFACE unofficial::libmupdf::libmupdf)

# cpp-httplib (the local test service): a CMake package on vcpkg, not a .pc file; the name the
# rest of the build uses stands for it.
find_package(httplib CONFIG REQUIRED)
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE httplib::httplib)

# Version information, the icon (from assets/tavilo-*.png) and the manifest for a program.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TAVILO_ICON_FILE "${CMAKE_BINARY_DIR}/tavilo.ico")
set(TAVILO_ICON_IMAGES ${CMAKE_SOURCE_DIR}/assets/tavilo-16.png ${CMAKE_SOURCE_DIR}/assets/tavilo-32.png
    ${CMAKE_SOURCE_DIR}/assets/tavilo-48.png ${CMAKE_SOURCE_DIR}/assets/tavilo-256.png)
add_custom_command(
  OUTPUT ${TAVILO_ICON_FILE}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/png_to_ico.py ${TAVILO_ICON_FILE}
          ${TAVILO_ICON_IMAGES}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/png_to_ico.py ${TAVILO_ICON_IMAGES}
  COMMENT "Making tavilo.ico from assets/tavilo-*.png")
add_custom_target(tavilo_icon DEPENDS ${TAVILO_ICON_FILE})

function(tavilo_windows_program target description)
  set(TAVILO_RC_FILE_NAME "$<TARGET_FILE_NAME:${target}>")
  set(TAVILO_RC_DESCRIPTION "${description}")
  set(rc "${CMAKE_BINARY_DIR}/${target}.rc")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/tavilo.rc.in ${rc}.in @ONLY)
  file(GENERATE OUTPUT ${rc} INPUT ${rc}.in)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${TAVILO_ICON_FILE})
  target_sources(${target} PRIVATE ${rc} ${CMAKE_SOURCE_DIR}/cmake/windows/tavilo.manifest)
  add_dependencies(${target} tavilo_icon)
endfunction()
