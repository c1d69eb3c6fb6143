#include "clog/gelf_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace clog {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 standing in for the Graylog input.
class UdpListener {
 public:
  UdpListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int buffer = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpListener() { ::close(fd_); }

  bool ok() const { return bound_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next datagram, or nullopt when none arrives within the timeout.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
};

std::string Payload(size_t size) {
  std::string p = R"({"version":"1.1","host":"h","short_message":")";
  while (p.size() + 2 < size) p += static_cast<char>('a' + p.size() % 26);
  return p + "\"}";
}

struct Chunk {
  std::string id;
  int seq;
  int count;
  std::string data;
};

std::optional<Chunk> ParseChunk(const std::string& datagram) {
  if (datagram.size() < 12 || datagram[0] != 0x1e || datagram[1] != 0x0f) return std::nullopt;
  return Chunk{datagram.substr(2, 8), static_cast<unsigned char>(datagram[10]),
               static_cast<unsigned char>(datagram[11]), datagram.substr(12)};
}

// Receives the chunks of one message and puts them together in sequence order.
std::optional<std::string> ReceiveChunked(UdpListener& listener, std::string* id = nullptr) {
  std::vector<std::optional<std::string>> parts;
  std::string message_id;
  size_t seen = 0;
  do {
    auto datagram = listener.Receive();
    if (!datagram) return std::nullopt;
    EXPECT_LE(datagram->size(), GelfSender::kMaxDatagram);
    auto chunk = ParseChunk(*datagram);
    if (!chunk) return std::nullopt;
    if (parts.empty()) {
      parts.resize(chunk->count);
      message_id = chunk->id;
    }
    EXPECT_EQ(chunk->id, message_id);
    EXPECT_EQ(static_cast<size_t>(chunk->count), parts.size());
    if (static_cast<size_t>(chunk->seq) >= parts.size() || parts[chunk->seq]) return std::nullopt;
    parts[chunk->seq] = chunk->data;
    ++seen;
  } while (seen < parts.size());
  std::string out;
  for (auto& p : parts) out += *p;
  if (id != nullptr) *id = message_id;
  return out;
}

TEST(GelfSenderTest, ASmallMessageArrivesWholeInOneDatagram) {
  UdpListener listener;
  ASSERT_TRUE(listener.ok());
  auto sender = GelfSender::New(listener.address());
  ASSERT_TRUE(sender.has_value()) << sender.error().text();
  const std::string small = R"({"version":"1.1","host":"h","short_message":"hello","level":6})";
  (*sender)->Send(small);
  EXPECT_EQ(listener.Receive(), small);
  // The largest payload that still fits one datagram is not chunked either.
  const std::string largest = Payload(GelfSender::kMaxDatagram);
  (*sender)->Send(largest);
  EXPECT_EQ(listener.Receive(), largest);
  EXPECT_EQ((*sender)->dropped(), 0u);
}

TEST(GelfSenderTest, ALargeMessageArrivesInChunksThatReassemble) {
  UdpListener listener;
  ASSERT_TRUE(listener.ok());
  auto sender = GelfSender::New(listener.address());
  ASSERT_TRUE(sender.has_value());
  const std::string big = Payload(10 * 1024);
  (*sender)->Send(big);
  (*sender)->Send(big);

  std::string id1, id2;
  auto first = ReceiveChunked(listener, &id1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, big);
  auto second = ReceiveChunked(listener, &id2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, big);
  EXPECT_NE(id1, id2);  // every message has an id of its own
}

TEST(GelfSenderTest, SplitsIntoFullChunksUpTo128AndDropsLargerPayloads) {
  UdpListener listener;
  ASSERT_TRUE(listener.ok());
  auto sender = GelfSender::New(listener.address());
  ASSERT_TRUE(sender.has_value());
  const size_t max_payload = GelfSender::kMaxChunks * GelfSender::kChunkData;
  (*sender)->Send(Payload(max_payload + 1));  // needs 129 chunks
  const std::string at_limit = Payload(max_payload);
  (*sender)->Send(at_limit);

  // The first datagram to arrive belongs to the second message: the first was dropped.
  auto datagram = listener.Receive();
  ASSERT_TRUE(datagram.has_value());
  auto chunk = ParseChunk(*datagram);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->seq, 0);
  EXPECT_EQ(chunk->count, 128);
  EXPECT_EQ(datagram->size(), GelfSender::kMaxDatagram);
  std::string rest;
  for (int i = 1; i < 128; ++i) {
    auto next = listener.Receive();
    ASSERT_TRUE(next.has_value()) << "chunk " << i;
    auto c = ParseChunk(*next);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->seq, i);
    EXPECT_EQ(c->id, chunk->id);
    rest += c->data;
  }
  EXPECT_EQ(chunk->data + rest, at_limit);
  EXPECT_EQ((*sender)->dropped(), 1u);
}

TEST(GelfSenderTest, SendNeverBlocksAndCountsWhatTheQueueCannotTake) {
  UdpListener listener;
  ASSERT_TRUE(listener.ok());
  // A queue of one and messages of 73 datagrams each: the task cannot keep up with Send.
  GelfSenderOptions options;
  options.queue_capacity = 1;
  auto sender = GelfSender::New(listener.address(), options);
  ASSERT_TRUE(sender.has_value());
  const std::string big = Payload(100 * 1024);
  const size_t sent = 1000;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < sent; ++i) (*sender)->Send(big);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_GT((*sender)->dropped(), 0u);
  EXPECT_LT((*sender)->dropped(), sent);  // the task did take some
  start = std::chrono::steady_clock::now();
  sender->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Losses are reported at most once an interval, each report with the counts since the one
// before, and nothing is said while nothing is lost.
TEST(GelfSenderTest, LossesAreReportedOncePerIntervalWithTheCountsSinceTheLastReport) {
  constexpr auto kInterval = 100ms;
  std::mutex mu;
  std::vector<std::string> reports;                              // guarded by mu
  std::vector<std::chrono::steady_clock::time_point> report_at;  // guarded by mu
  GelfSenderOptions options;
  options.queue_capacity = 1;
  options.report_every = kInterval;
  options.report = [&](std::string_view line) {
    std::lock_guard lock(mu);
    reports.emplace_back(line);
    report_at.push_back(std::chrono::steady_clock::now());
  };
  const auto taken = [&] {
    std::lock_guard lock(mu);
    return reports;
  };

  UdpListener listener;
  ASSERT_TRUE(listener.ok());
  auto sender = GelfSender::New(listener.address(), options);
  ASSERT_TRUE(sender.has_value());
  (*sender)->Send("{}");
  std::this_thread::sleep_for(3 * kInterval + 50ms);
  EXPECT_TRUE(taken().empty()) << taken().front();

  const std::string big = Payload(100 * 1024);
  for (int i = 0; i < 500; ++i) (*sender)->Send(big);
  // Reported once the task is done with the message it is writing, one interval on.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (taken().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(taken().empty());
  std::this_thread::sleep_for(2 * kInterval);
  const uint64_t dropped = (*sender)->dropped();
  sender->reset();
  {
    // At most one report an interval (the last one, at the stop, aside).
    std::lock_guard lock(mu);
    for (size_t i = 1; i + 1 < report_at.size(); ++i) {
      EXPECT_GE(report_at[i] - report_at[i - 1], kInterval - 10ms) << "report " << i;
    }
  }
  uint64_t reported = 0;
  for (const std::string& line : taken()) {
    unsigned long long n = 0;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "gelf: %llu messages dropped (queue full or over 128 chunks)", &n),
              1)
        << line;
    reported += n;
  }
  EXPECT_EQ(reported, dropped);
}

// Nothing listens on the port: the system refuses the datagrams that follow its first one
// (once the port-unreachable answer is in), and each refusal is counted, not dropped.
TEST(GelfSenderTest, DatagramsTheSystemRefusesAreCounted) {
  std::string address;
  {
    UdpListener gone;
    ASSERT_TRUE(gone.ok());
    address = gone.address();
  }
  auto sender = GelfSender::New(address);
  ASSERT_TRUE(sender.has_value()) << sender.error().text();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((*sender)->send_errors() == 0 && std::chrono::steady_clock::now() < deadline) {
    (*sender)->Send("{}");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT((*sender)->send_errors(), 0u);
  EXPECT_EQ((*sender)->dropped(), 0u);
}

TEST(GelfSenderTest, NewRejectsAddressesItCannotUse) {
  for (const char* address : {"", "graylog", "graylog:", "::1:12201", "[::1:12201",
                              "127.0.0.1:99999", "127.0.0.1:no-such-service"}) {
    auto sender = GelfSender::New(address);
    EXPECT_FALSE(sender.has_value()) << address;
  }
}

}  // namespace
}  // namespace clog
