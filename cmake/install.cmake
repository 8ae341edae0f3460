# The installed tree (cmake --install BUILD [--prefix P], DESTDIR honoured), relocatable as a
# whole:
#   bin/kvx              a relative symbolic link to ../lib/kvx/kvx
#   bin/kvx-sim          a relative symbolic link to ../lib/kvx/sim/kvx
#   bin/kvx-log          the log reader
#   lib/kvx/             kvx's own folder: the program and what it loads from beside itself
#                        (plug-ins, norvcurl.so, the simulated reader)
#   lib/kvx/sim/         kvx-sim's own folder: the same program (a hard link) and a kvx.conf
#                        naming the simulated reader, the plug-ins as links to lib/kvx/
#   include/kvx/         the plug-in header; share/pkgconfig/kvx-plugin.pc finds it
#   share/bash-completion/completions/   kvx, kvx-sim, kvx-log
#   share/man/man1/      kvx.1, kvx-sim.1, kvx-log.1
#   share/doc/kvx/       README.md, LICENSE and the examples
# kvx finds its own folder from /proc/self/exe, which names the program behind the link, so
# the own-folder rules see lib/kvx/ whatever folder bin/ is in, and nothing is loaded from bin/.
set(KVX_INSTALL_BIN_DIR bin)
set(KVX_INSTALL_OWN_DIR lib/kvx)  # other install rules put kvx's own-folder files here
set(KVX_INSTALL_INCLUDE_DIR include/kvx)
set(KVX_INSTALL_MAN_DIR share/man/man1)
set(KVX_INSTALL_DOC_DIR share/doc/kvx)
set(KVX_INSTALL_SIM_DIR ${KVX_INSTALL_OWN_DIR}/sim)
set(KVX_INSTALL_PKGCONFIG_DIR share/pkgconfig)
set(KVX_INSTALL_COMPLETION_DIR share/bash-completion/completions)

install(TARGETS kvx RUNTIME DESTINATION ${KVX_INSTALL_OWN_DIR})
install(TARGETS kvx-log RUNTIME DESTINATION ${KVX_INSTALL_BIN_DIR})
install(TARGETS kvx_simreader LIBRARY DESTINATION ${KVX_INSTALL_OWN_DIR})
file(WRITE ${PROJECT_BINARY_DIR}/install/kvx.conf "altscard=../kvx_simreader.so\n")
install(FILES ${PROJECT_BINARY_DIR}/install/kvx.conf DESTINATION ${KVX_INSTALL_SIM_DIR})

# kvx_install_link(PATH TARGET [HARD]): a link below the prefix (a relative one for symbolic
# links), listed in install_manifest.txt like every installed file, so that removing the tree
# by the manifest removes the links too.
function(kvx_install_link path target)
  set(kind SYMBOLIC)
  if(ARGN STREQUAL "HARD")
    set(kind "")
  endif()
  get_filename_component(folder ${path} DIRECTORY)
  install(CODE "
    set(kvx_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    file(MAKE_DIRECTORY \"\${kvx_root}/${folder}\")
    if(\"${kind}\" STREQUAL \"\")
      message(STATUS \"Installing: \${kvx_root}/${path} (a hard link to ${target})\")
      file(CREATE_LINK \"\${kvx_root}/${folder}/${target}\" \"\${kvx_root}/${path}\" COPY_ON_ERROR)
    else()
      message(STATUS \"Installing: \${kvx_root}/${path} -> ${target}\")
      file(CREATE_LINK \"${target}\" \"\${kvx_root}/${path}\" SYMBOLIC)
    endif()
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${path}\")
  ")
endfunction()

file(RELATIVE_PATH KVX_BIN_TO_OWN_DIR /${KVX_INSTALL_BIN_DIR} /${KVX_INSTALL_OWN_DIR})
file(RELATIVE_PATH KVX_BIN_TO_SIM_DIR /${KVX_INSTALL_BIN_DIR} /${KVX_INSTALL_SIM_DIR})
kvx_install_link(${KVX_INSTALL_BIN_DIR}/kvx ${KVX_BIN_TO_OWN_DIR}/kvx)
# kvx's own path is the file the kernel ran: only another name for the same file gives
# kvx-sim a folder, and so a kvx.conf, of its own.
kvx_install_link(${KVX_INSTALL_SIM_DIR}/kvx ../kvx HARD)
kvx_install_link(${KVX_INSTALL_BIN_DIR}/kvx-sim ${KVX_BIN_TO_SIM_DIR}/kvx)

# Plug-in builders: pkg-config --cflags kvx-plugin. The default prefix follows the .pc file,
# so the tree stays relocatable; a package sets its fixed prefix.
set(KVX_PKGCONFIG_PREFIX "\${pcfiledir}/../.." CACHE STRING "The prefix kvx-plugin.pc names")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvx-plugin.pc.in ${PROJECT_BINARY_DIR}/install/kvx-plugin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/kvx-plugin.pc DESTINATION ${KVX_INSTALL_PKGCONFIG_DIR})

install(FILES data/bash-completion/kvx data/bash-completion/kvx-log DESTINATION ${KVX_INSTALL_COMPLETION_DIR})
kvx_install_link(${KVX_INSTALL_COMPLETION_DIR}/kvx-sim kvx)

install(FILES include/kvx/plugin.h DESTINATION ${KVX_INSTALL_INCLUDE_DIR})
install(FILES docs/kvx.1 docs/kvx-sim.1 docs/kvx-log.1 DESTINATION ${KVX_INSTALL_MAN_DIR})
install(FILES README.md LICENSE docs/ARCHITECTURE.md docs/simreader.md DESTINATION ${KVX_INSTALL_DOC_DIR})
install(DIRECTORY docs/libraries/ DESTINATION ${KVX_INSTALL_DOC_DIR}/libraries FILES_MATCHING PATTERN "*.md")
install(DIRECTORY examples/ DESTINATION ${KVX_INSTALL_DOC_DIR}/examples
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        PATTERN "run-tour" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                       WORLD_READ WORLD_EXECUTE)
