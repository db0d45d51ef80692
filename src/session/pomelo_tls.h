// TLS for the Pomelo client through OpenSSL memory BIOs: the client's loop owns the socket
// and moves ciphertext in and out; this layer only transforms bytes. The server's chain is
// verified against the system's trusted roots plus the bundle named by VOREL_CA_FILE, and its
// name (or address) against the host we connect to; TLS 1.2 at least. Verification is never
// switched off. A TlsChannel belongs to one connection and is used by one thread at a time;
// a TlsContext may be shared by channels on any thread once made.
#pragma once

#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace vorel::pomelo {

class TlsContext {
 public:
  // Trusted roots: the system's store and, when not empty, `extraCaFile` (PEM bundle).
  // Null with `error` set when OpenSSL cannot make the context.
  static std::unique_ptr<TlsContext> create(const std::string& extraCaFile, std::string* error);
  // The extra bundle from the environment variable VOREL_CA_FILE ("" when unset).
  static std::string caFileFromEnvironment();

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* handle() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

class TlsChannel {
 public:
  // `host` is a DNS name (sent as SNI and checked against the certificate's names) or an
  // IPv4/IPv6 address (checked against its address entries; no SNI).
  TlsChannel(const TlsContext& context, const std::string& host);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Starts the handshake (its first flight becomes pending ciphertext). False on a fault.
  [[nodiscard]] bool start();
  // Ciphertext from the peer; the decrypted application bytes are appended to `plain`.
  // False on a fault (a failed verification included). When the peer closed TLS the bytes
  // before its close are still appended and peerClosed() turns true.
  [[nodiscard]] bool receive(std::string_view cipher, std::string* plain);
  // Application bytes to send; held back until the handshake is done. False on a fault.
  [[nodiscard]] bool send(std::string_view plain);
  // The ciphertext produced since the last call, to be written to the socket.
  std::string takeCiphertext();

  bool established() const { return established_; }
  bool peerClosed() const { return peerClosed_; }
  // Why the last call failed.
  const std::string& error() const { return error_; }

 private:
  bool fail(const char* what, int sslError);
  bool flushHeldBack();

  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  bool established_ = false;
  bool peerClosed_ = false;
  std::string heldBack_;
  std::string error_;
};

}  // namespace vorel::pomelo
