/*
 * Judges one TLS record that should carry the client's Certificate message before mbedtls does any
 * costly work on it. checkCertificateRecord walks the record header, the handshake header and the
 * certificate list by hand, and checks each length against the bytes present. checkCertificate
 * then lets mbedtls parse each DER entry, and checkKey bounds its public key. The first failing
 * check decides the verdict, and certificateVerdictText turns refusing verdicts into log text.
 */
#include "ovusbd/transports/certificaterecord.h"

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kHandshakeCertificate = 11;

// Big-endian reads of the TLS length fields; every caller has checked beforehand that the 2 or 3
// bytes are present.
uint32_t read16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}

uint32_t read24(const uint8_t* p) {
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// RSA keys are refused when the modulus or the public exponent has more bits than allowed: under
// kClientCertificateLimits a 4096-bit modulus with exponent 65537 (17 bits) passes, but a 4097-bit
// modulus or a 33-bit exponent does not. Any key type other than RSA and EC is refused.
CertificateVerdict checkKey(const mbedtls_pk_context& key, const CertificateLimits& limits) {
    switch (mbedtls_pk_get_type(&key)) {
    case MBEDTLS_PK_RSA: {
        const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(key);
        if (mbedtls_pk_get_bitlen(&key) > limits.maxRsaBits || mbedtls_mpi_bitlen(&rsa->E) > limits.maxRsaExponentBits) {
            return CertificateVerdict::KeyTooLarge;
        }
        return CertificateVerdict::Acceptable;
    }
    case MBEDTLS_PK_ECKEY:
    case MBEDTLS_PK_ECDSA:
        // Only the named curves mbedtls was built with parse at all; each
        // costs a bounded few milliseconds to verify.
        return CertificateVerdict::Acceptable;
    default:
        return CertificateVerdict::KeyTypeRefused;
    }
}

// Parses one DER certificate; mbedtls checks the key's own consistency
// (modulus bounds, exponent odd and below the modulus) without any
// signature work.
CertificateVerdict checkCertificate(const uint8_t* der, size_t length, const CertificateLimits& limits) {
    mbedtls_x509_crt certificate;
    mbedtls_x509_crt_init(&certificate);
    // Malformed stands unless parsing succeeds, and the certificate is freed on both paths.
    CertificateVerdict verdict = CertificateVerdict::Malformed;
    if (mbedtls_x509_crt_parse_der(&certificate, der, length) == 0) {
        verdict = checkKey(certificate.pk, limits);
    }
    mbedtls_x509_crt_free(&certificate);
    return verdict;
}

} // namespace

CertificateVerdict checkCertificateRecord(const uint8_t* bytes, size_t length, const CertificateLimits& limits,
                                          size_t* recordLength) {
    if (length < kTlsRecordHeader) {
        return CertificateVerdict::NeedMore;
    }
    // The record length is reported even for records that are not handshakes, so the caller can
    // step past exactly one record: length bytes 0x01 0x2C give 300, and *recordLength becomes
    // 305.
    const size_t body = read16(bytes + 3);
    *recordLength = kTlsRecordHeader + body;
    if (bytes[0] != kRecordHandshake) {
        return CertificateVerdict::OtherRecord;
    }
    // This is checked before completeness, so a header that claims more than 16384 bytes is
    // refused at once rather than answered with NeedMore.
    if (body > kMaxPlainRecord) {
        return CertificateVerdict::Malformed;
    }
    if (length < *recordLength) {
        return CertificateVerdict::NeedMore;
    }
    const uint8_t* message = bytes + kTlsRecordHeader;
    // Four bytes hold the handshake type and its 24-bit length.
    if (body < 4) {
        return CertificateVerdict::Malformed;
    }
    if (message[0] != kHandshakeCertificate) {
        return CertificateVerdict::NoCertificate;
    }
    const size_t messageLength = read24(message + 1);
    // The handshake message must fit in this one record and hold at least the 3-byte list length:
    // with a body of 100, messageLength may be 3 to 96.
    if (messageLength + 4 > body || messageLength < 3) {
        return CertificateVerdict::Malformed;
    }
    const size_t listLength = read24(message + 4);
    // The list must fill the message exactly: entries of 1000 and 1200 bytes give listLength
    // 3+1000+3+1200 = 2206 and messageLength 2209.
    if (listLength + 3 != messageLength) {
        return CertificateVerdict::Malformed;
    }
    if (listLength > limits.maxChainBytes) {
        return CertificateVerdict::ChainTooLarge;
    }
    const uint8_t* entry = message + 7;
    const uint8_t* end = entry + listLength;
    // Lengths and count first, so no certificate is parsed of a list that
    // is refused anyway.
    uint32_t count = 0;
    for (const uint8_t* p = entry; p < end;) {
        // Each entry needs its full 3-byte length, and a length of zero, or one that runs past the
        // list, is malformed.
        if (end - p < 3) {
            return CertificateVerdict::Malformed;
        }
        const size_t certificateLength = read24(p);
        if (certificateLength == 0 || certificateLength > size_t(end - p - 3)) {
            return CertificateVerdict::Malformed;
        }
        // With a limit of 4, a list of many small entries is refused at the fifth entry, without
        // walking the rest.
        if (++count > limits.maxCertificates) {
            return CertificateVerdict::TooManyCertificates;
        }
        p += 3 + certificateLength;
    }
    // The first pass proved every length, so this pass reads them unchecked; the first certificate
    // with a refusing verdict decides the result.
    for (const uint8_t* p = entry; p < end;) {
        const size_t certificateLength = read24(p);
        const CertificateVerdict verdict = checkCertificate(p + 3, certificateLength, limits);
        if (verdict != CertificateVerdict::Acceptable) {
            return verdict;
        }
        p += 3 + certificateLength;
    }
    return CertificateVerdict::Acceptable;
}

// Verdicts that refuse nothing (NeedMore, OtherRecord, NoCertificate, Acceptable) fall to the
// empty string.
const char* certificateVerdictText(CertificateVerdict verdict) {
    switch (verdict) {
    case CertificateVerdict::Malformed:
        return "malformed";
    case CertificateVerdict::TooManyCertificates:
        return "too many certificates";
    case CertificateVerdict::ChainTooLarge:
        return "chain too large";
    case CertificateVerdict::KeyTooLarge:
        return "key too large";
    case CertificateVerdict::KeyTypeRefused:
        return "key type not allowed";
    default:
        return "";
    }
}
