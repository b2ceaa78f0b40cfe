# Code signing of what the build makes.
#
# By default the build makes a development trust anchor and a signing identity certified by it in
# <build>/signing (never in the source tree; no private key is ever committed), once per build folder,
# and signs the programs and bundles that ask for it with the `codesign` stand-in after they are built;
# bundles also get a notarisation ticket stapled by the development anchor (`xcrun stapler staple`).
# A release build passes its own identity file, the matching trust file and the anchor key that
# staples its tickets instead:
#   -DQUENLITH_SIGNING_IDENTITY=/secure/identity.json -DQUENLITH_SIGNING_TRUST_ANCHORS=/secure/trust-anchors.json
#   -DQUENLITH_SIGNING_NOTARY_ANCHOR=/secure/notary-anchor.json
# and, for the installer packages it builds, its Developer ID Installer identity:
#   -DQUENLITH_INSTALLER_SIGNING_IDENTITY=/secure/installer-identity.json
#
# Variables for the rest of the build:
#   QUENLITH_SIGNING_IDENTITY_FILE   the identity the build signs with
#   QUENLITH_SIGNING_TRUST_FILE      the trust file that accepts it (tests install it into their root)
#   QUENLITH_SIGNING_TEAM            the team identifier the identity carries
#   QUENLITH_SIGNING_NOTARY_FILE     the anchor key that staples notarisation tickets
#   QUENLITH_INSTALLER_IDENTITY_FILE the Developer ID Installer identity packages are signed with
#                                    ("Developer ID Installer: Quenlith Development (<team>)" in a
#                                    development build, certified by the same anchor); build steps
#                                    that use it depend on the target quenlith_installer_identity
#
# Functions:
#   quenlith_codesign(<executable target> IDENTIFIER <id> [INFO_PLIST <file>])
#       signs the target's file after every link; an Info.plist is bound into the signature.
#   quenlith_codesign_bundle(<target> BUNDLE <folder> IDENTIFIER <id>)
#       signs the bundle folder after <target> (the one that assembles it) is built and staples its
#       notarisation ticket. Sign the helpers inside a bundle first: the bundle's seal covers them as
#       they are.

set(QUENLITH_SIGNING_IDENTITY "" CACHE FILEPATH "Signing identity file; empty makes a development identity")
set(QUENLITH_SIGNING_TRUST_ANCHORS "" CACHE FILEPATH "Trust file that accepts QUENLITH_SIGNING_IDENTITY")
set(QUENLITH_SIGNING_NOTARY_ANCHOR "" CACHE FILEPATH "Anchor key file that staples tickets with QUENLITH_SIGNING_IDENTITY")
set(QUENLITH_INSTALLER_SIGNING_IDENTITY "" CACHE FILEPATH "Installer signing identity file that goes with QUENLITH_SIGNING_IDENTITY")
set(QUENLITH_SIGNING_TEAM 7QK2M5ZR9W)

if(QUENLITH_FUZZ)
  # Fuzz configurations build no programs to sign.
  function(quenlith_codesign)
  endfunction()
  function(quenlith_codesign_bundle)
  endfunction()
  return()
endif()

if(QUENLITH_SIGNING_IDENTITY)
  if(NOT QUENLITH_SIGNING_TRUST_ANCHORS OR NOT QUENLITH_SIGNING_NOTARY_ANCHOR)
    message(FATAL_ERROR "QUENLITH_SIGNING_IDENTITY needs QUENLITH_SIGNING_TRUST_ANCHORS and QUENLITH_SIGNING_NOTARY_ANCHOR")
  endif()
  set(QUENLITH_SIGNING_IDENTITY_FILE ${QUENLITH_SIGNING_IDENTITY})
  set(QUENLITH_SIGNING_TRUST_FILE ${QUENLITH_SIGNING_TRUST_ANCHORS})
  set(QUENLITH_SIGNING_NOTARY_FILE ${QUENLITH_SIGNING_NOTARY_ANCHOR})
  set(QUENLITH_INSTALLER_IDENTITY_FILE ${QUENLITH_INSTALLER_SIGNING_IDENTITY})
  add_custom_target(quenlith_signing_identity)
  add_custom_target(quenlith_installer_identity)
else()
  set(_quenlith_signing_dir ${PROJECT_BINARY_DIR}/signing)
  set(_quenlith_signing_anchor ${_quenlith_signing_dir}/development-anchor.json)
  set(QUENLITH_SIGNING_IDENTITY_FILE ${_quenlith_signing_dir}/development-identity.json)
  set(QUENLITH_SIGNING_TRUST_FILE ${_quenlith_signing_dir}/trust-anchors.json)
  set(QUENLITH_SIGNING_NOTARY_FILE ${_quenlith_signing_anchor})
  # The tool is named through a generator expression, which orders the build without making the keys
  # depend on the tool's file: rebuilding the tool never replaces the keys already signed with.
  set(_quenlith_identity_tool $<TARGET_FILE:quenlith-signing-identity>)
  add_custom_command(
    OUTPUT ${_quenlith_signing_anchor} ${QUENLITH_SIGNING_IDENTITY_FILE} ${QUENLITH_SIGNING_TRUST_FILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_quenlith_signing_dir}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${_quenlith_signing_anchor} ${QUENLITH_SIGNING_IDENTITY_FILE}
            ${QUENLITH_SIGNING_TRUST_FILE}
    COMMAND ${_quenlith_identity_tool} anchor --subject "Quenlith Development Anchor"
            --out ${_quenlith_signing_anchor}
    COMMAND ${_quenlith_identity_tool} issue --anchor ${_quenlith_signing_anchor}
            --subject "Developer ID Application: Quenlith Development (${QUENLITH_SIGNING_TEAM})"
            --team ${QUENLITH_SIGNING_TEAM} --out ${QUENLITH_SIGNING_IDENTITY_FILE}
    COMMAND ${_quenlith_identity_tool} trust --anchor ${_quenlith_signing_anchor}
            --out ${QUENLITH_SIGNING_TRUST_FILE}
    COMMENT "Making the development signing identity in ${_quenlith_signing_dir}"
    VERBATIM)
  add_custom_target(quenlith_signing_identity
    DEPENDS ${_quenlith_signing_anchor} ${QUENLITH_SIGNING_IDENTITY_FILE} ${QUENLITH_SIGNING_TRUST_FILE})
  # The installer identity is certified by the same anchor, so the trust file above accepts packages
  # signed with it; a new anchor makes a new installer identity too.
  set(QUENLITH_INSTALLER_IDENTITY_FILE ${_quenlith_signing_dir}/development-installer-identity.json)
  add_custom_command(
    OUTPUT ${QUENLITH_INSTALLER_IDENTITY_FILE}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${QUENLITH_INSTALLER_IDENTITY_FILE}
    COMMAND ${_quenlith_identity_tool} issue --anchor ${_quenlith_signing_anchor}
            --subject "Quenlith Development" --team ${QUENLITH_SIGNING_TEAM} --kind developer_id_installer
            --out ${QUENLITH_INSTALLER_IDENTITY_FILE}
    DEPENDS ${_quenlith_signing_anchor}
    COMMENT "Making the development installer signing identity in ${_quenlith_signing_dir}"
    VERBATIM)
  add_custom_target(quenlith_installer_identity DEPENDS ${QUENLITH_INSTALLER_IDENTITY_FILE})
  add_dependencies(quenlith_installer_identity quenlith_signing_identity)
endif()

function(quenlith_codesign target)
  cmake_parse_arguments(Q "" "IDENTIFIER;INFO_PLIST" "" ${ARGN})
  if(NOT Q_IDENTIFIER)
    message(FATAL_ERROR "quenlith_codesign(${target}) needs IDENTIFIER")
  endif()
  set(plist_arguments)
  if(Q_INFO_PLIST)
    set(plist_arguments --info-plist ${Q_INFO_PLIST})
    # A changed Info.plist relinks the target, which signs it again.
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${Q_INFO_PLIST})
  endif()
  add_dependencies(${target} quenlith_signing_identity codesign)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:codesign> --force --sign ${QUENLITH_SIGNING_IDENTITY_FILE}
            --identifier ${Q_IDENTIFIER} ${plist_arguments} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

function(quenlith_codesign_bundle target)
  cmake_parse_arguments(Q "" "BUNDLE;IDENTIFIER" "" ${ARGN})
  if(NOT Q_BUNDLE OR NOT Q_IDENTIFIER)
    message(FATAL_ERROR "quenlith_codesign_bundle(${target}) needs BUNDLE and IDENTIFIER")
  endif()
  add_dependencies(${target} quenlith_signing_identity codesign xcrun)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:codesign> --force --sign ${QUENLITH_SIGNING_IDENTITY_FILE}
            --identifier ${Q_IDENTIFIER} ${Q_BUNDLE}
    COMMAND $<TARGET_FILE:xcrun> stapler staple --anchor ${QUENLITH_SIGNING_NOTARY_FILE} ${Q_BUNDLE}
    VERBATIM)
endfunction()
