// An emulator's own TLS identity: a throw-away certificate authority and a server certificate
// it signs for 127.0.0.1 and localhost, made fresh at every start. Clients trust the authority
// file in addition to the system's (VELBROOK_EXTRA_CA_FILE), so verification stays on.
#pragma once

#include <string>

namespace velbrook::emulator_support {

struct CertificateFiles {
  std::string ca_file;    // the authority's certificate (PEM)
  std::string cert_file;  // the server certificate (PEM)
  std::string key_file;   // the server's private key (PEM, mode 0600)
};

// Generates both certificates into folder. Raises velbrook::Error.
CertificateFiles generate_certificates(const std::string& folder);

}  // namespace velbrook::emulator_support
