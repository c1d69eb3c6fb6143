/*
 * Builds a small certificate hierarchy by running the openssl command in a temporary folder. Make
 * writes the configuration, creates two self-signed authorities and then has Issue sign the three
 * ready-made leaf certificates, in that order because each step reads files of the one before.
 * Every command goes through Run, which turns a failure into an error holding openssl's output. If
 * a step fails, the half-built object is destroyed and its folder goes with it.
 */
#include "support/tls/test_pki.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process/server_process.h"

namespace testsupport {

namespace {

// The command's own settings, so that the system's configuration adds nothing unforeseen.
constexpr std::string_view kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
[authority]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
)";

// Makes the text one word for the shell, so the blank in "/CN=Test CA" does not split it. The text
// itself must not contain a single quote.
std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

bool WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

base::Result<std::unique_ptr<TestPki>> TestPki::Make() {
  auto dir = MakeTempDir("pki");
  if (!dir) return base::Fail(dir.error());
  std::unique_ptr<TestPki> pki(new TestPki());
  pki->dir_ = *dir;
  if (!WriteFile(pki->dir_ + "/openssl.cnf", kConfig)) {
    return base::Fail(base::Error::New("cannot write " + pki->dir_ + "/openssl.cnf"));
  }
  if (auto err = pki->MakeAuthority("ca", "/O=Test/CN=Test CA", pki->ca_); err) {
    return base::Fail(err);
  }
  if (auto err = pki->MakeAuthority("other-ca", "/O=Other/CN=Other CA", pki->other_ca_); err) {
    return base::Fail(err);
  }
  // Both names are listed since a client may check the address it dialled or the host name;
  // TlsClient checks 127.0.0.1.
  auto server = pki->Issue("server", "/CN=localhost", "IP:127.0.0.1,DNS:localhost", "serverAuth");
  if (!server) return base::Fail(server.error());
  pki->server_ = *server;
  auto client = pki->Issue("client", kClientSubject, kClientNames);
  if (!client) return base::Fail(client.error());
  pki->client_ = *client;
  // Subject, names and usage equal those of the client above, so a server that refuses this one
  // does so because of its signer.
  auto foreign = pki->Issue("foreign-client", kClientSubject, kClientNames, "clientAuth", true);
  if (!foreign) return base::Fail(foreign.error());
  pki->foreign_client_ = *foreign;
  return pki;
}

TestPki::~TestPki() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

// The log is truncated by each command, so the error text holds the output of the failed command
// alone. Calls on one object must not overlap, as they share this log.
base::Error TestPki::Run(const std::string& command) const {
  const std::string log = dir_ + "/openssl.log";
  const std::string full = command + " >" + log + " 2>&1";
  if (std::system(full.c_str()) == 0) return {};
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  return base::Error::New(command + ": " + text.str());
}

// Creates the key and a self-signed certificate in one command, with extensions from the
// [authority] section of the configuration. -nodes leaves the key unencrypted, so openssl asks for
// no passphrase.
base::Error TestPki::MakeAuthority(std::string_view name, std::string_view subject,
                                   CertFiles& out) const {
  out.cert = dir_ + "/" + std::string(name) + ".pem";
  out.key = dir_ + "/" + std::string(name) + ".key";
  if (auto err = Run("openssl req -x509 -new -config " + dir_ +
                     "/openssl.cnf -extensions authority -newkey ec -pkeyopt "
                     "ec_paramgen_curve:P-256 -nodes -days 2 -subj " +
                     Quoted(subject) + " -keyout " + out.key + " -out " + out.cert);
      err) {
    return err;
  }
  ::chmod(out.key.c_str(), 0600);
  return {};
}

// Works in two steps: a new key with a signing request, then a certificate signed from that
// request. For the name "partner-2" it leaves partner-2.ext, .csr, .key and .pem in the folder, so
// reusing a name overwrites the earlier files, including those of "server" or "client".
base::Result<CertFiles> TestPki::Issue(std::string_view name, std::string_view subject,
                                       std::string_view alt_names, std::string_view usage,
                                       bool foreign) const {
  // This local does not get in the way of base::Fail below: a name before :: is looked up among
  // namespaces and types only.
  const std::string base = dir_ + "/" + std::string(name);
  CertFiles out{base + ".pem", base + ".key"};
  std::string extensions =
      "[leaf]\nbasicConstraints = CA:FALSE\n"
      "keyUsage = critical,digitalSignature\n"
      "extendedKeyUsage = " +
      std::string(usage) + "\n";
  // The line is left out entirely when there are no names, since openssl does not accept the
  // extension without a value.
  if (!alt_names.empty()) extensions += "subjectAltName = " + std::string(alt_names) + "\n";
  if (!WriteFile(base + ".ext", extensions)) {
    return base::Fail(base::Error::New("cannot write " + base + ".ext"));
  }
  if (auto err = Run("openssl req -new -config " + dir_ +
                     "/openssl.cnf -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj " +
                     Quoted(subject) + " -keyout " + out.key + " -out " + base + ".csr");
      err) {
    return base::Fail(err);
  }
  // The signer's files must exist by now, so Make creates both authorities before its first call
  // here.
  const CertFiles& signer = foreign ? other_ca_ : ca_;
  // The extensions are given at signing, from the [leaf] section of the .ext file, because the
  // request carries none. Both authorities draw on one serial file, which openssl creates at first
  // use and advances afterwards.
  if (auto err = Run("openssl x509 -req -in " + base + ".csr -CA " + signer.cert + " -CAkey " +
                     signer.key + " -CAcreateserial -CAserial " + dir_ +
                     "/serial -days 2 -extfile " + base + ".ext -extensions leaf -out " + out.cert);
      err) {
    return base::Fail(err);
  }
  ::chmod(out.key.c_str(), 0600);
  return out;
}

}  // namespace testsupport
