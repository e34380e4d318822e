# `cpack -G DEB` in the native tree: one Debian package of everything
# `cmake --install` puts under /usr (qln, the library, its header and CMake
# package, the Python module, the manual page, bash completion, licences).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quilloran)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quilloran developers")
set(CPACK_PACKAGE_CONTACT "The Quilloran developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fractal codec for grey pictures: qln, library, Python module")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Quilloran compresses grey pictures into small .qln files and back. This package holds the "
  "command-line tool qln (reading PNG, JPEG, TIFF, PNM and WebP pictures), the static library "
  "libquilloran.a with its header and CMake package, and the Python module quilloran.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The shared libraries qln and the module link (the C library; qln has
# libpng, zlib, libjpeg-turbo and libwebp linked in from their archives where
# the build found them, io/CMakeLists.txt; the module the C++ runtime) as
# dpkg-shlibdeps finds them; the module is built for this Python and needs
# numpy.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries qln opens only when it needs them (libtiff), which
# dpkg-shlibdeps cannot see: named by the packages that hold them here.
set(QLN_RUN_TIME_PACKAGES "")
get_property(QLN_OPENED GLOBAL PROPERTY QLN_LIBRARIES_OPENED_AT_RUN_TIME)
foreach(library IN LISTS QLN_OPENED)
  file(REAL_PATH "${library}" QLN_LIBRARY_FILE)
  execute_process(COMMAND dpkg-query -S "${QLN_LIBRARY_FILE}"
                  OUTPUT_VARIABLE QLN_OWNER RESULT_VARIABLE QLN_NOT_OWNED ERROR_QUIET)
  if(NOT QLN_NOT_OWNED AND QLN_OWNER MATCHES "^([^:,]+)")
    list(APPEND QLN_RUN_TIME_PACKAGES "${CMAKE_MATCH_1}")
  else()
    message(WARNING "${QLN_LIBRARY_FILE}: no Debian package holds it; the package will not depend on it")
  endif()
endforeach()
if(QUILLORAN_PYTHON_INSTALL_DIR MATCHES "python([0-9]+)\\.([0-9]+)")
  set(QLN_PYTHON "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
  math(EXPR QLN_NEXT_MINOR "${CMAKE_MATCH_2} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3 (>= ${QLN_PYTHON}), python3 (<< ${CMAKE_MATCH_1}.${QLN_NEXT_MINOR}), python3-numpy")
endif()
foreach(package IN LISTS QLN_RUN_TIME_PACKAGES)
  if(CPACK_DEBIAN_PACKAGE_DEPENDS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ")
  endif()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS "${package}")
endforeach()
include(CPack)
