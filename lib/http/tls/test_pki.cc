#include "lib/http/tls/test_pki.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace http::test {

Pki::Pki() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-pki-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

Pki::~Pki() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Pki::path(std::string_view name) const { return dir_ + "/" + std::string(name); }

std::string Pki::write(std::string_view name, std::string_view text) const {
  std::ofstream(path(name), std::ios::binary) << text;
  return path(name);
}

std::string Pki::read(std::string_view name) const {
  std::ifstream in(path(name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Pki::openssl(const std::string& args) const {
  std::string command = "cd '" + dir_ + "' && openssl " + args + " >/dev/null 2>&1 </dev/null";
  return std::system(command.c_str()) == 0;
}

std::string Pki::key(std::string_view name, std::string_view genpkey_args) const {
  if (!openssl("genpkey " + std::string(genpkey_args) + " -out " + std::string(name)))
    throw std::runtime_error("openssl genpkey failed for " + std::string(name));
  return path(name);
}

std::string Pki::cert(std::string_view name, std::string_view key_name) const {
  if (!openssl("req -x509 -new -key " + std::string(key_name) + " -out " + std::string(name) +
               " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"))
    throw std::runtime_error("openssl req failed for " + std::string(name));
  return path(name);
}

}  // namespace http::test
