# The Windows release: quilloran-<version>-windows-x64.zip with both programs,
# a read-me and the licence texts of what is linked into them. Built with the
# Windows tree (scripts/build.sh windows).
set(QLN_RELEASE_NAME quilloran-${PROJECT_VERSION}-windows-x64)
set(QLN_RELEASE_STAGE ${CMAKE_BINARY_DIR}/release/${QLN_RELEASE_NAME})
set(QLN_RELEASE_ZIP ${CMAKE_BINARY_DIR}/${QLN_RELEASE_NAME}.zip)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/release)
# The C and thread runtimes linked statically into both programs are
# mingw-w64's; Debian's copyright file for them holds every licence involved.
find_file(QLN_MINGW_COPYRIGHT copyright
  PATHS /usr/share/doc/mingw-w64-x86-64-dev NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)

add_custom_command(OUTPUT ${QLN_RELEASE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QLN_RELEASE_STAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QLN_RELEASE_STAGE}/licenses
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quilloran> $<TARGET_FILE:qln> ${QLN_RELEASE_STAGE}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/data/windows/README.txt ${QLN_RELEASE_STAGE}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/LICENSE ${QLN_RELEASE_STAGE}/LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/licenses/libpng.txt
          ${PROJECT_SOURCE_DIR}/licenses/zlib.txt ${QLN_RELEASE_STAGE}/licenses
  COMMAND ${CMAKE_COMMAND} -E copy ${QLN_MINGW_COPYRIGHT} ${QLN_RELEASE_STAGE}/licenses/mingw-w64-runtime.txt
  COMMAND ${CMAKE_COMMAND} -E rm -f ${QLN_RELEASE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${QLN_RELEASE_ZIP} --format=zip -- ${QLN_RELEASE_NAME}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/release
  DEPENDS quilloran qln ${PROJECT_SOURCE_DIR}/data/windows/README.txt ${PROJECT_SOURCE_DIR}/LICENSE
          ${PROJECT_SOURCE_DIR}/licenses/libpng.txt ${PROJECT_SOURCE_DIR}/licenses/zlib.txt
  COMMENT "Packing ${QLN_RELEASE_NAME}.zip"
  VERBATIM)
add_custom_target(release ALL DEPENDS ${QLN_RELEASE_ZIP})
