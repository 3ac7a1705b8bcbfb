#include "host/wire/record.h"

#include <algorithm>
#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "host/base/crypto.h"

namespace kv::wire {

const ErrTag errInvalidRecord{"invalid or unauthenticated record"};
const ErrTag errDuplicateRecord{"duplicate record"};
const ErrTag errKeyBudgetExhausted{"record key budget exhausted"};

namespace {

constexpr std::uint8_t kMagic0 = 'V';
constexpr std::uint8_t kMagic1 = 'T';
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kNonceOffset = 20;  // epoch and sequence form the GCM nonce
constexpr char kRekeyLabel[] = "Veltrand-rekey-v1";

// Shared error values: a flood of bad records costs no allocation per record.
const Err& invalidErr() {
  static const Err e = Err::make(errInvalidRecord);
  return e;
}
const Err& duplicateErr() {
  static const Err e = Err::make(errDuplicateRecord);
  return e;
}
const Err& budgetErr() {
  static const Err e = Err::make(errKeyBudgetExhausted);
  return e;
}

std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
std::uint64_t load64(const std::uint8_t* p) {
  return std::uint64_t{load32(p)} << 32 | load32(p + 4);
}
void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void store64(std::uint8_t* p, std::uint64_t v) {
  store32(p, static_cast<std::uint32_t>(v >> 32));
  store32(p + 4, static_cast<std::uint32_t>(v));
}

Err checkKey(Bytes key, std::uint32_t epoch) {
  if (key.size() != 32 || epoch == 0) return invalidErr();
  return {};
}

// Derives straight into the caller's key, which the caller wipes once the cipher holds it: a key
// returned by value would leave copies behind on the stack. `out` is zero after a failure.
Err deriveEpochKey(Bytes root, std::uint32_t epoch, const SessionId& session, Key& out) {
  if (root.size() != out.size() || epoch == 0) return invalidErr();
  if (epoch == 1) {
    std::memcpy(out.data(), root.data(), out.size());
    return {};
  }
  std::uint8_t info[sizeof(kRekeyLabel) + 4];  // the label, its terminating 0x00, then the epoch
  std::memcpy(info, kRekeyLabel, sizeof(kRekeyLabel));
  store32(info + sizeof(kRekeyLabel), epoch);
  if (Err e = crypto::hkdfSha256(root, session, info, out)) {
    crypto::wipe(out);
    return e;
  }
  return {};
}

// With rekey on the given key becomes the root and the AES key is the epoch's; without, the
// given key is the AES key.
Err firstKey(Bytes key, std::uint32_t epoch, const SessionId& session, bool rekey, Key& root, Key& aes) {
  if (!rekey) {
    std::memcpy(aes.data(), key.data(), aes.size());
    return {};
  }
  std::memcpy(root.data(), key.data(), root.size());
  return deriveEpochKey(root, epoch, session, aes);
}

}  // namespace

namespace detail {

// One AES-256-GCM key schedule per epoch and direction; a record is one call that sets the nonce,
// takes the header and runs the cipher. GnuTLS's AEAD handle carries no parameter table to consult
// per call (OpenSSL's EVP layer queried the IV length and went through its parameter lookups for
// the tag on every record, a quarter of the time of a 1280-byte seal) and uses the stitched
// AES-GCM kernels where the processor has them.
class EpochCipher {
 public:
  ~EpochCipher() { gnutls_aead_cipher_deinit(h_); }  // the deinit clears the key schedule

  static std::unique_ptr<EpochCipher> make(Bytes key) {
    auto c = std::unique_ptr<EpochCipher>(new EpochCipher());
    gnutls_datum_t k{const_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
    if (gnutls_aead_cipher_init(&c->h_, GNUTLS_CIPHER_AES_256_GCM, &k) != 0) return nullptr;
    return c;
  }

  // header: 32 bytes; out receives payload.size() bytes of ciphertext and then the tag. The payload
  // may lie at `out` itself (sealed in place).
  bool seal(const std::uint8_t* header, Bytes payload, std::uint8_t* out) {
    std::size_t n = payload.size() + kTagSize;
    return gnutls_aead_cipher_encrypt(h_, header + kNonceOffset, kHeaderSize - kNonceOffset, header, kHeaderSize,
                                      kTagSize, payload.data(), payload.size(), out, &n) == 0 &&
           n == payload.size() + kTagSize;
  }

  // Decrypts `n` bytes at `data` in place and checks the tag that follows them.
  bool open(const std::uint8_t* header, std::uint8_t* data, std::size_t n) {
    std::size_t plain = n;
    return gnutls_aead_cipher_decrypt(h_, header + kNonceOffset, kHeaderSize - kNonceOffset, header, kHeaderSize,
                                      kTagSize, data, n + kTagSize, data, &plain) == 0 &&
           plain == n;
  }

 private:
  EpochCipher() = default;
  gnutls_aead_cipher_hd_t h_ = nullptr;
};

}  // namespace detail

Result<Header> Parse(Bytes record) {
  if (record.size() < kHeaderSize || record[0] != kMagic0 || record[1] != kMagic1 || record[2] != kVersion ||
      record[3] < kKindData || record[3] > kKindSwitchAck) {
    return invalidErr();
  }
  Header h;
  h.Kind = record[3];
  std::memcpy(h.Session.data(), record.data() + 4, h.Session.size());
  h.Epoch = load32(record.data() + 20);
  h.Sequence = load64(record.data() + 24);
  if (h.Epoch == 0 || h.Sequence == 0 || h.Sequence > kMaxSequence) return invalidErr();
  return h;
}

Result<Key> epochKey(Bytes root, std::uint32_t epoch, const SessionId& session) {
  // One object returned on every path, so it is built in the caller's slot and no local copy of
  // the key outlives the call.
  Result<Key> out = Key{};
  if (Err e = deriveEpochKey(root, epoch, session, *out)) out = std::move(e);
  return out;
}

// ---- Sender ----

Sender::~Sender() { crypto::wipe(root_); }

Result<std::unique_ptr<Sender>> NewSender(Bytes key, const SessionId& session, std::uint32_t epoch, bool rekey) {
  if (Err e = checkKey(key, epoch)) return e;
  auto s = std::unique_ptr<Sender>(new Sender());
  s->session_ = session;
  s->epoch_ = epoch;
  s->rekey_ = rekey;
  Key aes{};
  Err e = firstKey(key, epoch, session, rekey, s->root_, aes);
  if (!e) s->cipher_ = detail::EpochCipher::make(aes);
  crypto::wipe(aes);
  if (e) return e;
  if (!s->cipher_) return Err::make("record cipher unavailable");
  return s;
}

Err Sender::sealLocked(MutableBytes out, std::uint8_t kind, Bytes payload) {
  if (payload.size() > kMaxPayload) return invalidErr();
  if (sealed_ >= kKeyBudget) return budgetErr();
  if (kind < kKindData || kind > kKindSwitchAck) return invalidErr();
  if (out.size() < kMinRecord + payload.size()) return invalidErr();
  if (rekey_ && sealed_ >= kRekeyInterval) {
    if (epoch_ == kMaxEpoch) return budgetErr();
    Key k{};
    Err e = deriveEpochKey(root_, epoch_ + 1, session_, k);
    std::unique_ptr<detail::EpochCipher> next;
    if (!e) next = detail::EpochCipher::make(k);
    crypto::wipe(k);
    if (e) return e;
    if (!next) return Err::make("record cipher unavailable");
    cipher_ = std::move(next);
    epoch_ += 1;
    sealed_ = 0;
  }
  std::uint8_t* h = out.data();
  h[0] = kMagic0;
  h[1] = kMagic1;
  h[2] = kVersion;
  h[3] = kind;
  std::memcpy(h + 4, session_.data(), session_.size());
  store32(h + 20, epoch_);
  store64(h + 24, sealed_ + 1);
  // The payload may already sit where its ciphertext goes (a caller sealing in place).
  if (!cipher_->seal(h, payload, h + kHeaderSize)) {
    crypto::wipe(out.first(kMinRecord + payload.size()));
    return Err::make("record sealing failed");
  }
  sealed_ += 1;
  return {};
}

Result<std::size_t> Sender::SealInto(MutableBytes out, std::uint8_t kind, Bytes payload) {
  std::lock_guard lock(mu_);
  if (Err e = sealLocked(out, kind, payload)) return e;
  return kMinRecord + payload.size();
}

Err Sender::SealAppend(std::vector<std::uint8_t>& buffer, std::uint8_t kind, Bytes payload) {
  if (payload.size() > kMaxPayload) return invalidErr();
  const std::size_t at = buffer.size();
  const std::size_t need = kMinRecord + payload.size();
  if (buffer.capacity() - at >= need) {
    buffer.resize(at + need);
    std::lock_guard lock(mu_);
    Err e = sealLocked(MutableBytes(buffer).subspan(at), kind, payload);
    if (e) buffer.resize(at);
    return e;
  }
  // Grown by hand: reserve() would free the old storage unwiped, and it may hold plaintext (the
  // payload itself may lie in it). Sealing from the old storage into the new one also keeps a
  // payload that lives inside `buffer` valid without a copy of its own.
  std::vector<std::uint8_t> grown;
  grown.reserve(std::max(at + need, buffer.capacity() * 2));
  grown.assign(buffer.begin(), buffer.end());
  grown.resize(at + need);
  Err e;
  {
    std::lock_guard lock(mu_);
    e = sealLocked(MutableBytes(grown).subspan(at), kind, payload);
  }
  if (!e) buffer.swap(grown);
  // Either the old storage or the unused copy of it; filled to capacity so its spare bytes are
  // cleared too.
  grown.resize(grown.capacity());
  crypto::wipe(grown);
  return e;
}

std::uint64_t Sender::Remaining() const {
  std::lock_guard lock(mu_);
  const std::uint64_t limit = rekey_ ? kRekeyInterval : kKeyBudget;
  return sealed_ >= limit ? 0 : limit - sealed_;
}

std::uint32_t Sender::Epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

void Sender::setSealedForTesting(std::uint64_t sealed) {
  std::lock_guard lock(mu_);
  sealed_ = sealed;
}

// ---- Receiver ----

struct Receiver::EpochState {
  std::unique_ptr<detail::EpochCipher> cipher;
  std::uint32_t epoch = 0;
  std::uint64_t maxSequence = 0;
  ReplayWindow window;
};

Receiver::~Receiver() { crypto::wipe(root_); }

Result<std::unique_ptr<Receiver>> NewReceiver(Bytes key, const SessionId& session, std::uint32_t epoch, bool rekey,
                                              Clock& clock) {
  if (Err e = checkKey(key, epoch)) return e;
  auto r = std::unique_ptr<Receiver>(new Receiver());
  r->clock_ = &clock;
  r->session_ = session;
  r->rekey_ = rekey;
  Key aes{};
  Err e = firstKey(key, epoch, session, rekey, r->root_, aes);
  if (!e) r->current_ = Receiver::makeEpoch(aes, epoch, rekey ? kRekeyInterval : kKeyBudget);
  crypto::wipe(aes);
  if (e) return e;
  if (!r->current_) return Err::make("record cipher unavailable");
  return r;
}

std::unique_ptr<Receiver::EpochState> Receiver::makeEpoch(Bytes aesKey, std::uint32_t epoch,
                                                          std::uint64_t maxSequence) {
  auto e = std::make_unique<Receiver::EpochState>();
  e->cipher = detail::EpochCipher::make(aesKey);
  if (!e->cipher) return nullptr;
  e->epoch = epoch;
  e->maxSequence = maxSequence;
  return e;
}

Err Receiver::openEpochLocked(EpochState& e, MutableBytes record, const Header& h) {
  if (h.Sequence > e.maxSequence) return invalidErr();
  const std::size_t n = record.size() - kMinRecord;
  if (!e.cipher->open(record.data(), record.data() + kHeaderSize, n)) return invalidErr();
  // Marked only once authenticated, so a forged record never blocks the genuine one.
  if (!e.window.check(h.Sequence)) return duplicateErr();
  return {};
}

Err Receiver::openLocked(MutableBytes record, Header& h) {
  Result<Header> parsed = Parse(record);
  if (!parsed) return parsed.error();
  h = *parsed;
  if (record.size() < kMinRecord || record.size() > kMaxRecord || h.Session != session_) return invalidErr();
  if (!rekey_) {
    if (h.Epoch != current_->epoch) return invalidErr();
    return openEpochLocked(*current_, record, h);
  }
  if (h.Sequence > kRekeyInterval) return invalidErr();
  if (previous_ && (clock_->now() >= retireMono_ || clock_->wallNow() >= retireWall_)) previous_.reset();
  if (h.Epoch == current_->epoch) return openEpochLocked(*current_, record, h);
  if (previous_ && h.Epoch == previous_->epoch) return openEpochLocked(*previous_, record, h);
  if (current_->epoch < kMaxEpoch && h.Epoch == current_->epoch + 1) {
    if (!next_) {
      Key k{};
      Err e = deriveEpochKey(root_, h.Epoch, session_, k);
      if (!e) next_ = makeEpoch(k, h.Epoch, kRekeyInterval);
      crypto::wipe(k);
      if (e) return e;
      if (!next_) return Err::make("record cipher unavailable");
    }
    if (Err e = openEpochLocked(*next_, record, h)) return e;
    previous_ = std::move(current_);
    current_ = std::move(next_);
    retireMono_ = clock_->now() + kPreviousEpochGrace;
    retireWall_ = clock_->wallNow() + kPreviousEpochGrace;
    return {};
  }
  return invalidErr();
}

Result<Opened> Receiver::OpenInPlace(MutableBytes record) {
  Opened out;
  Err e;
  {
    std::lock_guard lock(mu_);
    e = openLocked(record, out.header);
  }
  if (e) {
    if (record.size() > kHeaderSize) crypto::wipe(record.subspan(kHeaderSize));
    return e;
  }
  out.payload = record.subspan(kHeaderSize, record.size() - kMinRecord);
  return out;
}

Result<Opened> Receiver::Open(Bytes record) {
  if (record.size() < kMinRecord || record.size() > kMaxRecord) {
    // Parse first so that a malformed header reports as such; the length rule gives the same error.
    Result<Header> h = Parse(record);
    if (!h) return h.error();
    return invalidErr();
  }
  Opened out;
  out.owned.assign(record.begin(), record.end());
  Result<Opened> r = OpenInPlace(out.owned);
  if (!r) return r.error();
  out.header = r->header;
  const std::size_t n = r->payload.size();
  std::memmove(out.owned.data(), out.owned.data() + kHeaderSize, n);
  crypto::wipe(MutableBytes(out.owned).subspan(n));
  out.owned.resize(n);
  out.payload = out.owned;
  return out;
}

std::uint32_t Receiver::Epoch() const {
  std::lock_guard lock(mu_);
  return current_->epoch;
}

}  // namespace kv::wire
