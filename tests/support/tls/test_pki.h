// Certificates and keys for TLS tests, made with the openssl command in a temporary folder
// that goes with the object: an authority, a server certificate for 127.0.0.1 and localhost
// that it signed, a client certificate that it signed, and a client certificate with the same
// names signed by an authority of its own, which a server trusting the first does not trust.
// Keys are P-256, readable by their owner alone; certificates are valid for two days.
//
// Thread-safety: made by one test thread; afterwards only read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace testsupport {

struct CertFiles {
  std::string cert;  // PEM
  std::string key;   // PEM, mode 0600
};

class TestPki {
 public:
  // The subject and the subject alternative names of `client()` and `foreign_client()`.
  static constexpr std::string_view kClientSubject = "/O=Bank/CN=partner-1";
  static constexpr std::string_view kClientNames =
      "DNS:partner-1.bank.test,email:ops@bank.test,URI:urn:partner:1,IP:127.0.0.2";

  // Fails with the openssl command's complaint when a step fails.
  static base::Result<std::unique_ptr<TestPki>> Make();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
  ~TestPki();

  const std::string& dir() const { return dir_; }
  // The authority's certificate (PEM), for clients to verify the server and for the server to
  // verify clients.
  const std::string& ca_cert() const { return ca_.cert; }
  const CertFiles& server() const { return server_; }
  const CertFiles& client() const { return client_; }
  const CertFiles& foreign_client() const { return foreign_client_; }

  // Another certificate with its own key, for a client ("clientAuth") or a server
  // ("serverAuth"), signed by the authority or, with `foreign`, by the other one. `name` names
  // its files; `subject` is in the openssl command's form ("/O=Bank/CN=partner-2"); `alt_names`
  // as in kClientNames, or empty for none.
  base::Result<CertFiles> Issue(std::string_view name, std::string_view subject,
                                std::string_view alt_names, std::string_view usage = "clientAuth",
                                bool foreign = false) const;

 private:
  TestPki() = default;
  base::Error MakeAuthority(std::string_view name, std::string_view subject, CertFiles& out) const;
  base::Error Run(const std::string& command) const;

  std::string dir_;
  CertFiles ca_;
  CertFiles other_ca_;
  CertFiles server_;
  CertFiles client_;
  CertFiles foreign_client_;
};

}  // namespace testsupport
