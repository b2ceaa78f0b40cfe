# The update-signing key a build carries.
#
# An update counts only when its manifest verifies with the build's update-signing public key
# (QUENLITH_UPDATE_SIGNING_PUBLIC_KEY: standard base64 of the raw 32-byte Ed25519 key). A release
# build passes the maker's key:
#   -DQUENLITH_UPDATE_SIGNING_PUBLIC_KEY=<base64>
# Without one, the configuration makes a development key pair once per build folder in
# <build>/signing (never in the source tree; no private key is ever committed) and the build carries
# its public key, so tests and the demo sign update manifests with its private key.
#
# Variables for the rest of the build:
#   QUENLITH_UPDATE_SIGNING_PUBLIC_KEY     the public key the build carries
#   QUENLITH_DEVELOPMENT_UPDATE_KEY_FILE   the development private key: its 32-byte seed in standard
#                                          base64, mode 0600; empty when a key was passed in

set(QUENLITH_UPDATE_SIGNING_PUBLIC_KEY "" CACHE STRING
    "Update-signing Ed25519 public key, standard base64; empty makes a development key pair")
set(QUENLITH_DEVELOPMENT_UPDATE_KEY_FILE "")

if(NOT QUENLITH_UPDATE_SIGNING_PUBLIC_KEY AND NOT QUENLITH_FUZZ)
  find_program(QUENLITH_OPENSSL_PROGRAM openssl REQUIRED)
  set(_quenlith_update_key_dir ${PROJECT_BINARY_DIR}/signing)
  set(_quenlith_update_key ${_quenlith_update_key_dir}/development-update-key.pem)
  set(QUENLITH_DEVELOPMENT_UPDATE_KEY_FILE ${_quenlith_update_key_dir}/development-update-key.seed)
  file(MAKE_DIRECTORY ${_quenlith_update_key_dir})
  if(NOT EXISTS ${_quenlith_update_key})
    file(REMOVE ${QUENLITH_DEVELOPMENT_UPDATE_KEY_FILE})
    execute_process(
      COMMAND sh -c "umask 077 && exec \"$0\" genpkey -algorithm ED25519 -out \"$1\""
              ${QUENLITH_OPENSSL_PROGRAM} ${_quenlith_update_key}
      RESULT_VARIABLE _quenlith_update_key_status)
    if(NOT _quenlith_update_key_status EQUAL 0)
      message(FATAL_ERROR "Could not make the development update-signing key ${_quenlith_update_key}")
    endif()
  endif()
  # The raw keys are the last 32 bytes of their DER forms (PKCS #8 and SubjectPublicKeyInfo).
  if(NOT EXISTS ${QUENLITH_DEVELOPMENT_UPDATE_KEY_FILE})
    execute_process(
      COMMAND sh -c "umask 077 && \"$0\" pkey -in \"$1\" -outform DER | tail -c 32 | base64 -w0 > \"$2\""
              ${QUENLITH_OPENSSL_PROGRAM} ${_quenlith_update_key} ${QUENLITH_DEVELOPMENT_UPDATE_KEY_FILE}
      RESULT_VARIABLE _quenlith_update_key_status)
    if(NOT _quenlith_update_key_status EQUAL 0)
      file(REMOVE ${QUENLITH_DEVELOPMENT_UPDATE_KEY_FILE})
      message(FATAL_ERROR "Could not read the development update-signing key ${_quenlith_update_key}")
    endif()
  endif()
  execute_process(
    COMMAND ${QUENLITH_OPENSSL_PROGRAM} pkey -in ${_quenlith_update_key} -pubout -outform DER
    COMMAND tail -c 32
    COMMAND base64 -w0
    OUTPUT_VARIABLE _quenlith_update_public_key
    RESULT_VARIABLE _quenlith_update_key_status)
  string(LENGTH "${_quenlith_update_public_key}" _quenlith_update_public_key_length)
  if(NOT _quenlith_update_key_status EQUAL 0 OR NOT _quenlith_update_public_key_length EQUAL 44)
    message(FATAL_ERROR "Could not read the public half of ${_quenlith_update_key}")
  endif()
  # A normal variable over the empty cache entry: the cache keeps saying that no key was passed in.
  set(QUENLITH_UPDATE_SIGNING_PUBLIC_KEY ${_quenlith_update_public_key})
endif()
