# What `cmake --install` puts under the prefix: qln, the library and its
# header, and a package configuration, so that another project writes
#   find_package(Quilloran REQUIRED)
#   target_link_libraries(app PRIVATE Quilloran::quilloran)
include(CMakePackageConfigHelpers)

set(QUILLORAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quilloran)

install(TARGETS qln RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quilloran_library EXPORT QuilloranTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quilloran/quilloran.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quilloran)
install(EXPORT QuilloranTargets NAMESPACE Quilloran:: DESTINATION ${QUILLORAN_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuilloranConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QuilloranConfig.cmake
  INSTALL_DESTINATION ${QUILLORAN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuilloranConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/QuilloranConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/QuilloranConfigVersion.cmake
  DESTINATION ${QUILLORAN_CMAKE_DIR})

# The manual page, bash completion, and the licences: this project's, and
# those of the libraries qln and the Windows program link (libpng, zlib,
# libjpeg-turbo, libtiff, libwebp).
install(FILES ${PROJECT_SOURCE_DIR}/docs/qln.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/completions/qln
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/licenses/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/licenses)

# The desktop's view of .qln files: their MIME type (by name, and by the
# second format's signature) and the thumbnailer that runs qln thumbnail.
install(FILES ${PROJECT_SOURCE_DIR}/data/quilloran-qln.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
install(FILES ${PROJECT_SOURCE_DIR}/data/quilloran.thumbnailer
  DESTINATION ${CMAKE_INSTALL_DATADIR}/thumbnailers)
