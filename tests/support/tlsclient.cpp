/*
 * Builds a set of test certificates by running the openssl command-line tool in a directory, and
 * shares one such set between the test processes of a build through a cache directory guarded by a
 * lock file. The same file runs the client side of a TLS session with mbedTLS over a connected
 * socket. TlsRelay::start does the handshake before returning. When relaying is enabled it then
 * creates a socket pair and a stop pipe and starts run on a thread; run moves decrypted server
 * data to one end of the pair and encrypts what the test writes there back to the server. Without
 * relaying, the test drives the session itself through write, closeNotify and reset. The
 * destructor signals the stop pipe, joins the thread and closes whatever descriptors the relay
 * still owns.
 */
#include "tests/support/tlsclient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace tlsclient {

namespace {

// Runs one shell command with dir as its working directory and appends its stdout and stderr to
// openssl.log there, so a failure can later be reported with the tool's output. Any nonzero status
// from std::system counts as failure and puts only the command text into *error.
bool run(const std::string& dir, const std::string& command, std::string* error) {
    const std::string full = "cd '" + dir + "' && (" + command + ") >>openssl.log 2>&1";
    if (std::system(full.c_str()) != 0) {
        if (error) *error = command;
        return false;
    }
    return true;
}

// A missing file only makes the stream fail, so the result is then an empty string rather than an
// error.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Prints the magnitude of the code in hex after a literal minus sign, followed by the library's
// text; for example a code of -10 prints as "-0x000a" and then the message.
std::string errorText(int code) {
    char text[256];
    mbedtls_strerror(code, text, sizeof text);
    char line[320];
    snprintf(line, sizeof line, "-0x%04x %s", code < 0 ? -code : code, text);
    return line;
}

// Where the test processes of one build keep the set they share, and how
// long a set is used: its certificates are valid for 3 days.
constexpr const char* kCertificateCache = OVUSB_TEST_CERT_CACHE;
// Compared against the age of the ready marker. At one day a reused set still has at least two of
// its three days of validity left.
constexpr auto kCertificateCacheLife = std::chrono::hours(24);

// The paths of a set made in dir.
void fillPaths(const std::string& dir, TestCertificates* out) {
    out->dir = dir;
    out->caCert = dir + "/ca.crt";
    out->serverPem = dir + "/server.pem";
    out->serverCertOnly = dir + "/server.crt";
    out->clientCert = dir + "/client.crt";
    out->clientKey = dir + "/client.key";
    out->strangerCert = dir + "/stranger.crt";
    out->strangerKey = dir + "/stranger.key";
    out->emptyCrl = dir + "/empty.crl";
    out->revokedCrl = dir + "/revoked.crl";
    out->hugeExponentCert = dir + "/hugeexp.crt";
    out->hugeExponentKey = dir + "/hugeexp.key";
    out->shortChain = dir + "/shortchain.crt";
    // The key paths follow the leaf names (short, deep), while the chain files bundle each leaf
    // with its intermediates.
    out->shortChainKey = dir + "/short.key";
    out->deepChain = dir + "/deepchain.crt";
    out->deepChainKey = dir + "/deep.key";
}

// True only when the ready marker exists and is younger than kCertificateCacheLife. A missing
// marker sets error and so counts as stale, which sends the caller off to rebuild the set.
bool cacheFresh(const std::string& ready) {
    std::error_code error;
    auto written = std::filesystem::last_write_time(ready, error);
    return !error && std::filesystem::file_time_type::clock::now() - written < kCertificateCacheLife;
}

} // namespace

// The function-local static makes the set once per process, with thread-safe initialisation from
// the language. After a failure every later call returns the same empty set without retrying.
const TestCertificates& sharedTestCertificates() {
    static TestCertificates made = [] {
        // Making a set runs the openssl tool some forty times; each test
        // process would pay that. The first process of a build makes it
        // under a lock, the others wait for it and read it.
        TestCertificates certs;
        const std::string cache = kCertificateCache;
        const std::string ready = cache + "/ready";
        // The lock file sits beside the cache directory rather than inside it, because the
        // directory itself is deleted and replaced while the lock is held.
        int lock = open((cache + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // LOCK_EX blocks while another process builds the set. Closing the descriptor below
        // releases the lock, so waiters then find the ready marker.
        if (lock < 0 || flock(lock, LOCK_EX) != 0) {
            fprintf(stderr, "test certificates: cannot lock %s.lock: %s\n", cache.c_str(), strerror(errno));
            if (lock >= 0) close(lock);
            return certs;
        }
        std::string error;
        bool ok = true;
        // A stale or absent set is thrown away and a new one is built in a separate .making
        // directory. That directory is renamed to the cache path only once it is complete, so the
        // cache path never holds a partial set.
        if (!cacheFresh(ready)) {
            std::filesystem::remove_all(cache);
            const std::string making = cache + ".making";
            // Clears leftovers from an earlier builder that stopped before its rename.
            std::filesystem::remove_all(making);
            std::filesystem::create_directories(making);
            ok = makeTestCertificates(making, &certs, &error);
            if (ok) {
                // The marker is written last, inside the finished directory, so its presence and
                // timestamp stand for a complete set when cacheFresh reads it.
                std::ofstream(making + "/ready").put('\n');
                std::filesystem::rename(making, cache);
            }
        }
        // makeTestCertificates filled in paths under the .making directory. They are refilled here
        // for the cache path, which is also the only step taken when the cache was already fresh.
        if (ok) fillPaths(cache, &certs);
        close(lock);
        if (!ok) {
            fprintf(stderr, "test certificates: %s\n", error.c_str());
            // Drops any partly filled paths, so callers can test any single path for emptiness.
            certs = TestCertificates{};
        }
        return certs;
    }();
    return made;
}

// Runs the steps in order in dir and stops at the first failure. Later steps read files that
// earlier ones wrote (the CA key and certificate, the second CA, the CA database), so their order
// matters. The paths in *out are written only when every step succeeded.
bool makeTestCertificates(const std::string& dir, TestCertificates* out, std::string* error) {
    // The CRL steps give openssl ca a minimal configuration with an empty index and a CRL number.
    // The first CRL is generated before the revocation and the second after it, so only
    // revoked.crl lists client.crt. Intermediates i1 to i4 are each signed by the one before (ca
    // signs i1) with serials 11 to 14. The leaf short is signed by i1 with serial 21, and deep by
    // i4 with serial 24. Each chain file lists the leaf first and then its intermediates toward
    // the CA, without the CA itself.
    const char* steps[] = {
        "openssl ecparam -name prime256v1 -genkey -noout -out ca.key",
        "openssl req -x509 -new -key ca.key -out ca.crt -days 3 -subj '/CN=Test CA' -sha256",
        "openssl ecparam -name prime256v1 -genkey -noout -out other.key",
        "openssl req -x509 -new -key other.key -out other.crt -days 3 -subj '/CN=Other CA' -sha256",
        "openssl ecparam -name prime256v1 -genkey -noout -out server.key",
        "openssl req -new -key server.key -out server.csr -subj '/CN=localhost'",
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -set_serial 2 -out server.crt -days 3 -sha256",
        "cat server.crt server.key > server.pem",
        "openssl ecparam -name prime256v1 -genkey -noout -out client.key",
        "openssl req -new -key client.key -out client.csr -subj '/CN=client'",
        "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -set_serial 3 -out client.crt -days 3 -sha256",
        "openssl ecparam -name prime256v1 -genkey -noout -out stranger.key",
        "openssl req -new -key stranger.key -out stranger.csr -subj '/CN=stranger'",
        "openssl x509 -req -in stranger.csr -CA other.crt -CAkey other.key -set_serial 4 -out stranger.crt -days 3 "
        "-sha256",
        "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\ncrlnumber=crlnumber\\ndefault_md=sha256\\n"
        "default_crl_days=3\\n' > ca.cnf && : > index.txt && echo 01 > crlnumber",
        "openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.crt -out empty.crl",
        "openssl ca -config ca.cnf -revoke client.crt -keyfile ca.key -cert ca.crt",
        "openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.crt -out revoked.crl",
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt "
        "rsa_keygen_pubexp:18446744073709551617 -out hugeexp.key",
        "openssl req -new -key hugeexp.key -out hugeexp.csr -subj '/CN=huge exponent'",
        "openssl x509 -req -in hugeexp.csr -CA ca.crt -CAkey ca.key -set_serial 5 -out hugeexp.crt -days 3 -sha256",
        "printf 'basicConstraints=critical,CA:TRUE\\n' > intermediate.cnf",
        "prev=ca; for i in 1 2 3 4; do openssl ecparam -name prime256v1 -genkey -noout -out i$i.key && "
        "openssl req -new -key i$i.key -out i$i.csr -subj \"/CN=Intermediate $i\" && "
        "openssl x509 -req -in i$i.csr -CA $prev.crt -CAkey $prev.key -set_serial 1$i -out i$i.crt -days 3 "
        "-sha256 -extfile intermediate.cnf || exit 1; prev=i$i; done",
        "for leaf in short:i1 deep:i4; do name=${leaf%:*}; issuer=${leaf#*:}; serial=2${issuer#i}; "
        "openssl ecparam -name prime256v1 -genkey -noout -out $name.key && "
        "openssl req -new -key $name.key -out $name.csr -subj \"/CN=$name\" && "
        "openssl x509 -req -in $name.csr -CA $issuer.crt -CAkey $issuer.key -set_serial $serial -out $name.crt "
        "-days 3 -sha256 || exit 1; done",
        "cat short.crt i1.crt > shortchain.crt && cat deep.crt i4.crt i3.crt i2.crt i1.crt > deepchain.crt",
    };
    // openssl.log is appended to by every step, so on failure *error holds the failing command
    // followed by the output of all the steps run so far.
    for (const char* step : steps) {
        if (!run(dir, step, error)) {
            if (error) *error += "\n" + slurp(dir + "/openssl.log");
            return false;
        }
    }
    fillPaths(dir, out);
    return true;
}

// Keeps every mbedTLS object of one session in one heap allocation. The config points at
// generator, ca, cert and key, and the ssl context points at config and net, so none of them may
// move while the session lives.
struct TlsRelay::State {
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config config;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context generator;
    mbedtls_x509_crt ca;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    // Everything starts in its init state, so the destructor can free all of it even when start
    // fails partway.
    State() {
        mbedtls_net_init(&net);
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&config);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&generator);
        mbedtls_x509_crt_init(&ca);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
    }
    // The ssl context is freed first, before the config and the objects it refers to.
    ~State() {
        mbedtls_ssl_free(&ssl);
        // mbedtls_net_free closes net.fd, the socket start took over. reset sets the fd to -1
        // beforehand so it is not closed a second time.
        mbedtls_net_free(&net);
        mbedtls_ssl_config_free(&config);
        mbedtls_ctr_drbg_free(&generator);
        mbedtls_entropy_free(&entropy);
        mbedtls_x509_crt_free(&ca);
        mbedtls_x509_crt_free(&cert);
        mbedtls_pk_free(&key);
    }
};

// Seeds the generator, configures a client with optional server verification and an optional
// client certificate, then runs the handshake on the socket. Every failure returns null through
// fail. That destroys the relay, and with it State closes the socket it was given.
std::unique_ptr<TlsRelay> TlsRelay::start(int socket, const ClientOptions& options, std::string* error) {
    std::unique_ptr<TlsRelay> relay(new TlsRelay);
    relay->state_ = std::make_unique<State>();
    State& s = *relay->state_;
    // From here the socket belongs to State, including on every failing return below.
    s.net.fd = socket;
    auto fail = [&](const std::string& what, int code) {
        if (error) *error = what + " " + errorText(code);
        return nullptr;
    };
    int rc = mbedtls_ctr_drbg_seed(&s.generator, mbedtls_entropy_func, &s.entropy, nullptr, 0);
    if (rc != 0) return fail("seed", rc);
    rc = mbedtls_ssl_config_defaults(&s.config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) return fail("defaults", rc);
    mbedtls_ssl_conf_rng(&s.config, mbedtls_ctr_drbg_random, &s.generator);
    // Verification is required only when a CA file is given; otherwise the server's certificate is
    // not checked at all.
    if (!options.caCert.empty()) {
        if ((rc = mbedtls_x509_crt_parse_file(&s.ca, options.caCert.c_str())) != 0) return fail("ca", rc);
        mbedtls_ssl_conf_ca_chain(&s.config, &s.ca, nullptr);
        mbedtls_ssl_conf_authmode(&s.config, MBEDTLS_SSL_VERIFY_REQUIRED);
    } else {
        mbedtls_ssl_conf_authmode(&s.config, MBEDTLS_SSL_VERIFY_NONE);
    }
    if (!options.certFile.empty()) {
        if ((rc = mbedtls_x509_crt_parse_file(&s.cert, options.certFile.c_str())) != 0) return fail("cert", rc);
        // The key file is read only together with a certificate, so a keyFile without a certFile
        // is ignored.
        if ((rc = mbedtls_pk_parse_keyfile(&s.key, options.keyFile.c_str(), nullptr)) != 0) return fail("key", rc);
        if ((rc = mbedtls_ssl_conf_own_cert(&s.config, &s.cert, &s.key)) != 0) return fail("own cert", rc);
    }
    // Handshake reads go through mbedtls_net_recv_timeout, so a silent server makes a read return
    // a timeout error after handshakeTimeoutMs. That error is not a want code, so the loop below
    // fails instead of hanging.
    mbedtls_ssl_conf_read_timeout(&s.config, uint32_t(options.handshakeTimeoutMs));
    if ((rc = mbedtls_ssl_setup(&s.ssl, &s.config)) != 0) return fail("setup", rc);
    // The name checked against the server certificate is localhost, the CN given to the server
    // certificate. It is set only when verifying.
    if (!options.caCert.empty() && (rc = mbedtls_ssl_set_hostname(&s.ssl, "localhost")) != 0) {
        return fail("hostname", rc);
    }
    // Blocking mode makes sends and timed receives wait, though the handshake loop still retries
    // on want codes.
    mbedtls_net_set_block(&s.net);
    mbedtls_ssl_set_bio(&s.ssl, &s.net, mbedtls_net_send, nullptr, mbedtls_net_recv_timeout);
    while ((rc = mbedtls_ssl_handshake(&s.ssl)) != 0) {
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) return fail("handshake", rc);
    }
    // stopPipe_ stays -1 here, so the destructor neither signals nor joins a thread.
    if (!options.relay) {
        return relay;
    }
    int pair[2];
    // pair[0] becomes the plain end handed to the test and pair[1] the end run reads and writes.
    // The stop pipe is what lets the destructor wake run out of its blocking poll.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || pipe2(relay->stopPipe_, O_CLOEXEC) != 0) {
        if (error) *error = "socketpair";
        return nullptr;
    }
    relay->plainFd_ = pair[0];
    relay->innerFd_ = pair[1];
    // Reads wait at most this long for the rest of a record that poll
    // announced.
    mbedtls_ssl_conf_read_timeout(&s.config, 5000);
    // The thread holds a raw pointer; the destructor joins it before any member is destroyed.
    relay->thread_ = std::thread([r = relay.get()] { r->run(); });
    return relay;
}

// Wakes run through the stop pipe and joins it before closing anything, so run never polls a
// closed descriptor. plainFd_ is skipped once takePlainFd has given it away. state_ is destroyed
// after this body, closing the TLS socket last.
TlsRelay::~TlsRelay() {
    if (stopPipe_[1] >= 0) {
        char byte = 1;
        if (::write(stopPipe_[1], &byte, 1) < 0) {
        }
    }
    if (thread_.joinable()) thread_.join();
    if (plainFd_ >= 0) ::close(plainFd_);
    if (innerFd_ >= 0) ::close(innerFd_);
    for (int fd : stopPipe_) {
        if (fd >= 0) ::close(fd);
    }
}

// Reads the ssl context's client_auth field, which the client handshake sets when the server asked
// for a certificate. Every relay that start returns has finished its handshake.
bool TlsRelay::certificateRequested() const {
    return state_->ssl.client_auth != 0;
}

int TlsRelay::rawFd() const {
    return state_->net.fd;
}

// Retries only on want codes. It returns the number of bytes taken, which may be less than length,
// or a negative mbedTLS code.
int TlsRelay::write(const void* data, size_t length) {
    int rc;
    do {
        rc = mbedtls_ssl_write(&state_->ssl, static_cast<const unsigned char*>(data), length);
    } while (rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_WANT_READ);
    return rc;
}

// SO_LINGER with a zero time makes close send a TCP reset instead of a FIN and discard unsent
// data. Setting net.fd to -1 keeps State's destructor from closing it again; later TLS calls on
// this session have no socket.
void TlsRelay::reset() {
    linger abortive{1, 0};
    setsockopt(state_->net.fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(state_->net.fd);
    state_->net.fd = -1;
}

// Sends only the alert and ignores its result; the socket stays open until the relay is destroyed.
void TlsRelay::closeNotify() {
    mbedtls_ssl_close_notify(&state_->ssl);
}

// Hands ownership to the caller; from then on the destructor leaves the descriptor alone.
int TlsRelay::takePlainFd() {
    int fd = plainFd_;
    plainFd_ = -1;
    return fd;
}

// Ends when either side ends or the relay is destroyed; then shuts both
// streams down so each peer sees the end. What the server sends is buffered
// (up to a bound) toward the plain side without blocking, so a test that
// does not read holds up only that direction, as a real client would.
void TlsRelay::run() {
    State& s = *state_;
    // Once 1,048,576 bytes or more wait for the plain side, the TLS socket is no longer polled or
    // read. The server's further data then backs up in TCP instead of in this buffer. A single
    // read may still overshoot the bound by up to one buffer.
    constexpr size_t kBound = 1 << 20;
    // toPlainStart is a read cursor into toPlain. Sent bytes are not erased one by one; the vector
    // is cleared once it has all been sent, so the tail is never shifted.
    std::vector<unsigned char> toPlain;
    size_t toPlainStart = 0;
    // 16384 bytes is the largest TLS record plaintext, so one read can return a whole record. The
    // same buffer also carries the opposite direction.
    unsigned char buffer[16384];
    bool going = true;
    while (going) {
        const size_t buffered = toPlain.size() - toPlainStart;
        // mbedTLS may already hold received bytes that poll on the socket cannot report. In that
        // case poll must not block, and the read below runs anyway.
        const bool pending = buffered < kBound && mbedtls_ssl_check_pending(&s.ssl) != 0;
        // The first entry is the TLS socket, polled for input only while under the bound. The
        // second is the plain side, polled for input always and for output while anything is
        // buffered. The third is the stop pipe.
        pollfd fds[3] = {{s.net.fd, short(buffered < kBound ? POLLIN : 0), 0},
                         {innerFd_, short(POLLIN | (buffered > 0 ? POLLOUT : 0)), 0},
                         {stopPipe_[0], POLLIN, 0}};
        int ready = poll(fds, 3, pending ? 0 : -1);
        if (ready < 0 && errno == EINTR) continue;
        // On a stop or a poll failure the buffered server data is dropped, so the drain after the
        // loop does not wait on it.
        if (ready < 0 || fds[2].revents != 0) {
            toPlain.clear();
            toPlainStart = 0;
            break;
        }
        // POLLHUP and POLLERR also lead to a read, so mbedTLS reports the end or the error and the
        // loop stops.
        if (pending || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            int rc = mbedtls_ssl_read(&s.ssl, buffer, sizeof buffer);
            if (rc > 0) {
                toPlain.insert(toPlain.end(), buffer, buffer + rc);
            } else if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
                closeNotify_ = true;
                going = false;
            } else if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE &&
                       rc != MBEDTLS_ERR_SSL_TIMEOUT) {
                going = false;
            }
        }
        // Sends on every pass, not only after POLLOUT, because freshly read data can often go out
        // at once. MSG_DONTWAIT keeps a test that is not reading from blocking the thread, and
        // MSG_NOSIGNAL avoids SIGPIPE when the test has closed its end.
        if (toPlain.size() > toPlainStart) {
            ssize_t n = ::send(innerFd_, toPlain.data() + toPlainStart, toPlain.size() - toPlainStart,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                toPlainStart += size_t(n);
                if (toPlainStart == toPlain.size()) {
                    toPlain.clear();
                    toPlainStart = 0;
                }
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                going = false;
            }
        }
        // Checked only while still going, so nothing is written toward a server that has already
        // ended.
        if (going && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t n = ::recv(innerFd_, buffer, sizeof buffer, MSG_DONTWAIT);
            // End of file or a hard error on the plain side ends the session with a close_notify,
            // which the server receives before the shutdowns below.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                mbedtls_ssl_close_notify(&s.ssl);
                going = false;
            } else if (n > 0) {
                size_t done = 0;
                // ssl_write may take fewer bytes than offered, so the loop writes the whole chunk
                // before polling again, blocking on the socket when the server is slow to read.
                while (going && done < size_t(n)) {
                    int rc = mbedtls_ssl_write(&s.ssl, buffer + done, size_t(n) - done);
                    if (rc > 0) {
                        done += size_t(rc);
                    } else if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
                        going = false;
                    }
                }
            }
        }
    }
    // What the server sent before it ended still reaches the plain side.
    while (toPlain.size() > toPlainStart) {
        pollfd out{innerFd_, POLLOUT, 0};
        // Waits at most one second for room each time. A plain side that stays full or is closed
        // ends the drain, and the rest is dropped.
        if (poll(&out, 1, 1000) != 1) break;
        ssize_t n = ::send(innerFd_, toPlain.data() + toPlainStart, toPlain.size() - toPlainStart, MSG_NOSIGNAL);
        if (n <= 0) break;
        toPlainStart += size_t(n);
    }
    ::shutdown(s.net.fd, SHUT_RDWR);
    ::shutdown(innerFd_, SHUT_RDWR);
    // Set last, after both shutdowns, so a test that sees ended can rely on both peers having seen
    // the end.
    ended_ = true;
}

} // namespace tlsclient
