# PKCS#11: structures and the function list from p11-kit's header (nothing of p11-kit is
# linked), and the script constant tables generated from the data file at build time.
pkg_check_modules(P11KIT REQUIRED p11-kit-1)
target_include_directories(kvx_core_p11 PUBLIC ${P11KIT_INCLUDE_DIRS})
target_include_directories(kvx_core_p11wrap PUBLIC ${P11KIT_INCLUDE_DIRS})

set(KVX_PKCS11_CONSTANTS ${PROJECT_BINARY_DIR}/generated/pkcs11_constants.inc)
add_custom_command(
  OUTPUT ${KVX_PKCS11_CONSTANTS}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/data/pkcs11-constants.tsv -DOUTPUT=${KVX_PKCS11_CONSTANTS}
          -P ${PROJECT_SOURCE_DIR}/cmake/pkcs11_constants.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/data/pkcs11-constants.tsv ${PROJECT_SOURCE_DIR}/cmake/pkcs11_constants.cmake
  COMMENT "Generating the PKCS#11 constant tables")
target_sources(kvx_core_p11 PRIVATE ${KVX_PKCS11_CONSTANTS})
target_include_directories(kvx_core_p11 PRIVATE ${PROJECT_BINARY_DIR}/generated)
