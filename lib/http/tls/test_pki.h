// Test PKI: keys and certificates made with the openssl command in a scratch folder.
#pragma once

#include <string>
#include <string_view>

namespace http::test {

class Pki {
 public:
  // Creates an empty scratch folder under the system's temporary folder.
  Pki();
  // Removes the folder and everything in it.
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  // The path of file `name` in the folder.
  std::string path(std::string_view name) const;
  // Writes `text` to file `name`; returns its path.
  std::string write(std::string_view name, std::string_view text) const;
  // The whole content of file `name`; empty when it cannot be read.
  std::string read(std::string_view name) const;
  // Runs "openssl <args>" in the folder, output discarded; true on exit status 0.
  bool openssl(const std::string& args) const;

  // A private key made by "openssl genpkey <genpkey_args>" (e.g. "-algorithm
  // ed25519"), stored as PKCS #8 in file `name`; returns its path.
  std::string key(std::string_view name, std::string_view genpkey_args) const;
  // A self-signed certificate for localhost and 127.0.0.1 over key file
  // `key_name`, stored in file `name`; returns its path.
  std::string cert(std::string_view name, std::string_view key_name) const;

 private:
  std::string dir_;
};

}  // namespace http::test
