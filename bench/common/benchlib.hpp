// What every benchmark program shares: a steady clock, medians and
// percentiles, blocking loopback sockets through plain POSIX calls, the 19-byte
// frame header, per-connection counters, and the one line format in which a
// program hands a table row to the printer (bench_table).
//
//   bench::fd c = bench::connectLoopback(port);
//   auto head = bench::encodeHeader({.sessionId = id, .flags = 1, .primary = 10, .secondary = 1});
//   bench::writeAll(c.get(), head.data(), head.size());
//   bench::printRow("2. ping to pong, median", ours, base, "us", "ratio<=1.1");
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using clock = std::chrono::steady_clock;

// Seconds between two time points, as a double.
inline double seconds(clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double micros(clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The median of `v` (the mean of the middle two for an even count); 0 when empty.
double median(std::vector<double> v);
// The nearest-rank percentile `p` (0..100) of `v`; 0 when empty.
double percentile(std::vector<double> v, double p);

// Owns one file descriptor and closes it once.
class fd {
 public:
  fd() = default;
  explicit fd(int f) : f_(f) {}
  fd(fd&& o) noexcept : f_(o.release()) {}
  fd& operator=(fd&& o) noexcept;
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  ~fd();
  int get() const { return f_; }
  bool valid() const { return f_ >= 0; }
  int release() {
    int f = f_;
    f_ = -1;
    return f;
  }
  void reset();

 private:
  int f_ = -1;
};

// A blocking TCP connection to 127.0.0.1:`port` with no-delay on; invalid on failure.
fd connectLoopback(std::uint16_t port);
// A blocking TCP listener on 127.0.0.1 at an ephemeral port (or `port`); invalid on failure.
fd listenLoopback(std::uint16_t port = 0);
// The local port a socket is bound to; 0 on failure.
std::uint16_t localPort(int sock);
// Closes with a reset, so a client that opens thousands of connections leaves
// no TIME_WAIT entries behind.
void abortiveClose(fd& f);

// Writes all `n` bytes; false when a write fails.
bool writeAll(int f, const void* data, std::size_t n);
// Reads exactly `n` bytes, asking each read only for what is missing; false on
// failure or end of stream.
bool readExact(int f, void* data, std::size_t n);

inline constexpr std::size_t headerSize = 19;
inline constexpr std::int32_t anyKey = 0x50524D54;

struct headerFields {
  std::int32_t key = anyKey;
  std::uint8_t vMajor = 1;
  std::uint8_t vMinor = 0;
  std::uint32_t sessionId = 0;
  std::uint16_t flags = 0;
  std::uint8_t channel = 0;
  std::int16_t primary = 0;
  std::int16_t secondary = 0;
  std::uint16_t length = 0;
};
// The wire image of one header, every field big-endian.
std::array<std::uint8_t, headerSize> encodeHeader(const headerFields& h);
// The session id (bytes 6..9) of a received header.
std::uint32_t sessionIdOf(const std::uint8_t* header);

// Appends a big-endian 32-bit value.
void appendInt32(std::vector<std::uint8_t>& out, std::int32_t v);

// One counter per connection, each on its own cache line, so that counting
// costs every connection the same and no two connections contend.
class slotCounters {
 public:
  static constexpr unsigned slots = 256;
  // The counter of the next connection.
  std::atomic<std::uint64_t>& claim() {
    return counts_[next_.fetch_add(1, std::memory_order_relaxed) % slots].v;
  }
  std::uint64_t sum() const;
  // Zeroes every counter; call only while no connection counts.
  void reset();

 private:
  struct alignas(64) padded {
    std::atomic<std::uint64_t> v{0};
  };
  std::array<padded, slots> counts_{};
  std::atomic<unsigned> next_{0};
};

// Writes one table row for bench_table on standard output and flushes it.
// `unit` is "/s", "us" or "B"; `target` is empty (none), "ratio>=X",
// "ratio<=X" or "ours<=X" (X in the row's unit). A negative baseline means none.
void printRow(std::string_view figure, double ours, double baseline, std::string_view unit,
              std::string_view target);

// A note line for the table's footer.
void printNote(std::string_view text);

// Latency figures pin the client to one CPU and the server's threads to
// another, the same two for ours and the baseline, so that where the scheduler
// happens to place a thread (a wake-up across cores costs several times one on
// a near core here) does not decide the comparison. Threads inherit the
// calling thread's CPUs when created, so a server started while pinned stays
// pinned with every thread it starts.
struct cpuPair {
  int client = -1;
  int server = -1;
};
// Two distinct CPUs this process may run on; -1s when it has only one.
cpuPair pickCpus();
// Restricts the calling thread to `cpu`; -1 lifts the restriction again.
void pinThisThread(int cpu);

// The value of `--name N` on the command line, or `fallback`.
long optionValue(int argc, char** argv, std::string_view name, long fallback);

// Ends the process with a message on standard error; benchmarks have no caller
// that could recover.
[[noreturn]] void fail(std::string_view what);

}  // namespace bench
