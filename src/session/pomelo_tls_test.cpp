/*
 * Tests TlsChannel against a real OpenSSL server in the same process, with no socket between them.
 * Certificates runs the openssl tool to make a fresh CA and a server certificate, MemoryServer
 * loads the latter, and pump() carries ciphertext between the two ends until both fall silent. The
 * tests vary the host asked for, the CA trusted and the moment the server closes. A client must be
 * started before the first pump, or there is no first flight to carry.
 */
#include "session/pomelo_tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/test_folder.h"
#include "util/test_process.h"

namespace vorel::pomelo {
namespace {

// A CA and a server certificate for one name and one address, made with openssl.
class Certificates {
 public:
  Certificates() {
    const auto file = [&](const char* name) { return dir_ / name; };
    // -nodes leaves the keys unencrypted, so no step stops to ask for a passphrase.
    const std::string ec[] = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    const std::string ext =
        dir_.write("ext.cnf", "subjectAltName=DNS:files.example.test,IP:127.0.0.9\n");
    // The order matters: the third step signs the request made by the second with the CA key made
    // by the first. The server's subject is just "tls test", so a host can match only through the
    // subjectAltName entries.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", ec[0], ec[1], ec[2], ec[3], ec[4], "-keyout", file("ca.key"),
         "-out", file("ca.pem"), "-days", "2", "-subj", "/CN=tls test CA"},
        {"openssl", "req", ec[0], ec[1], ec[2], ec[3], ec[4], "-keyout", file("server.key"), "-out",
         file("server.csr"), "-subj", "/CN=tls test"},
        {"openssl", "x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
         file("ca.key"), "-CAcreateserial", "-out", file("server.pem"), "-days", "2", "-extfile",
         ext},
    };
    ok_ = true;
    for (const auto& step : steps) {
      testutil::TestProcess openssl;
      // The && stops at the first failure: later steps, which need the earlier files, are not
      // started and ok() stays false.
      ok_ = ok_ && openssl.start("openssl", step, false) && openssl.wait() == 0;
    }
  }
  bool ok() const { return ok_; }
  std::string file(const char* name) const { return dir_ / name; }

 private:
  testutil::TestFolder dir_;
  bool ok_ = false;
};

// An OpenSSL server over memory BIOs, pumped by hand against a TlsChannel.
class MemoryServer {
 public:
  explicit MemoryServer(const Certificates& certs) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, certs.file("server.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, certs.file("server.key").c_str(), SSL_FILETYPE_PEM);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    // ssl_ owns both BIOs from here, so the destructor frees only ssl_ and ctx_.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~MemoryServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // Moves bytes both ways until neither side has anything more to say. False when the
  // client failed.
  bool pump(TlsChannel& client, std::string* clientPlain) {
    // With TLS 1.3, round one carries the client's hello over and the server's flight back; round
    // two brings the client's Finished together with its held-back text. The cap keeps a faulty
    // exchange from looping forever, and reaching it also returns true, so tests check
    // established() or the received text as well.
    for (int round = 0; round < 20; ++round) {
      const std::string toServer = client.takeCiphertext();
      if (!toServer.empty()) BIO_write(in_, toServer.data(), static_cast<int>(toServer.size()));
      // The result is ignored because waiting for the next flight also counts as "not done"; a
      // client that rejects the server shows up through receive() below.
      if (!SSL_is_init_finished(ssl_)) SSL_do_handshake(ssl_);
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) received_.append(buf, n);
      std::string toClient(BIO_ctrl_pending(out_), '\0');
      if (!toClient.empty()) BIO_read(out_, toClient.data(), static_cast<int>(toClient.size()));
      // Both directions were sampled before receive() runs, so whatever that call produces is
      // collected in the next round, and only a fully silent round ends the loop.
      if (toServer.empty() && toClient.empty()) return true;
      if (!client.receive(toClient, clientPlain)) return false;
    }
    return true;
  }

  // Only fills the outgoing BIO; the client sees the text at the next pump().
  void write(const std::string& text) {
    SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
  }
  // Queues the close notice behind anything already written and does not wait for the client's
  // own.
  void closeNotify() { SSL_shutdown(ssl_); }
  std::string serverName() const {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
  }
  const std::string& received() const { return received_; }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  std::string received_;
};

TEST(TlsChannel, VerifiesTheServerAgainstTheNameOrAddressAskedFor) {
  Certificates certs;
  ASSERT_TRUE(certs.ok());
  std::string error;
  auto context = TlsContext::create(certs.file("ca.pem"), &error);
  ASSERT_TRUE(context) << error;
  const struct {
    const char* host;
    bool verified;
    const char* sni;  // what the server saw
  } cases[] = {
      {"files.example.test", true, "files.example.test"},
      {"FILES.Example.Test", true, "FILES.Example.Test"},
      {"other.example.test", false, "other.example.test"},
      {"example.test", false, "example.test"},
      {"127.0.0.9", true, ""},  // addresses travel without SNI
      {"127.0.0.8", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    MemoryServer server(certs);
    TlsChannel client(*context, c.host);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(client.send("hello"));  // held back until the handshake is done
    std::string plain;
    const bool ok = server.pump(client, &plain);
    EXPECT_EQ(ok && client.established(), c.verified) << client.error();
    // Holds for refused names too: SNI travels in the client's first message, before it has seen a
    // certificate.
    EXPECT_EQ(server.serverName(), c.sni);
    if (c.verified) {
      EXPECT_EQ(server.received(), "hello");
    } else {
      EXPECT_NE(client.error().find("certificate verification failed"), std::string::npos)
          << client.error();
      // The held-back "hello" must not leave the client when verification fails.
      EXPECT_EQ(server.received(), "");
    }
  }
}

// The host is one the certificate covers, so only the chain can fail. Both CAs bear the same
// subject name and differ in their keys, which shows that a matching issuer name is not enough.
TEST(TlsChannel, RefusesAServerFromACaItWasNotGiven) {
  Certificates certs;
  Certificates others;
  ASSERT_TRUE(certs.ok() && others.ok());
  std::string error;
  auto context = TlsContext::create(others.file("ca.pem"), &error);
  ASSERT_TRUE(context);
  MemoryServer server(certs);
  TlsChannel client(*context, "files.example.test");
  ASSERT_TRUE(client.start());
  std::string plain;
  EXPECT_FALSE(server.pump(client, &plain));
  EXPECT_FALSE(client.established());
}

TEST(TlsChannel, DeliversWhatCameBeforeTheServersClose) {
  Certificates certs;
  ASSERT_TRUE(certs.ok());
  std::string error;
  auto context = TlsContext::create(certs.file("ca.pem"), &error);
  ASSERT_TRUE(context);
  MemoryServer server(certs);
  TlsChannel client(*context, "files.example.test");
  ASSERT_TRUE(client.start());
  std::string plain;
  ASSERT_TRUE(server.pump(client, &plain));
  ASSERT_TRUE(client.established());
  // The text and the close notice are queued together, so a single receive() meets both and has to
  // append "kick" before it reports the close.
  server.write("kick");
  server.closeNotify();
  EXPECT_TRUE(server.pump(client, &plain));
  EXPECT_EQ(plain, "kick");
  EXPECT_TRUE(client.peerClosed());
}

}  // namespace
}  // namespace vorel::pomelo
