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
# The shared libraries qln and the module link (libpng, zlib, libjpeg-turbo,
# libtiff, libwebp, the C++ runtime) as dpkg-shlibdeps finds them; the module
# is built for this Python and needs numpy.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(QUILLORAN_PYTHON_INSTALL_DIR MATCHES "python([0-9]+)\\.([0-9]+)")
  set(QLN_PYTHON "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
  math(EXPR QLN_NEXT_MINOR "${CMAKE_MATCH_2} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3 (>= ${QLN_PYTHON}), python3 (<< ${CMAKE_MATCH_1}.${QLN_NEXT_MINOR}), python3-numpy")
endif()
include(CPack)
