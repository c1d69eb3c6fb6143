// Sends GELF 1.1 payloads to a Graylog UDP input.
//
// Messages are queued and sent from a task of the sender's own, so logging never waits for the
// network; when the queue is full a message is dropped and counted. Payloads go out
// uncompressed, which GELF allows over UDP (the receiver tells plain JSON, compressed and
// chunked datagrams apart by their first bytes); it keeps the sender simple and cheap in CPU.
//
// A payload larger than one datagram is split into GELF chunks: each datagram starts with the
// magic bytes 0x1e 0x0f, an 8-byte message id shared by all chunks of the message, the chunk's
// sequence number and the count of chunks. Datagrams, chunked or not, are at most
// kMaxDatagram (1420) bytes: that fits in a 1500-byte Ethernet frame after IPv6 (40) and UDP
// (8) headers with room left for tunnel or PPPoE overhead, so no datagram is ever fragmented
// by IP, where losing one fragment loses the whole datagram. GELF allows at most 128 chunks;
// larger payloads are dropped and counted.
//
// What was dropped, and the datagrams the system refused, are reported on standard error by the
// task at most once a minute, with the counts since the last report (never through the logger,
// which would feed the report back into the queue).
//
// Thread-safety: Send and the counters may be called from any number of threads. The
// destructor stops and joins the task after sending what is still queued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/task.h"

namespace clog {

struct GelfSenderOptions {
  size_t queue_capacity = 10000;  // messages; at least one
  base::Duration report_every = std::chrono::minutes(1);
  // Receives each report (one line, no line break). Empty: standard error.
  std::function<void(std::string_view)> report;
};

class GelfSender {
 public:
  static constexpr size_t kMaxDatagram = 1420;
  static constexpr size_t kChunkHeader = 12;  // magic, message id, sequence number and count
  static constexpr size_t kChunkData = kMaxDatagram - kChunkHeader;
  static constexpr size_t kMaxChunks = 128;

  // Resolves "host:port" ("[v6]:port" for IPv6 literals; an empty host is this machine) and
  // opens a UDP socket to it; an error when the address is malformed or cannot be resolved,
  // or no socket can be opened.
  static base::Result<std::unique_ptr<GelfSender>> New(const std::string& address,
                                                       GelfSenderOptions options = {});

  GelfSender(const GelfSender&) = delete;
  GelfSender& operator=(const GelfSender&) = delete;
  ~GelfSender();  // sends what is queued, then stops and joins its task

  // Queues one message (a complete GELF JSON object); never blocks: when the queue is full the
  // message is dropped and counted.
  void Send(std::string payload);

  // Messages dropped: queue full, or too large for 128 chunks.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Datagrams the system refused to send (for example while nothing listens on the port).
  uint64_t send_errors() const { return send_errors_.load(std::memory_order_relaxed); }

 private:
  GelfSender(int fd, GelfSenderOptions options);
  void Run(const base::Context& ctx);
  // Reports the drops and refused datagrams since the last report, if any.
  void ReportLosses();
  void Write(const std::string& payload);
  void WriteDatagram(const char* data, size_t size);

  const int fd_;
  uint64_t next_id_;  // touched by the task only
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> send_errors_{0};
  const GelfSenderOptions options_;
  uint64_t dropped_reported_ = 0;      // touched by the task only
  uint64_t send_errors_reported_ = 0;  // touched by the task only
  base::Channel<std::string> queue_;
  base::Task task_;  // last: stopped before the queue and the socket go away
};

}  // namespace clog
