// Fuzz target for what the guard service reads from outside in DNS: the
// questions a confined tool sends to its forwarder and the answers name
// servers send back. Besides crashes it checks properties that must hold for
// any input.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "netguard_dns.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// True when the question, asked again by name, is the one sent (letter case
// aside): a name whose labels hold no dot or other odd byte.
bool same_question(const netguard_dns::Query& q) {
  auto again = netguard_dns::encode_query(q.id, q.name, q.qtype);
  if (!again.ok() || again->size() != 12 + q.question.size()) return false;
  for (std::size_t i = 0; i < q.question.size(); ++i)
    if (std::tolower((*again)[12 + i]) != std::tolower(q.question[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> msg(data, size);

  // A tool's question: read it, answer it, and read the answer back as the
  // client will.
  if (auto q = netguard_dns::decode_query(msg)) {
    check(q->question.size() >= 5 && q->question.data() >= data &&
          q->question.data() + q->question.size() <= data + size);
    check(q->name.size() <= 255);
    std::vector<netguard_dns::IpAddr> addresses;
    for (std::size_t i = 0; i + 16 <= size && addresses.size() < 40; i += 16) {
      std::array<std::uint8_t, 16> b{};
      std::copy(data + i, data + i + 16, b.begin());
      addresses.push_back((data[i] & 1)
                              ? netguard_dns::IpAddr::v6_from(b)
                              : netguard_dns::IpAddr::v4_from(std::span<const std::uint8_t, 4>(b.data(), 4)));
    }
    for (std::uint8_t rcode : {netguard_dns::kNoError, netguard_dns::kRefused}) {
      auto reply = netguard_dns::encode_reply(*q, rcode, addresses, std::chrono::seconds(60));
      check(reply.size() <= std::max<std::size_t>(netguard_dns::kMaxReply, 12 + q->question.size()));
      check(reply[0] == data[0] && reply[1] == data[1]);
      check((reply[3] & 0x0F) == rcode);
      // A reply to an ordinary name can be read back with its addresses.
      if (rcode == netguard_dns::kNoError && q->qclass == 1 && same_question(*q)) {
        auto back = netguard_dns::decode_answer(reply, q->id, q->name, q->qtype);
        check(back.has_value());
        std::size_t wanted = 0;
        for (const auto& a : addresses)
          wanted += q->qclass == 1 && ((q->qtype == netguard_dns::kTypeA && !a.v6) ||
                                       (q->qtype == netguard_dns::kTypeAaaa && a.v6));
        check(back->size() <= wanted);
        for (const auto& t : *back)
          check(std::find(addresses.begin(), addresses.end(), t.addr) != addresses.end());
      }
    }
  }

  // A name server's answer to a question taken from the input's last bytes.
  if (size >= 3) {
    const std::uint16_t id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::uint16_t qtype = (data[size - 1] & 1) ? netguard_dns::kTypeAaaa : netguard_dns::kTypeA;
    for (const char* name : {"a.test", "cdn.example.com", "x"}) {
      if (auto got = netguard_dns::decode_answer(msg, id, name, qtype)) {
        for (const auto& t : *got) check(t.ttl.count() >= 0);
      }
    }
    (void)netguard_dns::skip_name(msg, size, data[2] % size);
  }
  return 0;
}
