// Arbitrary bytes as a CA's answers: the input, split at each "\n--\n", is the body of
// one answer after another (a status line "NNN " may open each), fed to the client's
// whole sequence of calls. Nothing may crash, hang or read out of bounds; a call
// either succeeds or fails with a message naming the URL.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "lib/acme/client.h"

namespace {

class FuzzedCa final : public acme::Transport {
 public:
  explicit FuzzedCa(std::string_view data) {
    for (;;) {
      const size_t cut = data.find("\n--\n");
      answers_.emplace_back(data.substr(0, cut));
      if (cut == std::string_view::npos) break;
      data.remove_prefix(cut + 4);
    }
  }
  base::Result<acme::HttpAnswer> get(const std::string&) override { return next(); }
  base::Result<acme::HttpAnswer> head(const std::string&) override { return next(); }
  base::Result<acme::HttpAnswer> post(const std::string&, const std::string&) override { return next(); }

 private:
  base::Result<acme::HttpAnswer> next() {
    if (answers_.empty()) return base::make_error(std::errc::io_error, "acme: no answer");
    std::string body = std::move(answers_.front());
    answers_.pop_front();
    acme::HttpAnswer a;
    a.status = 200;
    if (body.size() >= 4 && body[3] == ' ' && body[0] >= '1' && body[0] <= '5') {
      a.status = std::atoi(body.substr(0, 3).c_str());
      body.erase(0, 4);
    }
    a.body = std::move(body);
    a.replay_nonce = "n";
    a.location = "https://ca/x";
    a.retry_after = a.body.substr(0, 40);
    return a;
  }
  std::deque<std::string> answers_;
};

const acme::EcKey& key() {
  static const acme::EcKey* k = new acme::EcKey(*acme::EcKey::generate());
  return *k;
}

void check(bool ok, const base::Error& e) {
  if (!ok && e.message.rfind("acme: ", 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  acme::problem_text(input);
  acme::parse_retry_after(input.substr(0, 64), 1'700'000'000);
  FuzzedCa ca(input);
  acme::Client client(ca, key(), "https://ca/dir");
  if (auto r = client.load_directory(); !r) return check(false, r.error()), 0;
  if (auto r = client.register_account("a@example.com"); !r) return check(false, r.error()), 0;
  auto order = client.new_order({"a.example", "b.example"});
  if (!order) return check(false, order.error()), 0;
  for (const auto& url : order->authorizations) {
    auto a = client.authorization(url);
    if (!a) return check(false, a.error()), 0;
    for (const auto& c : a->challenges) client.key_authorization(c.token);
  }
  if (auto r = client.finalize(*order, "csr"); !r) return check(false, r.error()), 0;
  if (auto r = client.download("https://ca/cert"); !r) check(false, r.error());
  return 0;
}
