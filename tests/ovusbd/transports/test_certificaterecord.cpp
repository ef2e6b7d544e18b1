// The check of the record that carries a client's certificate chain, on
// records built from the test certificates.
#include <gtest/gtest.h>

#include <mbedtls/x509_crt.h>

#include <string>
#include <vector>

#include "ovusbd/transports/certificaterecord.h"
#include "tests/support/tlsclient.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The test certificates are loaded once and shared by every test.
const tlsclient::TestCertificates& certs = tlsclient::sharedTestCertificates();

// The DER of every certificate in a PEM file, in file order.
std::vector<Bytes> derOf(const std::string& path) {
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    std::vector<Bytes> out;
    if (mbedtls_x509_crt_parse_file(&chain, path.c_str()) == 0) {
        // The walk stops at a node with no raw bytes, so a file that fails to parse gives an empty
        // vector.
        for (const mbedtls_x509_crt* c = &chain; c != nullptr && c->raw.len > 0; c = c->next) {
            out.emplace_back(c->raw.p, c->raw.p + c->raw.len);
        }
    }
    mbedtls_x509_crt_free(&chain);
    return out;
}

// Writes a 24-bit big-endian length, as TLS handshake lengths are written; 1000 becomes 00 03 E8.
void put24(Bytes& out, size_t value) {
    out.push_back(uint8_t(value >> 16));
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

// Frames a TLS record: the content type, version bytes 3,3, then the body length as 16 bits
// big-endian; a 2-byte body gives 7 bytes in all.
Bytes record(uint8_t type, const Bytes& body) {
    Bytes out = {type, 3, 3, uint8_t(body.size() >> 8), uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A handshake record with one Certificate message holding the chain.
Bytes certificateRecord(const std::vector<Bytes>& chain) {
    Bytes list;
    for (const Bytes& der : chain) {
        put24(list, der.size());
        list.insert(list.end(), der.begin(), der.end());
    }
    // Handshake type 11 is followed by the message length, which is the list plus its own 3-byte
    // length field, then the list length and each entry with its 24-bit length.
    Bytes message = {11};
    put24(message, list.size() + 3);
    put24(message, list.size());
    message.insert(message.end(), list.begin(), list.end());
    return record(22, message);
}

// Runs the check against the client limits; the record length it reports is passed back only when
// asked for.
CertificateVerdict check(const Bytes& bytes, size_t* recordLength = nullptr) {
    size_t length = 0;
    const CertificateVerdict verdict =
        checkCertificateRecord(bytes.data(), bytes.size(), kClientCertificateLimits, &length);
    if (recordLength != nullptr) *recordLength = length;
    return verdict;
}

TEST(CertificateRecord, Verdicts) {
    ASSERT_FALSE(certs.clientCert.empty());
    const std::vector<Bytes> client = derOf(certs.clientCert);
    const std::vector<Bytes> shortChain = derOf(certs.shortChain);
    const std::vector<Bytes> deepChain = derOf(certs.deepChain);
    const std::vector<Bytes> hugeExponent = derOf(certs.hugeExponentCert);
    ASSERT_EQ(client.size(), 1u);
    ASSERT_EQ(shortChain.size(), 2u);
    ASSERT_EQ(deepChain.size(), 5u);
    ASSERT_EQ(hugeExponent.size(), 1u);

    Bytes wholeClient = certificateRecord(client);
    Bytes listTooShort = wholeClient;
    // The list length sits at bytes 9 to 11 after the 5-byte record header, the type and the
    // message length, so byte 11 is its low byte.
    listTooShort[11]--;  // the list length no longer matches the message
    Bytes entryPastList = certificateRecord({Bytes(40, 0x30)});
    // Byte 12 is the high byte of the first entry's length, so 00 00 28 becomes 29 00 28, which is
    // 2686016, far past a 43-byte list.
    entryPastList[12] = 41;
    Bytes notDer = certificateRecord({Bytes(40, 0x30)});
    // 0x4001 is 16385, one over the 16384-byte body this record may carry.
    Bytes oversized = {22, 3, 3, 0x40, 0x01};  // 16385 bytes of body
    Bytes clientKeyExchange = record(22, {16, 0, 0, 2, 1, 2});
    // Four entries of 3100 bytes, each with a 3-byte length, give a 12412-byte list.
    std::vector<Bytes> bulky(4, Bytes(3100, 0x30));  // over 12 KiB in all
    // Lists of exactly the bound and one byte over it, each entry counted
    // with its 3-byte length: the bound passes on to the later checks.
    const uint32_t bound = kClientCertificateLimits.maxChainBytes;
    auto listOf = [](uint32_t bytes, size_t entries) {
        std::vector<Bytes> chain;
        for (size_t i = 0; i < entries; i++) {
            // Each entry takes bytes/entries minus its 3-byte length, and the last also takes the
            // remainder, so the list totals exactly `bytes`; for 10 over 3 the shares are 0, 0 and
            // 1, giving (0+3)+(0+3)+(1+3).
            const size_t share = bytes / entries - 3 + (i + 1 == entries ? bytes % entries : 0);
            chain.emplace_back(share, 0x30);
        }
        return chain;
    };
    // The 7 counts the handshake type, the message length and the list length, which confirms that
    // listOf hit the bound exactly.
    ASSERT_EQ(certificateRecord(listOf(bound, 5)).size(), kTlsRecordHeader + 7 + bound);
    ASSERT_EQ(certificateRecord(listOf(bound + 1, 4)).size(), kTlsRecordHeader + 7 + bound + 1);

    struct Row {
        const char* what;
        Bytes bytes;
        CertificateVerdict verdict;
    };
    const std::vector<Row> rows = {
        {"header incomplete", {22, 3, 3, 0}, CertificateVerdict::NeedMore},
        {"body incomplete", Bytes(wholeClient.begin(), wholeClient.end() - 1), CertificateVerdict::NeedMore},
        {"alert", record(21, {1, 0}), CertificateVerdict::OtherRecord},
        {"record over 16 KiB", oversized, CertificateVerdict::Malformed},
        {"handshake header cut", record(22, {11, 0}), CertificateVerdict::Malformed},
        {"no certificate sent", clientKeyExchange, CertificateVerdict::NoCertificate},
        {"empty list", certificateRecord({}), CertificateVerdict::Acceptable},
        {"one EC certificate", wholeClient, CertificateVerdict::Acceptable},
        {"leaf and intermediate", certificateRecord(shortChain), CertificateVerdict::Acceptable},
        {"five certificates", certificateRecord(deepChain), CertificateVerdict::TooManyCertificates},
        {"RSA exponent 2^64+1", certificateRecord(hugeExponent), CertificateVerdict::KeyTooLarge},
        {"list length mismatch", listTooShort, CertificateVerdict::Malformed},
        {"entry past the list", entryPastList, CertificateVerdict::Malformed},
        {"entry not DER", notDer, CertificateVerdict::Malformed},
        {"list over 12 KiB", certificateRecord(bulky), CertificateVerdict::ChainTooLarge},
        {"list at the bound, entries not DER", certificateRecord(listOf(bound, 4)), CertificateVerdict::Malformed},
        {"list at the bound, five entries", certificateRecord(listOf(bound, 5)),
         CertificateVerdict::TooManyCertificates},
        {"list one byte over the bound", certificateRecord(listOf(bound + 1, 4)), CertificateVerdict::ChainTooLarge},
    };
    for (const Row& row : rows) {
        // The verdicts are compared as ints so that a mismatch prints readable numbers.
        EXPECT_EQ(int(check(row.bytes)), int(row.verdict)) << row.what;
    }
    size_t length = 0;
    EXPECT_EQ(check(record(21, {1, 0}), &length), CertificateVerdict::OtherRecord);
    // For a non-certificate record the length is still filled in as header plus body, 5 + 2.
    EXPECT_EQ(length, 7u) << "an other record's length, so the caller can pass over it";
}

} // namespace
