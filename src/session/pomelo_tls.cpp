/*
 * Runs the client side of TLS over two memory BIOs, so nothing here touches a socket. A TlsContext
 * settles the trusted roots, the lowest protocol version and peer verification; a TlsChannel takes
 * its SSL from that context and adds the host to match. Ciphertext enters through receive(), which
 * advances the handshake and then decrypts, while OpenSSL's output gathers in the outgoing BIO
 * until takeCiphertext() drains it. The caller must therefore drain after start(), receive() and
 * send() alike, since a handshake step produces output too. Text sent early waits in heldBack_ and
 * leaves with the call that completes the handshake.
 */
#include "session/pomelo_tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "util/log.h"
#include "util/system.h"
#include "util/trust_store.h"

namespace vorel::pomelo {

namespace {

bool isAddressLiteral(const std::string& host) { return isIpAddress(host); }

// Empties the thread's OpenSSL error queue, oldest entry first. SSL_get_error also looks at that
// queue, so an entry left behind could make a later harmless result look fatal; this is why the
// entry points clear it first.
std::string openSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

}  // namespace

// UTF-8, which OpenSSL's file calls take on Windows too.
std::string TlsContext::caFileFromEnvironment() { return environmentUtf8("VOREL_CA_FILE"); }

std::unique_ptr<TlsContext> TlsContext::create(const std::string& extraCaFile, std::string* error) {
  // The host ends while the network thread still runs TLS: OpenSSL must not tear its global
  // state down at exit. (Where OpenSSL was initialised before, this changes nothing.)
  static const bool initialised =
      OPENSSL_init_ssl(
          OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
          nullptr) == 1;
  // The static above is set once per process, so a failed initialisation is reported again by
  // every later call.
  if (!initialised) {
    *error = "OpenSSL could not be initialised";
    return nullptr;
  }
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    *error = "SSL_CTX_new: " + openSslErrors();
    return nullptr;
  }
  // From here the unique_ptr owns ctx, and the early return below frees it.
  std::unique_ptr<TlsContext> context(new TlsContext(ctx));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    *error = "cannot require TLS 1.2: " + openSslErrors();
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A store that cannot be read leaves fewer roots, never an unchecked peer.
  if (!loadSystemRoots(SSL_CTX_get_cert_store(ctx))) {
    logPrint("the system's trusted roots could not be loaded: %s\n", openSslErrors().c_str());
  }
  // A bundle that fails to load is only logged: the context is still returned and `error` stays
  // untouched.
  if (!extraCaFile.empty() &&
      SSL_CTX_load_verify_locations(ctx, extraCaFile.c_str(), nullptr) != 1) {
    logPrint("the trusted roots of %s could not be loaded: %s\n", extraCaFile.c_str(),
             openSslErrors().c_str());
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return context;
}

// Each SSL holds its own reference to the SSL_CTX, so channels may outlive this object.
TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// A constructor cannot return a failure: ssl_ stays null, error_ says why, and start(), receive()
// and send() then return false.
TlsChannel::TlsChannel(const TlsContext& context, const std::string& host) {
  ERR_clear_error();
  ssl_ = SSL_new(context.handle());
  if (!ssl_) {
    error_ = "SSL_new: " + openSslErrors();
    return;
  }
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (!in_ || !out_) {
    BIO_free(in_);
    BIO_free(out_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    error_ = "BIO_new failed";
    return;
  }
  // An empty memory BIO means "no bytes yet", not end of stream.
  BIO_set_mem_eof_return(in_, -1);
  // Ownership of both BIOs passes to ssl_ here; SSL_free releases them from now on.
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_connect_state(ssl_);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  bool named;
  if (isAddressLiteral(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    // A wildcard must fill a whole label: *.example.test can match, f*.example.test cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
  }
  if (!named) {
    // Without the name the peer could not be checked: refuse the channel.
    error_ = "cannot set the expected host " + host + ": " + openSslErrors();
    SSL_free(ssl_);
    ssl_ = nullptr;
    in_ = out_ = nullptr;
  }
}

TlsChannel::~TlsChannel() {
  if (ssl_) SSL_free(ssl_);
}

// Returns false so that callers can return its result directly. The SSL_get_error code must be
// taken before the call, because the queue it depends on is drained here.
bool TlsChannel::fail(const char* what, int sslError) {
  error_ = what;
  error_ += " (";
  error_ += std::to_string(sslError);
  error_ += ")";
  const long verify = ssl_ ? SSL_get_verify_result(ssl_) : X509_V_OK;
  if (verify != X509_V_OK) {
    error_ += ": certificate verification failed: ";
    error_ += X509_verify_cert_error_string(verify);
  }
  const std::string details = openSslErrors();
  if (!details.empty()) error_ += ": " + details;
  return false;
}

// With no input yet, the handshake writes its first flight and reports WANT_READ, so true means
// "under way", not "established".
bool TlsChannel::start() {
  if (!ssl_) return false;
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    established_ = true;
    return flushHeldBack();
  }
  const int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
  return fail("TLS handshake failed", err);
}

bool TlsChannel::receive(std::string_view cipher, std::string* plain) {
  if (!ssl_) return false;
  if (peerClosed_) return true;
  ERR_clear_error();
  if (!cipher.empty() && BIO_write(in_, cipher.data(), static_cast<int>(cipher.size())) !=
                             static_cast<int>(cipher.size())) {
    return fail("BIO_write failed", 0);
  }
  if (!established_) {
    const int rc = SSL_do_handshake(ssl_);
    if (rc != 1) {
      const int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
      return fail("TLS handshake failed", err);
    }
    established_ = true;
    // No return on success: the same chunk may already hold application data behind the last
    // handshake record, and the loop below must read it.
    if (!flushHeldBack()) return false;
  }
  char buf[16384];
  // One chunk can carry several records, or only part of one, so reading goes on until OpenSSL
  // asks for more input.
  for (;;) {
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      plain->append(buf, static_cast<size_t>(n));
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
    if (err == SSL_ERROR_ZERO_RETURN) {
      // What came before the close is still delivered.
      peerClosed_ = true;
      error_ = "the server closed the TLS session";
      return true;
    }
    return fail("TLS read failed", err);
  }
}

bool TlsChannel::send(std::string_view plain) {
  if (!ssl_ || peerClosed_) return false;
  if (!established_) {
    // True here means accepted, not encrypted: the bytes are lost if the handshake never
    // completes.
    heldBack_.append(plain);
    return true;
  }
  ERR_clear_error();
  // SSL_write has no defined result for zero bytes, so an empty text ends here.
  if (plain.empty()) return true;
  const int n = SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
  if (n != static_cast<int>(plain.size())) return fail("TLS write failed", SSL_get_error(ssl_, n));
  return true;
}

bool TlsChannel::flushHeldBack() {
  if (heldBack_.empty()) return true;
  std::string data;
  // Emptied before sending so nothing goes out twice. established_ must already be true, or send()
  // would put the text straight back.
  data.swap(heldBack_);
  return send(data);
}

std::string TlsChannel::takeCiphertext() {
  std::string out;
  if (!out_) return out;
  const size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return out;
  out.resize(pending);
  const int n = BIO_read(out_, out.data(), static_cast<int>(pending));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace vorel::pomelo
