#pragma once
// The host's half of pairing with a phone, as other hosts make it: a root key and
// certificate, a host key and certificate signed by the root, and a device
// certificate binding the phone's own public key, signed by the root. The phone
// keeps the three certificates; the host keeps them with both private keys in its
// pair record.
//
// Threading: safe from any thread.
#include <string>

namespace velmora::device::detail {

struct PairCertificates {
    std::string root_certificate, root_private_key;
    std::string host_certificate, host_private_key;
    std::string device_certificate;
};

// Makes fresh 2048-bit RSA keys and the certificates for the phone whose public key
// is `device_public_key` (lockdown's DevicePublicKey: PEM, PKCS#1 or SPKI). Throws a
// lockdown Failure when that key cannot be read.
PairCertificates make_pair_certificates(const std::string& device_public_key);

// A fresh random UUID in upper case, as host identifiers are written.
std::string random_host_id();

}  // namespace velmora::device::detail
