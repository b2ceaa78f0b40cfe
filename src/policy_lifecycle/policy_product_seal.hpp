#pragma once

// The seal of a lifecycle build: an allocated read-only ELF section "quenlith_seal" of exactly 64
// bytes holding the SHA-256 (64 lowercase hexadecimal characters) of the one product manifest or
// product removal declaration the build accepts. Only the entries of the lifecycle builds define it,
// once, at namespace scope:
//
//     QUENLITH_DEFINE_PRODUCT_SEAL();
//
// The placeholder is 64 NUL bytes; the sealing step replaces them after linking and before signing
// (objcopy --update-section quenlith_seal=<64-byte file>). PolicyProductManifest::sealedDigest()
// reads the section through the linker's __start_/__stop_ symbols.
#define QUENLITH_DEFINE_PRODUCT_SEAL()                                                                          \
    extern "C" const char quenlith_product_seal[64]                                                             \
        __attribute__((section("quenlith_seal"), used, retain, aligned(1))) = {}
