#include "lib/dns/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dns {
namespace {

// Writes the DNS messages of the tests.
struct Wire {
  std::vector<std::uint8_t> bytes;

  Wire& u16(unsigned v) {
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Wire& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
  // Uncompressed labels, ending with the root unless `then_pointer` is given.
  Wire& name(std::string_view dotted, int then_pointer = -1) {
    while (!dotted.empty()) {
      auto dot = dotted.find('.');
      auto label = dotted.substr(0, dot);
      bytes.push_back(static_cast<std::uint8_t>(label.size()));
      bytes.insert(bytes.end(), label.begin(), label.end());
      dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
    if (then_pointer >= 0) return pointer(then_pointer);
    bytes.push_back(0);
    return *this;
  }
  Wire& pointer(int at) { return u16(0xc000 | at); }
  Wire& header(unsigned rcode, unsigned answers, unsigned authorities = 0) {
    return u16(0x1234).u16(0x8180 | rcode).u16(1).u16(answers).u16(authorities).u16(0);
  }
  Wire& question(std::string_view qname, Type type) { return name(qname).u16(static_cast<unsigned>(type)).u16(1); }
  // A record's type, class IN and TTL; its data follows with rdata().
  Wire& record(Type type, std::uint32_t ttl) { return u16(static_cast<unsigned>(type)).u16(1).u32(ttl); }
  Wire& rdata(const Wire& data) {
    u16(static_cast<unsigned>(data.bytes.size()));
    bytes.insert(bytes.end(), data.bytes.begin(), data.bytes.end());
    return *this;
  }
  std::optional<Message> parse() const { return parse_message(bytes); }
};

constexpr int question_at = 12;  // where the question's name begins

TEST(Message, ReadsAPtrAnswerWithCompressedOwner) {
  Wire w;
  w.header(0, 1).question("7.100.51.198.in-addr.arpa", Type::ptr);
  w.pointer(question_at).record(Type::ptr, 600).rdata(Wire().name("host.example"));
  auto m = w.parse();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rcode, 0);
  const Answer a = answer_for(*m, "7.100.51.198.in-addr.arpa", Type::ptr);
  ASSERT_EQ(a.records.size(), 1u);
  EXPECT_EQ(a.records[0]->target, "host.example");
  EXPECT_EQ(a.ttl, 600u);
  EXPECT_FALSE(m->negative_ttl);
}

TEST(Message, FollowsACnameChainToTheRecords) {
  // A classless delegation (RFC 2317): the PTR lives under a name the CNAME gives.
  Wire w;
  w.header(0, 2).question("1.2.0.192.in-addr.arpa", Type::ptr);
  const int delegated_at =
      static_cast<int>(w.bytes.size()) + 12;  // the CNAME's data: after owner, type, class, TTL, length
  w.pointer(question_at).record(Type::cname, 300).rdata(Wire().name("1.0-25", 14));  // "2.0.192.in-addr.arpa"
  w.pointer(delegated_at).record(Type::ptr, 900).rdata(Wire().name("h.example"));
  auto m = w.parse();
  ASSERT_TRUE(m);
  const Answer a = answer_for(*m, "1.2.0.192.IN-ADDR.ARPA", Type::ptr);
  ASSERT_EQ(a.records.size(), 1u);
  EXPECT_EQ(a.records[0]->owner, "1.0-25.2.0.192.in-addr.arpa");
  EXPECT_EQ(a.records[0]->target, "h.example");
  EXPECT_EQ(a.ttl, 300u);  // the chain's least TTL
}

TEST(Message, AddressRecordsCountOnlyForTheNameAskedFor) {
  Wire w;
  w.header(0, 3).question("h.example", Type::a);
  w.pointer(question_at).record(Type::a, 120).rdata(Wire().u32(0xc0000201));  // 192.0.2.1
  w.name("other.example").record(Type::a, 60).rdata(Wire().u32(0xc0000209));
  w.name("H.EXAMPLE").record(Type::a, 80).rdata(Wire().u32(0xc0000202));
  auto m = w.parse();
  ASSERT_TRUE(m);
  const Answer a = answer_for(*m, "h.example", Type::a);
  ASSERT_EQ(a.records.size(), 2u);
  EXPECT_EQ(a.records[0]->address, netaddr::ipv4_address(192, 0, 2, 1));
  EXPECT_EQ(a.records[1]->address, netaddr::ipv4_address(192, 0, 2, 2));
  EXPECT_EQ(a.ttl, 80u);
  EXPECT_TRUE(answer_for(*m, "h.example", Type::aaaa).records.empty());
}

TEST(Message, NegativeAnswerTakesTheLesserOfSoaTtlAndMinimum) {
  for (auto [ttl, minimum, want] : {std::tuple{3600u, 120u, 120u}, {30u, 900u, 30u}}) {
    Wire w;
    w.header(3, 0, 1).question("9.2.0.192.in-addr.arpa", Type::ptr);
    Wire soa;
    soa.name("ns.example").name("admin.example").u32(1).u32(7200).u32(900).u32(86400).u32(minimum);
    w.name("2.0.192.in-addr.arpa").record(Type::soa, ttl).rdata(soa);
    auto m = w.parse();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->rcode, 3);
    EXPECT_EQ(m->negative_ttl, want);
    EXPECT_TRUE(m->answers.empty());
  }
}

TEST(Message, OddLabelBytesAreEscapedAndNoHostName) {
  Wire w;
  w.header(0, 1).question("1.2.0.192.in-addr.arpa", Type::ptr);
  Wire target;
  target.bytes = {3, 'a', '.', 'b', 4, 'x', ' ', '<', 0x7f, 0};
  w.pointer(question_at).record(Type::ptr, 0x80000001).rdata(target);
  auto m = w.parse();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].target, "a\\046b.x\\032<\\127");
  EXPECT_FALSE(is_host_name(m->answers[0].target));
  EXPECT_EQ(m->answers[0].ttl, 0u);  // a TTL with its top bit set counts as 0
}

TEST(Message, MalformedResponsesAreRefused) {
  auto ptr_answer = [](const Wire& rdata) {
    Wire w;
    w.header(0, 1).question("1.2.0.192.in-addr.arpa", Type::ptr);
    w.pointer(question_at).record(Type::ptr, 60).rdata(rdata);
    return w;
  };
  std::vector<std::pair<const char*, Wire>> cases;
  cases.emplace_back("header cut short", Wire().u16(1).u16(0x8180));
  Wire query;
  query.u16(1).u16(0x0100).u16(1).u16(0).u16(0).u16(0).question("a.example", Type::a);
  cases.emplace_back("a query, not a response", query);
  Wire forward;
  forward.pointer(0x3fff);  // beyond itself
  cases.emplace_back("pointer forwards", ptr_answer(forward));
  Wire self;
  self.header(0, 1).u16(0xc00c).u16(12).u16(1).u16(1).u32(1).u16(0);
  cases.emplace_back("pointer to itself", self);
  Wire overrun = ptr_answer(Wire().name("h.example"));
  overrun.bytes.resize(overrun.bytes.size() - 3);
  cases.emplace_back("data overruns", overrun);
  Wire short_a;
  short_a.header(0, 1).question("h.example", Type::a).pointer(question_at).record(Type::a, 1).rdata(Wire().u16(1));
  cases.emplace_back("A of 2 bytes", short_a);
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'x') + ".";
  cases.emplace_back("name over 255 bytes", ptr_answer(Wire().name(long_name.substr(0, long_name.size() - 1))));
  // An owner name reached through 200 pointers, each to the one before: no name
  // needs more than one a label, and each record of a long chain would walk it.
  Wire chain;
  chain.header(0, 2).question("1.2.0.192.in-addr.arpa", Type::ptr);
  const int links_at = static_cast<int>(chain.bytes.size()) + 11;  // a TXT record's data: after root, type ... length
  Wire links;
  int last = question_at;
  for (int i = 0; i < 200; ++i) {
    links.pointer(last);
    last = links_at + 2 * i;
  }
  chain.name("").record(static_cast<Type>(16), 60).rdata(links);
  chain.pointer(last).record(Type::ptr, 60).rdata(Wire().name("h.example"));
  cases.emplace_back("200 pointers in one name", chain);
  for (const auto& [what, wire] : cases) EXPECT_FALSE(wire.parse()) << what;
}

TEST(Message, HostNames) {
  for (const char* good : {"h.example", "a", "ec2-1-2-3-4.compute-1.amazonaws.com", "_dmarc.Example.ORG", "1.2.3.4"})
    EXPECT_TRUE(is_host_name(good)) << good;
  const std::string label64(64, 'a'), name254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                                std::string(63, 'c') + "." + std::string(62, 'd');
  EXPECT_TRUE(is_host_name(name254.substr(1)));
  for (const std::string& bad :
       {std::string(), std::string("."), std::string("a..b"), std::string("-a.example"), std::string("a-.example"),
        std::string("a.example."), std::string("a b"), std::string("a\\046b"), label64, name254})
    EXPECT_FALSE(is_host_name(bad)) << bad;
}

}  // namespace
}  // namespace dns
