# The llama.cpp shared libraries inside the product's bundles.
#
# The programs that use the local model (the application, the runtime agent) run as the user from their
# installed bundles, set-group-ID: under that secure mode the loader ignores "$ORIGIN" in a program's run
# path and every variable that would point it elsewhere. So the programs name no llama.cpp library to
# the loader: they map the llama layer's module "libquenlith-llm.so" from their own bundle's
# "Contents/Frameworks" by its absolute path (model/llama_loader), and the module finds llama.cpp's
# libraries beside itself ("$ORIGIN", which the loader keeps for a library). Each one is signed and
# sealed with the bundle: a verified bundle maps no code from outside itself beside the system's, and
# nothing reaches into the build machine's cache.
#
#   quenlith_bundle_runpath(<executable target>)
#       the target carries no run path: it runs from inside a bundle, set-group-ID.
#   quenlith_bundle_libraries_commands(<variable> <Frameworks folder>)
#       sets <variable> to custom-command arguments (COMMAND ...) that copy the module and the libraries
#       into the folder under the names the loader asks for (their SONAMEs) and sign each one. Run them
#       before the bundle is signed: its seal covers them as they are; the target running them depends on
#       quenlith_llm_module.
include_guard(GLOBAL)

function(quenlith_bundle_runpath target)
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "")
endfunction()

function(quenlith_bundle_libraries_commands variable folder)
  set(commands COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quenlith_llm_module> ${folder}/libquenlith-llm.so
    COMMAND $<TARGET_FILE:codesign> --force --sign ${QUENLITH_SIGNING_IDENTITY_FILE}
            --identifier libquenlith-llm.so ${folder}/libquenlith-llm.so)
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
