# `make install` of the engine (component "tabula"): the public headers, libtabula.a,
# libtabula.so with its SONAME, tabula.pc for pkg-config and the CMake package (Tabula::tabula
# is the shared library, Tabula::tabula_static the static one). The files are relocatable:
# tabula.pc and the package find everything relative to where they are installed.
include(CMakePackageConfigHelpers)

# tabula/tabula.h and every header it includes, in their folders.
install(FILES ${CMAKE_SOURCE_DIR}/include/tabula/tabula.h DESTINATION include/tabula
  COMPONENT tabula)
set(TABULA_PUBLIC_HEADERS
  core/bytes.h core/property.h core/str.h core/text.h core/view.h
  store/persist.h store/storage.h store/strategy.h store/view_store.h
  views/algebra.h views/custom.h)
foreach(header ${TABULA_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${header} DESTINATION include/tabula/${folder}
    COMPONENT tabula)
endforeach()

set_target_properties(tabula_shared PROPERTIES EXPORT_NAME tabula)
set_target_properties(tabula_static PROPERTIES EXPORT_NAME tabula_static)
install(TARGETS tabula_shared tabula_static EXPORT TabulaTargets
  LIBRARY DESTINATION lib COMPONENT tabula NAMELINK_COMPONENT tabula
  ARCHIVE DESTINATION lib COMPONENT tabula)
install(EXPORT TabulaTargets NAMESPACE Tabula:: DESTINATION lib/cmake/Tabula COMPONENT tabula)

set(TABULA_PACKAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/package)
file(WRITE ${TABULA_PACKAGE_DIR}/TabulaConfig.cmake
  "# The Tabula engine: Tabula::tabula (shared) and Tabula::tabula_static.\n"
  "include(\${CMAKE_CURRENT_LIST_DIR}/TabulaTargets.cmake)\n")
write_basic_package_version_file(${TABULA_PACKAGE_DIR}/TabulaConfigVersion.cmake
  VERSION ${TABULA_VERSION} COMPATIBILITY SameMajorVersion)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/tabula.pc.in ${TABULA_PACKAGE_DIR}/tabula.pc @ONLY)
install(FILES ${TABULA_PACKAGE_DIR}/TabulaConfig.cmake
  ${TABULA_PACKAGE_DIR}/TabulaConfigVersion.cmake DESTINATION lib/cmake/Tabula COMPONENT tabula)
install(FILES ${TABULA_PACKAGE_DIR}/tabula.pc DESTINATION lib/pkgconfig COMPONENT tabula)
