# What `cmake --install` puts in a prefix: the library, psdcomp and its
# samples, and the host runtime as a CMake package that another project
# finds with find_package(zintoHost) and links as zinto::host:
#
#   PREFIX/lib/3476d9283757a97e95081e5cd39273c2.so   the library
#   PREFIX/bin/psdcomp                                finds it in ../lib
#   PREFIX/share/man/man1/psdcomp.1                   man psdcomp
#   PREFIX/share/zinto/samples/*.psd                  for psdcomp demo
#   PREFIX/include/zinto/host/...                     the host's headers
#   PREFIX/lib/libzinto_host.a
#   PREFIX/lib/cmake/zintoHost/                       zintoHostConfig.cmake

include(CMakePackageConfigHelpers)

set(ZINTO_PACKAGE_DIR lib/cmake/zintoHost)
get_target_property(ZINTO_LIBRARY_NAME zinto OUTPUT_NAME)
set(ZINTO_LIBRARY_INSTALLED lib/${ZINTO_LIBRARY_NAME}.so)

install(TARGETS zinto LIBRARY DESTINATION lib)
install(TARGETS psdcomp RUNTIME DESTINATION bin)
install(FILES ${PSDCOMP_MAN_PAGE} DESTINATION share/man/man1)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/samples/ DESTINATION share/zinto/samples FILES_MATCHING PATTERN "*.psd")

# The host runtime, with the record layouts its headers include. Everything
# goes under include/zinto/: the layouts beside the host's headers, in
# include/zinto/host/, under the same relative paths as in the source tree,
# where the host headers' quoted includes find them first (in the source
# tree they are found through the project's root folder).
set_target_properties(zinto_host PROPERTIES EXPORT_NAME host)
install(TARGETS zinto_host EXPORT zintoHostTargets ARCHIVE DESTINATION lib INCLUDES DESTINATION include)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/include/zinto/ DESTINATION include/zinto)
foreach(header
    Runtime/Export/Jobs/AtomicSafetyHandle.h
    Runtime/Export/NativeArray/NativeArray.h
    importer/FlattenImageTask.h
    importer/ExtractLayerTask.h)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION include/zinto/host/${folder})
endforeach()

install(EXPORT zintoHostTargets NAMESPACE zinto:: DESTINATION ${ZINTO_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/tools/zintoHostConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zintoHostConfig.cmake
  INSTALL_DESTINATION ${ZINTO_PACKAGE_DIR}
  PATH_VARS ZINTO_LIBRARY_INSTALLED)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zintoHostConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zintoHostConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zintoHostConfigVersion.cmake
  DESTINATION ${ZINTO_PACKAGE_DIR})
