// Record sealing and opening next to raw AES-256-GCM on the same machine, replay-window checks and
// frame batching. The closing lines print the record layer's share of raw AES-GCM throughput.

#include <cstdio>
#include <map>
#include <string>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include "host/transport/stream.h"
#include "host/wire/record.h"
#include "tests/support/test_loop.h"
#include "tests/transport/memory_stream.h"

namespace {

using namespace kv;

// The baseline: the record cipher's own calls (one key schedule, one call per record each way,
// in place) with nothing of the record layer around them.
void BM_RawAesGcmSealOpen(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::uint8_t key[32] = {1}, iv[12] = {0}, aad[32] = {2};
  std::vector<std::uint8_t> buf(n + 16, 7);
  gnutls_datum_t k{key, sizeof key};
  gnutls_aead_cipher_hd_t h = nullptr;
  gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_256_GCM, &k);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    std::memcpy(iv + 4, &seq, 8);
    std::size_t sealed = n + 16, opened = n;
    gnutls_aead_cipher_encrypt(h, iv, 12, aad, 32, 16, buf.data(), n, buf.data(), &sealed);
    if (gnutls_aead_cipher_decrypt(h, iv, 12, aad, 32, 16, buf.data(), n + 16, buf.data(), &opened) != 0) {
      state.SkipWithError("raw open failed");
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  gnutls_aead_cipher_deinit(h);
}
BENCHMARK(BM_RawAesGcmSealOpen)->Arg(64)->Arg(1280);

// The same through OpenSSL's EVP layer with a reused context per direction, each record setting
// its nonce: the per-call parameter lookups the record cipher no longer pays.
void BM_EvpAesGcmSealOpen(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::uint8_t key[32] = {1}, iv[12] = {0}, aad[32] = {2}, tag[16];
  std::vector<std::uint8_t> plain(n, 7), buf(n);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(enc, cipher, key, nullptr, nullptr);
  EVP_DecryptInit_ex2(dec, cipher, key, nullptr, nullptr);
  std::uint64_t seq = 0;
  int len = 0;
  for (auto _ : state) {
    ++seq;
    std::memcpy(iv + 4, &seq, 8);
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(enc, nullptr, &len, aad, 32);
    EVP_EncryptUpdate(enc, buf.data(), &len, plain.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(enc, buf.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, iv, nullptr);
    EVP_DecryptUpdate(dec, nullptr, &len, aad, 32);
    EVP_DecryptUpdate(dec, buf.data(), &len, buf.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(dec, buf.data() + n, &len) != 1) state.SkipWithError("raw open failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_EvpAesGcmSealOpen)->Arg(64)->Arg(1280);

void BM_RecordSealOpen(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const wire::Key key{1};
  const wire::SessionId session{3};
  auto sender = std::move(wire::NewSender(key, session, 1, true)).value();
  auto receiver = std::move(wire::NewReceiver(key, session, 1, true, systemClock())).value();
  std::vector<std::uint8_t> packet(n, 7);
  std::array<std::uint8_t, wire::kMaxRecord> record{};
  for (auto _ : state) {
    auto len = sender->SealInto(record, wire::kKindData, packet);
    auto opened = receiver->OpenInPlace(std::span(record).first(*len));
    if (!opened) state.SkipWithError(opened.error().message().c_str());
    benchmark::DoNotOptimize(opened->payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_RecordSealOpen)->Arg(64)->Arg(1280);

void BM_ReplayWindowInOrder(benchmark::State& state) {
  auto w = std::make_unique<wire::ReplayWindow>();
  std::uint64_t seq = 0;
  for (auto _ : state) {
    if (++seq > wire::ReplayWindow::kCapacity) {
      state.PauseTiming();
      w = std::make_unique<wire::ReplayWindow>();
      seq = 1;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(w->check(seq));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayWindowInOrder);

void BM_ReplayWindowDuplicate(benchmark::State& state) {
  wire::ReplayWindow w;
  for (std::uint64_t s = 1; s <= 65536; ++s) w.insert(s);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    seq = seq * 6364136223846793005ULL + 1442695040888963407ULL;
    benchmark::DoNotOptimize(w.check(1 + (seq >> 48)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayWindowDuplicate);

// Twelve 1330-byte record frames (15,960 bytes) per write, then read back one by one.
void BM_FrameBatch(benchmark::State& state) {
  test::TestLoop loop;
  auto conn = std::make_shared<test::MemoryStream>(true);
  transport::Stream stream(conn, loop.clock);
  std::array<std::uint8_t, wire::kMaxRecord> frame{};
  std::array<std::uint8_t, wire::kMaxRecord> in{};
  std::vector<Bytes> batch(12, Bytes(frame));
  Context ctx;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    bool ok = true;
    kv::spawn(loop.executor(), [](transport::Stream& s, Context c, std::span<const Bytes> b,
                                  std::array<std::uint8_t, wire::kMaxRecord>& buf,
                                  bool& good) -> boost::asio::awaitable<void> {
      Err written = co_await s.WriteBatch(c, b);
      if (written) good = false;
      for (std::size_t i = 0; i < b.size(); ++i) {
        auto frameRead = co_await s.ReadInto(c, buf);
        if (!frameRead) good = false;
      }
    }(stream, ctx, batch, in, ok));
    loop.settle();
    if (!ok) state.SkipWithError("frame batch failed");
    bytes += static_cast<std::int64_t>(batch.size() * frame.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_FrameBatch);

// Keeps bytes/s of each run so the ratio of record to raw throughput is printed in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"64", "1280"}) {
    const double raw = reporter.rates["BM_RawAesGcmSealOpen/" + std::string(size)];
    const double rec = reporter.rates["BM_RecordSealOpen/" + std::string(size)];
    if (raw > 0 && rec > 0) {
      std::printf("record seal+open at %s bytes: %.0f MB/s, raw AES-256-GCM %.0f MB/s, ratio %.2f\n", size,
                  rec / 1e6, raw / 1e6, rec / raw);
    }
  }
  benchmark::Shutdown();
  return 0;
}
