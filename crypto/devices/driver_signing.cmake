# The build's own driver-signing key: an RSA key made once in the build tree
# (never in the sources), its self-signed certificate compiled into
# kesta_crypto, and kesta_sign_driver(target) to sign the drivers the build makes.
find_program(KESTA_OPENSSL openssl REQUIRED)
set(KESTA_SIGNING_DIR ${CMAKE_BINARY_DIR}/driver-signing)
set(KESTA_DRIVER_SIGNING_KEY ${KESTA_SIGNING_DIR}/driver-signing-key.pem CACHE INTERNAL "")
set(KESTA_DRIVER_SIGNING_CERT ${KESTA_SIGNING_DIR}/driver-signing-cert.der CACHE INTERNAL "")
set(KESTA_DRIVER_CERT_SOURCE ${KESTA_SIGNING_DIR}/driver_certificate.c)

add_custom_command(
  OUTPUT ${KESTA_DRIVER_SIGNING_KEY} ${KESTA_DRIVER_SIGNING_CERT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTA_SIGNING_DIR}
  COMMAND sh -c "umask 077 && exec \"$0\" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out \"$1\""
          ${KESTA_OPENSSL} ${KESTA_DRIVER_SIGNING_KEY}
  COMMAND ${KESTA_OPENSSL} req -new -x509 -key ${KESTA_DRIVER_SIGNING_KEY} -subj "/CN=KESTA driver signing"
          -days 36500 -addext "keyUsage=critical,digitalSignature" -addext "basicConstraints=critical,CA:FALSE"
          -outform DER -out ${KESTA_DRIVER_SIGNING_CERT}
  COMMENT "Making the driver-signing key"
  VERBATIM)
add_custom_command(
  OUTPUT ${KESTA_DRIVER_CERT_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DIN=${KESTA_DRIVER_SIGNING_CERT} -DOUT=${KESTA_DRIVER_CERT_SOURCE}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_certificate.cmake
  DEPENDS ${KESTA_DRIVER_SIGNING_CERT} ${CMAKE_CURRENT_LIST_DIR}/embed_certificate.cmake
  VERBATIM)
add_custom_target(kesta_driver_signing_key DEPENDS ${KESTA_DRIVER_SIGNING_KEY} ${KESTA_DRIVER_SIGNING_CERT})
target_sources(kesta_crypto PRIVATE ${KESTA_DRIVER_CERT_SOURCE})

# Writes <driver file>.sig.b64, the Base64 text of the driver's signature
# (the registry entry's "signature" value), after each build of the target.
function(kesta_sign_driver target)
  add_dependencies(${target} kesta_driver_signing_key)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${KESTA_OPENSSL} dgst -sha256 -sign ${KESTA_DRIVER_SIGNING_KEY} -out $<TARGET_FILE:${target}>.sig
            $<TARGET_FILE:${target}>
    COMMAND ${KESTA_OPENSSL} base64 -A -in $<TARGET_FILE:${target}>.sig -out $<TARGET_FILE:${target}>.sig.b64
    VERBATIM)
endfunction()

# kesta_driver(target): a token driver of the suite. It is signed
# (kesta_sign_driver) and carries no run path: the device layer loads it
# into a process that has the suite's libraries loaded already, and a vendor
# library it links by name is found by the dynamic linker's own search, as
# on the machine it is installed on (never one of the build tree). It is
# installed with its signature into <prefix>/lib/kesta/drivers, unchanged,
# so that the signature still fits the installed file.
function(kesta_driver target)
  kesta_sign_driver(${target})
  set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON)
  set_property(GLOBAL APPEND PROPERTY KESTA_LOADED_MODULES ${target})
  install(FILES $<TARGET_FILE:${target}> DESTINATION ${KESTA_INSTALL_PROGRAM_DIR}/drivers
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  install(FILES $<TARGET_FILE:${target}>.sig.b64 DESTINATION ${KESTA_INSTALL_PROGRAM_DIR}/drivers)
endfunction()
