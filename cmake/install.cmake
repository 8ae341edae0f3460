# The installed tree (cmake --install BUILD [--prefix P], DESTDIR honoured), relocatable as a
# whole:
#   bin/kvx              a relative symbolic link to ../lib/kvx/kvx
#   bin/kvx-log          the log reader
#   lib/kvx/             kvx's own folder: the program and what it loads from beside itself
#                        (plug-ins, norvcurl.so, the simulated reader, kvx.conf)
#   include/kvx/         the plug-in header
#   share/man/man1/      kvx.1, kvx-log.1
#   share/doc/kvx/       README.md and the examples
# kvx finds its own folder from /proc/self/exe, which names the program behind the link, so
# the own-folder rules see lib/kvx/ whatever folder bin/ is in, and nothing is loaded from bin/.
set(KVX_INSTALL_BIN_DIR bin)
set(KVX_INSTALL_OWN_DIR lib/kvx)  # other install rules put kvx's own-folder files here
set(KVX_INSTALL_INCLUDE_DIR include/kvx)
set(KVX_INSTALL_MAN_DIR share/man/man1)
set(KVX_INSTALL_DOC_DIR share/doc/kvx)

install(TARGETS kvx RUNTIME DESTINATION ${KVX_INSTALL_OWN_DIR})
install(TARGETS kvx-log RUNTIME DESTINATION ${KVX_INSTALL_BIN_DIR})
file(RELATIVE_PATH KVX_BIN_TO_OWN_DIR /${KVX_INSTALL_BIN_DIR} /${KVX_INSTALL_OWN_DIR})
install(CODE "
  set(kvx_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KVX_INSTALL_BIN_DIR}\")
  file(MAKE_DIRECTORY \"\${kvx_bin}\")
  message(STATUS \"Installing: \${kvx_bin}/kvx -> ${KVX_BIN_TO_OWN_DIR}/kvx\")
  file(CREATE_LINK \"${KVX_BIN_TO_OWN_DIR}/kvx\" \"\${kvx_bin}/kvx\" SYMBOLIC)
  # Listed in install_manifest.txt like every installed file, so that removing the tree by
  # the manifest removes the link too.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${KVX_INSTALL_BIN_DIR}/kvx\")
")

# The simulated reader is always there for the tour (which loads it in place of pcsc-lite);
# kvx itself uses it only when kvx.conf names it: cmake --install BUILD --component simulated-reader
install(TARGETS kvx_simreader LIBRARY DESTINATION ${KVX_INSTALL_OWN_DIR})
file(WRITE ${PROJECT_BINARY_DIR}/install/kvx.conf "altscard=kvx_simreader.so\n")
install(FILES ${PROJECT_BINARY_DIR}/install/kvx.conf DESTINATION ${KVX_INSTALL_OWN_DIR}
        COMPONENT simulated-reader EXCLUDE_FROM_ALL)

install(FILES include/kvx/plugin.h DESTINATION ${KVX_INSTALL_INCLUDE_DIR})
install(FILES docs/kvx.1 docs/kvx-log.1 DESTINATION ${KVX_INSTALL_MAN_DIR})
install(FILES README.md docs/ARCHITECTURE.md docs/simreader.md DESTINATION ${KVX_INSTALL_DOC_DIR})
install(DIRECTORY examples/ DESTINATION ${KVX_INSTALL_DOC_DIR}/examples
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        PATTERN "run-tour" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                       WORLD_READ WORLD_EXECUTE)
