// S/MIME test material made by the openssl CLI in a temporary folder: self-signed RSA and
// EC certificates (one with past validity, made by "openssl ca"), signed and encrypted
// messages in every form the incoming analysis must read, and key-store rows for them.
#pragma once

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "crypto/key_store.h"
#include "crypto/smime_certificate.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::crypto::testing {

class OpensslMaker {
 public:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  void run(std::vector<std::string> args) const {
    args.insert(args.begin(), "openssl");
    auto out = corvane::testing::run_program(args);
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  // name.key and name.pem; `ext` are -addext values.
  void cert(const std::string& name, const std::string& email, const std::vector<std::string>& ext,
            const std::string& newkey = "rsa:2048") const {
    std::vector<std::string> args = {"req", "-x509", "-newkey", newkey, "-nodes", "-keyout", path(name + ".key"),
                                     "-out", path(name + ".pem"), "-days", "30", "-subj",
                                     "/CN=" + name + "/emailAddress=" + email};
    for (const std::string& e : ext) {
      args.push_back("-addext");
      args.push_back(e);
    }
    run(args);
  }
  // A certificate valid only in January 2020.
  void expired_cert(const std::string& name, const std::string& email) const {
    run({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", path(name + ".key"), "-out",
         path(name + ".csr"), "-subj", "/CN=" + name + "/emailAddress=" + email});
    write("index.txt", "");
    write("serial", "01\n");
    write("ca.cnf", "[ca]\ndefault_ca=c\n[c]\ndatabase=" + path("index.txt") + "\nnew_certs_dir=" +
                        dir_.path().string() + "\nserial=" + path("serial") +
                        "\ndefault_md=sha256\npolicy=p\nunique_subject=no\nx509_extensions=x\n[p]\n"
                        "commonName=supplied\nemailAddress=optional\n[x]\nextendedKeyUsage=emailProtection\n"
                        "subjectKeyIdentifier=hash\nsubjectAltName=email:" + email + "\n");
    run({"ca", "-batch", "-config", path("ca.cnf"), "-selfsign", "-keyfile", path(name + ".key"), "-in",
         path(name + ".csr"), "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", "-out",
         path(name + ".pem")});
  }
  // `openssl cms` with input text and extra arguments; returns the output.
  std::string cms(const std::string& input, std::vector<std::string> args,
                  const std::vector<std::string>& positional = {}) const {
    write("in.txt", input);
    args.insert(args.begin(), "cms");
    args.insert(args.end(), {"-in", path("in.txt"), "-out", path("out.txt")});
    args.insert(args.end(), positional.begin(), positional.end());
    run(args);
    return read("out.txt");
  }
  std::string sign(const std::string& input, const std::string& signer, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"-sign", "-signer", path(signer + ".pem"), "-inkey", path(signer + ".key")};
    args.insert(args.end(), extra.begin(), extra.end());
    return cms(input, args);
  }
  std::string encrypt(const std::string& input, const std::vector<std::string>& recipients,
                      std::vector<std::string> extra = {"-aes256"}) const {
    std::vector<std::string> args = {"-encrypt"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> certs;
    for (const std::string& r : recipients) certs.push_back(path(r + ".pem"));
    return cms(input, args, certs);
  }
  // The key's DER: PKCS#8 or, with `pkcs1`, the traditional RSAPrivateKey.
  std::string key_der(const std::string& name, bool pkcs1 = false) const {
    if (pkcs1) {
      run({"rsa", "-in", path(name + ".key"), "-outform", "DER", "-traditional", "-out", path(name + ".kder")});
    } else {
      run({"pkcs8", "-topk8", "-nocrypt", "-in", path(name + ".key"), "-outform", "DER", "-out",
           path(name + ".kder")});
    }
    return read(name + ".kder");
  }
  // The stored row of a certificate (own or contact).
  CryptoKey row(const std::string& name, bool own) const {
    std::string pem = read(name + ".pem");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EXPECT_NE(x, nullptr);
    std::optional<std::vector<std::uint8_t>> der = certificate_der(x);
    Result<CertificateKeyFields> f = certificate_to_crypto_key(x, *der);
    X509_free(x);
    EXPECT_TRUE(f.ok());
    CryptoKey k;
    k.id = name + "-row";
    k.protocol = kSmime;
    k.is_own = own;
    k.is_default = own;
    k.email = f->email;
    k.display_name = f->display_name;
    k.fingerprint = f->fingerprint;
    k.issuer = f->issuer;
    k.not_after_utc = f->not_after_utc;
    k.public_material = f->public_material;
    k.created_at_utc = "2026-01-01T00:00:00+00:00";
    return k;
  }
  std::string vault_value(const std::string& name, bool pkcs1 = false) const {
    return std::string("{\"kind\":\"smime_pkcs8\",\"keyDerB64\":\"") + base64_encode(key_der(name, pkcs1)) + "\"}";
  }

 private:
  corvane::testing::TempDir dir_;
};

}  // namespace corvane::crypto::testing
