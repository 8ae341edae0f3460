# PKCS#11: structures and the function list from p11-kit's header (nothing of p11-kit is
# linked), and the script constant tables generated from the data file at build time.
pkg_check_modules(P11KIT REQUIRED p11-kit-1)
target_include_directories(kvx_core PUBLIC ${P11KIT_INCLUDE_DIRS})

set(KVX_PKCS11_CONSTANTS ${CMAKE_BINARY_DIR}/generated/pkcs11_constants.inc)
add_custom_command(
  OUTPUT ${KVX_PKCS11_CONSTANTS}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/data/pkcs11-constants.tsv -DOUTPUT=${KVX_PKCS11_CONSTANTS}
          -P ${CMAKE_SOURCE_DIR}/cmake/pkcs11_constants.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/data/pkcs11-constants.tsv ${CMAKE_SOURCE_DIR}/cmake/pkcs11_constants.cmake
  COMMENT "Generating the PKCS#11 constant tables")
target_sources(kvx_core PRIVATE ${KVX_PKCS11_CONSTANTS})
