# Installs the C++ library (headers, static library, CMake package
# `nomvik_data` with the target nomvik_data::core, pkg-config file
# nomvik_data.pc) and, when it is built, the C library (nomvik_data.h,
# libnomvik_data, target nomvik_data::c, pkg-config file nomvik_data_c.pc).
include(CMakePackageConfigHelpers)

set(NOMVIK_DATA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nomvik_data)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/core/include/nomvik_data
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.hpp")
install(FILES ${NOMVIK_DATA_GENERATED_INCLUDE}/nomvik_data/version.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nomvik_data)

set(NOMVIK_DATA_INSTALLED_TARGETS nomvik_data_core)
if(TARGET nomvik_data_c)
  list(APPEND NOMVIK_DATA_INSTALLED_TARGETS nomvik_data_c)
  install(FILES ${PROJECT_SOURCE_DIR}/c_api/include/nomvik_data.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(TARGETS ${NOMVIK_DATA_INSTALLED_TARGETS} EXPORT nomvik_data_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT nomvik_data_targets NAMESPACE nomvik_data:: DESTINATION ${NOMVIK_DATA_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/nomvik_data-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/nomvik_data-config.cmake INSTALL_DESTINATION ${NOMVIK_DATA_CMAKE_DIR})
# Minor versions of 0.x change contracts; only the same minor version is
# compatible.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/nomvik_data-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/nomvik_data-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/nomvik_data-config-version.cmake
        DESTINATION ${NOMVIK_DATA_CMAKE_DIR})

# pkg-config paths are written relative to the .pc file, so the installed
# tree can be moved as a whole.
file(RELATIVE_PATH NOMVIK_DATA_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" NOMVIK_DATA_PC_UP "${NOMVIK_DATA_PC_UP}")
foreach(pc nomvik_data nomvik_data_c)
  if(pc STREQUAL "nomvik_data_c" AND NOT TARGET nomvik_data_c)
    continue()
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
