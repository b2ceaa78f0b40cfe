# The llama.cpp shared libraries inside the product's bundles.
#
# The programs that load them (the application, the runtime agent) run as the user from their
# installed bundles. They find the libraries only in their own bundle's "Contents/Frameworks" (RUNPATH
# "$ORIGIN/../Frameworks"), where each one is signed and sealed with the bundle: a verified bundle maps
# no code from outside itself beside the system's, and nothing reaches into the build machine's cache.
#
#   quenlith_bundle_runpath(<executable target>)
#       the target looks for its libraries in ../Frameworks from its own folder, and nowhere else: it
#       runs from inside a bundle that carries them (Contents/MacOS/<program>).
#   quenlith_bundle_libraries_commands(<variable> <Frameworks folder>)
#       sets <variable> to custom-command arguments (COMMAND ...) that copy the libraries into the folder
#       under the names the loader asks for (their SONAMEs) and sign each one. Run them before the
#       bundle is signed: its seal covers them as they are.
include_guard(GLOBAL)

function(quenlith_bundle_runpath target)
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/../Frameworks")
endfunction()

function(quenlith_bundle_libraries_commands variable folder)
  set(commands COMMAND ${CMAKE_COMMAND} -E make_directory ${folder})
  foreach(library ggml_base ggml_cpu ggml llama mtmd)
    if(NOT LlamaCpp_${library}_LIBRARY)
      message(FATAL_ERROR "the llama.cpp library ${library} was not found (run scripts/bootstrap.sh)")
    endif()
    file(REAL_PATH ${LlamaCpp_${library}_LIBRARY} file)
    execute_process(COMMAND ${CMAKE_READELF} -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE read)
    if(NOT read EQUAL 0 OR NOT dynamic MATCHES "Library soname: \\[([^]]+)\\]")
      message(FATAL_ERROR "cannot read the SONAME of ${file}")
    endif()
    set(soname ${CMAKE_MATCH_1})
    list(APPEND commands
      COMMAND ${CMAKE_COMMAND} -E copy ${file} ${folder}/${soname}
      COMMAND $<TARGET_FILE:codesign> --force --sign ${QUENLITH_SIGNING_IDENTITY_FILE}
              --identifier ${soname} ${folder}/${soname})
  endforeach()
  set(${variable} ${commands} PARENT_SCOPE)
endfunction()
