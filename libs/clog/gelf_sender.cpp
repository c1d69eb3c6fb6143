/*
 * Sends log payloads to a GELF input over UDP from a background task. Send hands a payload to a
 * bounded queue, and Run takes it out and writes it as one datagram or as several chunks. Nothing
 * is sent twice: payloads that are refused or too large and datagrams that fail are counted, and
 * Run reports the growth of these counts at intervals and once more when it ends.
 */
#include "clog/gelf_sender.h"

#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

namespace clog {
namespace {

// Splits "host:port" and "[v6]:port"; nullopt when there is no port.
std::optional<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  // The last colon is the one before the port: "[::1]:12201" gives "::1" and "12201". "[::1]"
  // alone is split inside the brackets and fails the test for ']' below.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 literal needs brackets
  }
  // Never empty, thanks to the first test, and the length is checked before std::stoul runs, so it
  // gets one to five digits and cannot throw. A service name skips the range test and is left to
  // the resolver.
  std::string port = address.substr(colon + 1);
  // The resolver would wrap a numeric port above 65535 around to some other port.
  if (port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return std::nullopt;
  }
  return std::make_pair(std::move(host), std::move(port));
}

uint64_t RandomSeed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

base::Result<std::unique_ptr<GelfSender>> GelfSender::New(const std::string& address,
                                                          GelfSenderOptions options) {
  auto host_port = SplitHostPort(address);
  if (!host_port) {
    return base::Fail(base::Error::New("gelf address \"" + address + "\" is not host:port"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const auto& [host, port] = *host_port;
  // A null host without AI_PASSIVE resolves to the loopback address, so ":12201" sends to this
  // machine.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return base::Fail(
        base::Error::New("resolve gelf address \"" + address + "\" error: " + ::gai_strerror(rc)));
  }
  int fd = -1;
  int last_errno = 0;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    // Connecting a UDP socket only fixes the destination; nothing is sent.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      // Saved before close, which may overwrite errno.
      last_errno = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    return base::Fail(base::Error::New("open gelf socket to \"" + address +
                                       "\" error: " + std::strerror(last_errno)));
  }
  // A full socket buffer must not hold the task (and so the queue) for long.
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return std::unique_ptr<GelfSender>(new GelfSender(fd, std::move(options)));
}

// The queue's capacity is read from the member, as the parameter has been moved from; options_
// must therefore be declared before queue_. The ids start at a random number, so that two senders
// are unlikely to give the receiver the same one.
GelfSender::GelfSender(int fd, GelfSenderOptions options)
    : fd_(fd),
      next_id_(RandomSeed()),
      options_(std::move(options)),
      queue_(options_.queue_capacity) {
  task_ = base::Task(base::Context::Background(), "gelf-sender",
                     [this](const base::Context& ctx) { Run(ctx); });
}

GelfSender::~GelfSender() {
  // The task is stopped before the descriptor is closed, because Run still writes the queued
  // payloads after its context is done.
  task_.Stop();
  ::close(fd_);
}

void GelfSender::Send(std::string payload) {
  if (!queue_.TrySend(std::move(payload))) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void GelfSender::Run(const base::Context& ctx) {
  auto next_report = base::Clock::now() + options_.report_every;
  while (!ctx.Done()) {
    // The report time is also the deadline for waiting, so losses are reported even when no
    // payload arrives.
    if (auto payload = queue_.ReceiveUntil(ctx, next_report)) Write(*payload);
    if (base::Clock::now() >= next_report) {
      ReportLosses();
      next_report = base::Clock::now() + options_.report_every;
    }
  }
  // The last lines before a stop are often the ones that explain it; UDP sends are quick.
  while (auto payload = queue_.TryReceive()) Write(*payload);
  ReportLosses();
}

// Reports only what is new: with 12 dropped and 5 already reported, it says 7. Each counter is
// loaded once, so a drop counted meanwhile falls into the next report.
void GelfSender::ReportLosses() {
  const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  const uint64_t send_errors = send_errors_.load(std::memory_order_relaxed);
  std::string text;
  if (dropped != dropped_reported_) {
    text = fmt::format("gelf: {} messages dropped (queue full or over {} chunks)",
                       dropped - dropped_reported_, kMaxChunks);
    dropped_reported_ = dropped;
  }
  if (send_errors != send_errors_reported_) {
    text += text.empty() ? "gelf: " : "; ";
    text += fmt::format("{} datagrams could not be sent", send_errors - send_errors_reported_);
    send_errors_reported_ = send_errors;
  }
  if (text.empty()) return;
  if (options_.report) {
    options_.report(text);
    return;
  }
  text += '\n';
  // One write, so the line does not interleave with what other threads write.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

void GelfSender::Write(const std::string& payload) {
  if (payload.size() <= kMaxDatagram) {
    WriteDatagram(payload.data(), payload.size());
    return;
  }
  // Rounded up: one byte more than two full chunks makes three.
  const size_t count = (payload.size() + kChunkData - 1) / kChunkData;
  if (count > kMaxChunks) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t id = next_id_++;
  char datagram[kMaxDatagram];
  datagram[0] = 0x1e;
  datagram[1] = 0x0f;
  // The id goes in with its highest byte first, at bytes 2 to 9, followed by the chunk's number
  // and the count, one byte each. The receiver joins chunks by this id, so it stays the same for
  // the whole payload.
  for (int i = 0; i < 8; ++i) datagram[2 + i] = static_cast<char>(id >> (56 - 8 * i));
  datagram[11] = static_cast<char>(count);
  for (size_t seq = 0; seq < count; ++seq) {
    datagram[10] = static_cast<char>(seq);
    const size_t offset = seq * kChunkData;
    const size_t size = std::min(kChunkData, payload.size() - offset);
    std::memcpy(datagram + kChunkHeader, payload.data() + offset, size);
    WriteDatagram(datagram, kChunkHeader + size);
  }
}

void GelfSender::WriteDatagram(const char* data, size_t size) {
  // A failed chunk does not stop those after it. On a connected UDP socket the error may come from
  // an earlier datagram, such as ECONNREFUSED when nothing listens there.
  if (::send(fd_, data, size, MSG_NOSIGNAL) < 0) {
    send_errors_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace clog
