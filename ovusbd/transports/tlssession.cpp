/*
 * Runs the server side of a TLS session with mbedtls over a TlsTransport whose send, receive and
 * wait callbacks do the socket work. bioSend and bioReceive turn transport results into mbedtls
 * codes. While a CA chain is set, bioReceive also screens the client's Certificate records before
 * mbedtls parses them. tlsSessionInit comes first; tlsSessionHandshake then waits in bounded
 * slices against its deadlines and the stop flag, and read and write loop on mbedtls's want-read
 * and want-write answers. session->mutex is held around each mbedtls call, so close-notify from
 * another thread never runs at the same time.
 */
#include "ovusbd/transports/tlssession.h"

#include <errno.h>
#include <mbedtls/net_sockets.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ovusbd/base/log.h"
#include "ovusbd/clients/connectionlog.h"
#include "ovusbd/transports/tlsconfig.h"

namespace {

// Longest single wait of a handshake, so a stop request is seen quickly.
constexpr int kHandshakeSliceMs = 250;

// A zero-byte send or a transient errno makes mbedtls return WANT_WRITE, so the caller waits for
// the socket to be writable. Any other failure keeps its errno in lastTransportError and is
// reported as a reset (ECONNRESET, EPIPE) or as a plain send failure.
int bioSend(void* context, const unsigned char* data, size_t length) {
    auto* session = static_cast<TlsSession*>(context);
    const int rc = session->transport.send(session->transport.context, data, length);
    if (rc > 0) {
        return rc;
    }
    if (rc == 0 || rc == -EAGAIN || rc == -EWOULDBLOCK || rc == -EINTR) {
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    }
    session->lastTransportError = rc;
    return rc == -ECONNRESET || rc == -EPIPE ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

// Frees the buffered record and turns screening off, so bioReceive passes later bytes straight
// through. certificateVerdict is left as it was. Every exit of the handshake calls this, so the
// buffer never outlives it.
void endCertificateCheck(TlsSession* session) {
    free(session->certificateRecord);
    session->certificateRecord = nullptr;
    session->certificateFilled = 0;
    session->checkCertificates = false;
}

// The count bytes just delivered into data, while mbedtls waits for the
// client's Certificate message: collected with the record they belong to
// and judged once it is whole. mbedtls asks for a record's header, then for
// exactly its body, so nothing of the next record arrives here early.
// Returns count, or MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE for a chain over the
// bounds, so mbedtls never parses or verifies it.
int collectCertificateRecord(TlsSession* session, const unsigned char* data, int count) {
    // Sized for one header plus the largest plaintext body. Delivered bytes that would overflow it
    // mark the chain Malformed.
    constexpr size_t kCapacity = kTlsRecordHeader + kMaxPlainRecord;
    if (session->certificateRecord == nullptr) {
        session->certificateRecord = static_cast<uint8_t*>(malloc(kCapacity));
        session->certificateFilled = 0;
        // Without the buffer, screening stops for this session and mbedtls gets an allocation
        // error.
        if (session->certificateRecord == nullptr) {
            session->checkCertificates = false;
            return MBEDTLS_ERR_SSL_ALLOC_FAILED;
        }
    }
    if (size_t(count) > kCapacity - session->certificateFilled) {
        session->certificateVerdict = CertificateVerdict::Malformed;
        endCertificateCheck(session);
        return MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE;
    }
    memcpy(session->certificateRecord + session->certificateFilled, data, size_t(count));
    session->certificateFilled += size_t(count);
    // Each complete record that is not the Certificate message is dropped from the front, and what
    // remains is checked again.
    for (;;) {
        size_t recordLength = 0;
        const CertificateVerdict verdict = checkCertificateRecord(
            session->certificateRecord, session->certificateFilled, kClientCertificateLimits, &recordLength);
        switch (verdict) {
        case CertificateVerdict::NeedMore:
            return count;
        case CertificateVerdict::OtherRecord:
            // An alert or the like, which mbedtls may pass over to read
            // the next record in the same state.
            if (session->certificateFilled < recordLength) {
                return count;
            }
            // E.g. 12 bytes filled with a 7-byte record leaves 5 bytes, which are moved to the
            // front.
            session->certificateFilled -= recordLength;
            memmove(session->certificateRecord, session->certificateRecord + recordLength,
                    session->certificateFilled);
            continue;
        case CertificateVerdict::NoCertificate:
        // Screening ends once the record is judged, but its bytes are still returned for mbedtls
        // to parse.
        case CertificateVerdict::Acceptable:
            endCertificateCheck(session);
            return count;
        // Any other verdict is kept for the handshake's warning and fails the handshake before
        // mbedtls parses the chain.
        default:
            session->certificateVerdict = verdict;
            endCertificateCheck(session);
            return MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE;
        }
    }
}

// received counts every byte from the peer, and tlsSessionHandshake reads it to choose between the
// first-byte deadline and the overall one. Bytes are screened only while checking is on and
// mbedtls is in the client Certificate state.
int bioReceive(void* context, unsigned char* data, size_t length) {
    auto* session = static_cast<TlsSession*>(context);
    const int rc = session->transport.receive(session->transport.context, data, length);
    if (rc > 0) {
        session->received += uint64_t(rc);
        if (session->checkCertificates && session->ssl.state == MBEDTLS_SSL_CLIENT_CERTIFICATE) {
            return collectCertificateRecord(session, data, rc);
        }
        return rc;
    }
    if (rc == 0) {
        return rc;  // end of stream, which mbedtls reports as MBEDTLS_ERR_SSL_CONN_EOF
    }
    if (rc == -EAGAIN || rc == -EWOULDBLOCK || rc == -EINTR) {
        return MBEDTLS_ERR_SSL_WANT_READ;
    }
    session->lastTransportError = rc;
    return rc == -ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}

// E.g. 2 s and 500,000,000 ns give 2500.
long long nowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// A null flag means a stop can never be requested.
bool stopRequested(const uint8_t* flag) {
    return flag != nullptr && __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0;
}

int magnitude(int code) {
    return code < 0 ? -code : code;
}

// A record the peer causes: counted per source when the session knows it.
template <typename... Arguments>
void sessionLog(const TlsSession* session, int level, const char* format, Arguments... arguments) {
    // With a peer set, records go through logPeerMessage, so they count against that source.
    if (session->hasPeer) {
        logPeerMessage(session->peer, level, format, arguments...);
    } else {
        logMessage(level, format, arguments...);
    }
}

void logHandshakeError(const TlsSession* session, int code) {
    char text[256];
    sessionLog(session, 3, "Error -0x%04x during SSL handshake, %s", magnitude(code),
               tlsErrorText(code, text, sizeof text));
}

} // namespace

// Must run before any other call, since it initialises the mutex and the mbedtls context.
// certificateVerdict starts Acceptable, so only screening can change it. setUp stays false until
// mbedtls_ssl_setup succeeds, which tlsSessionCloseNotify checks.
void tlsSessionInit(TlsSession* session, const TlsTransport* transport) {
    pthread_mutex_init(&session->mutex, nullptr);
    mbedtls_ssl_init(&session->ssl);
    session->transport = *transport;
    session->lastTransportError = 0;
    session->setUp = false;
    session->hasPeer = false;
    session->peer = PeerSource{};
    session->firstByteTimeoutMs = 0;
    session->received = 0;
    session->checkCertificates = false;
    session->certificateRecord = nullptr;
    session->certificateFilled = 0;
    session->certificateVerdict = CertificateVerdict::Acceptable;
}

// A null peer sends later log records to the plain log. A first-byte timeout of 0 or less, or one
// not below the handshake timeout, leaves only the overall deadline in force.
void tlsSessionSetPeer(TlsSession* session, const PeerSource* peer, int firstByteTimeoutMs) {
    session->hasPeer = peer != nullptr;
    session->peer = peer != nullptr ? *peer : PeerSource{};
    session->firstByteTimeoutMs = firstByteTimeoutMs;
}

int tlsSessionHandshake(TlsSession* session, mbedtls_ssl_config* config, bool requireClientCerts, int timeoutMs,
                        const uint8_t* stopFlag) {
    char text[256];
    // Without a CA chain a client certificate proves nothing, and verifying
    // one still costs whatever its keys make it cost: none is asked for,
    // and one sent anyway is neither parsed nor verified (mbedtls skips the
    // Certificate state under VERIFY_NONE).
    const bool haveCa = config->ca_chain != nullptr;
    // Refused before setup, so setUp stays false and close-notify is skipped later.
    if (requireClientCerts && !haveCa) {
        sessionLog(session, 3, "Error, client certificates are required but no SSL CA file is set: client refused");
        return -EPROTO;
    }
    pthread_mutex_lock(&session->mutex);
    int rc = mbedtls_ssl_setup(&session->ssl, config);
    if (rc != 0) {
        pthread_mutex_unlock(&session->mutex);
        sessionLog(session, 3, "Error 0x%04x calling ssl_setup, %s", magnitude(rc),
                   tlsErrorText(rc, text, sizeof text));
        return -EPROTO;
    }
    session->setUp = true;
    // No CA gives VERIFY_NONE; a CA with certificates required gives VERIFY_REQUIRED; a CA alone
    // gives VERIFY_OPTIONAL.
    mbedtls_ssl_set_hs_authmode(&session->ssl, !haveCa             ? MBEDTLS_SSL_VERIFY_NONE
                                               : requireClientCerts ? MBEDTLS_SSL_VERIFY_REQUIRED
                                                                    : MBEDTLS_SSL_VERIFY_OPTIONAL);
    session->checkCertificates = haveCa;
    // The session itself is the bio context, so bioSend and bioReceive reach both the transport
    // and the screening state.
    mbedtls_ssl_set_bio(&session->ssl, session, bioSend, bioReceive, nullptr);
    pthread_mutex_unlock(&session->mutex);

    const long long started = nowMs();
    const long long deadline = started + timeoutMs;
    // A peer that has sent nothing yet gets the shorter first-byte bound.
    const int firstByte = session->firstByteTimeoutMs;
    // E.g. timeoutMs 10000 and firstByte 3000, started at 1000, give deadlines of 11000 and 4000;
    // until the first byte arrives the earlier one applies.
    const long long firstByteDeadline = firstByte > 0 && firstByte < timeoutMs ? started + firstByte : deadline;
    for (;;) {
        pthread_mutex_lock(&session->mutex);
        rc = mbedtls_ssl_handshake(&session->ssl);
        // received is read under the same lock as the handshake step, so the deadline chosen
        // matches the bytes that step saw.
        const uint64_t received = session->received;
        pthread_mutex_unlock(&session->mutex);
        if (rc == 0) {
            endCertificateCheck(session);
            return 0;
        }
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
            // A verdict other than Acceptable comes only from screening, so the refusal is logged
            // ahead of the mbedtls error.
            if (session->certificateVerdict != CertificateVerdict::Acceptable) {
                sessionLog(session, 4, "Warning, client certificate chain refused: %s",
                           certificateVerdictText(session->certificateVerdict));
            }
            logHandshakeError(session, rc);
            endCertificateCheck(session);
            return -EPROTO;
        }
        int waited = 0;
        // A zero from wait means the slice ran out with nothing ready, so the stop flag and the
        // deadline are checked again before the next slice. A positive answer retries the
        // handshake.
        while (waited == 0) {
            if (stopRequested(stopFlag)) {
                endCertificateCheck(session);
                return -ECANCELED;
            }
            const long long left = (received == 0 ? firstByteDeadline : deadline) - nowMs();
            if (left <= 0) {
                logHandshakeError(session, MBEDTLS_ERR_SSL_TIMEOUT);
                endCertificateCheck(session);
                return -ETIMEDOUT;
            }
            // No single wait lasts longer than kHandshakeSliceMs; e.g. with 90 ms left it waits 90
            // ms.
            waited = session->transport.wait(session->transport.context, rc == MBEDTLS_ERR_SSL_WANT_WRITE,
                                             int(left < kHandshakeSliceMs ? left : kHandshakeSliceMs));
        }
        if (waited < 0) {
            endCertificateCheck(session);
            // -ECANCELED from the transport is passed on like a stop request; any other failure
            // becomes -EPROTO.
            return waited == -ECANCELED ? -ECANCELED : -EPROTO;
        }
    }
}

// Returns the bytes read. It returns 0 for an orderly end, which covers close-notify, a clean EOF
// or a cancelled wait, and -ENODATA for a record cut short. Otherwise it returns -ECONNRESET or
// -EPROTO.
int tlsSessionRead(TlsSession* session, void* buffer, size_t length) {
    for (;;) {
        pthread_mutex_lock(&session->mutex);
        const int rc = mbedtls_ssl_read(&session->ssl, static_cast<unsigned char*>(buffer), length);
        pthread_mutex_unlock(&session->mutex);
        if (rc > 0) {
            return rc;
        }
        switch (rc) {
        case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
            return 0;
        case 0:  // mbedtls_ssl_read's end of stream
        case MBEDTLS_ERR_SSL_CONN_EOF: {
            // Bytes of a record already read: the peer cut the record short.
            pthread_mutex_lock(&session->mutex);
            // in_left is read under the mutex because another thread may be inside mbedtls.
            const size_t partial = session->ssl.in_left;
            pthread_mutex_unlock(&session->mutex);
            return partial > 0 ? -ENODATA : 0;
        }
        case MBEDTLS_ERR_NET_CONN_RESET:
            return -ECONNRESET;
        case MBEDTLS_ERR_SSL_WANT_READ:
        case MBEDTLS_ERR_SSL_WANT_WRITE: {
            // -1 waits without a limit, so only readiness, an error or cancellation ends the wait.
            const int waited = session->transport.wait(session->transport.context,
                                                       rc == MBEDTLS_ERR_SSL_WANT_WRITE, -1);
            if (waited == -ECANCELED) {
                return 0;
            }
            if (waited < 0) {
                return waited == -ECONNRESET ? -ECONNRESET : -EPROTO;
            }
            break;
        }
        default:
            return -EPROTO;
        }
    }
}

// Returns the bytes written. It returns -EAGAIN when a wait of timeoutMs passes with nothing ready
// and -EPIPE when the wait is cancelled. Otherwise it returns -ECONNRESET or -EPROTO.
int tlsSessionWrite(TlsSession* session, const void* buffer, size_t length, int timeoutMs) {
    for (;;) {
        pthread_mutex_lock(&session->mutex);
        const int rc = mbedtls_ssl_write(&session->ssl, static_cast<const unsigned char*>(buffer), length);
        pthread_mutex_unlock(&session->mutex);
        if (rc > 0) {
            return rc;
        }
        if (rc == MBEDTLS_ERR_NET_CONN_RESET) {
            return -ECONNRESET;
        }
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
            return -EPROTO;
        }
        // mbedtls keeps the unsent part of the record: the next call with
        // the same arguments sends it on.
        const int waited = session->transport.wait(session->transport.context, rc == MBEDTLS_ERR_SSL_WANT_WRITE,
                                                   timeoutMs);
        if (waited == 0) {
            return -EAGAIN;
        }
        if (waited == -ECANCELED) {
            return -EPIPE;
        }
        if (waited < 0) {
            return waited == -ECONNRESET ? -ECONNRESET : -EPROTO;
        }
    }
}

// Sends close-notify only for a session whose setup succeeded and whose handshake has finished;
// any other session is left alone.
void tlsSessionCloseNotify(TlsSession* session) {
    pthread_mutex_lock(&session->mutex);
    if (session->setUp && session->ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER) {
        mbedtls_ssl_close_notify(&session->ssl);
    }
    pthread_mutex_unlock(&session->mutex);
}

// Frees any screening buffer still held before freeing the mbedtls context and the mutex.
void tlsSessionFree(TlsSession* session) {
    endCertificateCheck(session);
    mbedtls_ssl_free(&session->ssl);
    pthread_mutex_destroy(&session->mutex);
}
