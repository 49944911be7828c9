#pragma once

// Certificates for the TLS fakes (the storage daemon, the MQTT broker).

#include <string>

namespace keelbox::fakes {

// A certificate and its private key, PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate for 127.0.0.1 and localhost (EC P-256, valid for a day) that is its
// own CA: give cert_pem to the client as the CA file. Each call makes a new key, so two
// identities do not trust each other.
TlsIdentity MakeSelfSignedCert();

}  // namespace keelbox::fakes
