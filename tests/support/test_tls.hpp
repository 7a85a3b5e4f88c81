/*
 * Builds an in-memory, self-signed P-256 certificate authority and uses its key to sign server
 * certificates, handing both out as PEM text. The authority's certificate and each issued one go
 * through fill for version, serial, validity and subject, through extend for X.509v3 extensions
 * issued by the authority, and through sign with SHA-256.
 */
#pragma once
// Test helper: a certificate authority made in memory, and server certificates it issues, so
// TLS tests can trust their own CA through SSL_CERT_FILE.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace calvenmoor::testing {

// Both fields are PEM text; the key is written unencrypted.
struct PemPair {
  std::string certificate;
  std::string private_key;
};

class TestCertificateAuthority {
 public:
  // Setting the issuer to its own subject makes the certificate self-signed; CA:TRUE and
  // keyCertSign let verifiers accept it as an issuer. All fields are set before sign, whose
  // signature covers them.
  explicit TestCertificateAuthority(const std::string& name) : key_(new_key()), cert_(X509_new(), X509_free) {
    fill(cert_.get(), name, key_.get());
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    extend(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    extend(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    sign(cert_.get(), key_.get());
  }

  std::string certificate_pem() const { return pem_of(cert_.get()); }

  // A server certificate for `dns_name`, signed by this authority.
  PemPair issue(const std::string& dns_name) const {
    Key key = new_key();
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    fill(cert.get(), dns_name, key.get());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
    // Hostname checks match this entry: issuing for "localhost" gives "DNS:localhost".
    extend(cert.get(), cert_.get(), NID_subject_alt_name, ("DNS:" + dns_name).c_str());
    extend(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
    sign(cert.get(), key_.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // Null cipher and password write the private key unencrypted.
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return {pem_of(cert.get()), bio_text(bio.get())};
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

  static Key new_key() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("EVP_EC_gen failed");
    return key;
  }
  static void fill(X509* cert, const std::string& common_name, EVP_PKEY* key) {
    // One counter for the whole process, so every certificate made by any authority gets a
    // distinct serial, starting at 1.
    static long serial = 1;
    // The value 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from 3600 s before now until 86400 s after.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  }
  static void extend(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so this one is freed here.
    X509_EXTENSION_free(extension);
  }
  static void sign(X509* cert, EVP_PKEY* key) {
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
  }
  static std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The returned length covers the BIO's own buffer, which the string copies before the BIO is
    // freed.
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
  }
  static std::string pem_of(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    return bio_text(bio.get());
  }

  Key key_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_;
};

}  // namespace calvenmoor::testing
