#pragma once
// Internal: one flat stream path through a stack of layers (TLS, WebSocket framing, TLS again)
// over one byte stream at the bottom. Each layer is a synchronous codec (a Link); a write passes
// its buffers once through every layer into one buffer the stack owns and leaves in one write of
// the bottom stream; one read of the bottom feeds the decoding of every layer the same way. No
// task, post or allocation per layer: the buffers keep their storage from batch to batch.
//
// A layer is first set up on its own (its handshake runs over the stream below it, whatever that
// is); then it joins the stack of the stream below it when that is flat, or starts a stack over it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/secure_zero.h"
#include "host/base/stream.h"
#include "host/base/sync.h"

namespace kv::net::detail {

// A byte buffer read from the front and written at the back, which keeps its storage when emptied.
// A buffer that holds plaintext (`setWipes`) zeroes every byte it lets go of: what is consumed or
// cleared, the storage it leaves when it grows, and what it holds when it goes. So its storage
// keeps no byte that was handed on, whatever comes after (the next batch may be shorter).
class ByteBuf {
 public:
  ByteBuf() = default;
  ByteBuf(ByteBuf&& o) noexcept : wipes_(o.wipes_) { swap(o); }
  ByteBuf& operator=(ByteBuf&& o) noexcept {
    ByteBuf gone(std::move(*this));
    swap(o);
    wipes_ = o.wipes_;
    return *this;
  }
  ~ByteBuf() { wipe(begin_, end_); }

  // Whether the bytes it lets go of are zeroed.
  void setWipes(bool on) { wipes_ = on; }
  bool wipes() const { return wipes_; }

  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  const std::uint8_t* data() const { return store_.get() + begin_; }
  std::uint8_t* data() { return store_.get() + begin_; }
  Bytes bytes() const { return {data(), size()}; }

  // Room for `n` more bytes at the back; commit() what was written there.
  std::uint8_t* prepare(std::size_t n) {
    if (cap_ - end_ < n) makeRoom(n);
    return store_.get() + end_;
  }
  void commit(std::size_t n) { end_ += n; }
  void append(const void* p, std::size_t n) {
    if (n == 0) return;
    std::memcpy(prepare(n), p, n);
    end_ += n;
  }
  void append(Bytes b) { append(b.data(), b.size()); }
  void consume(std::size_t n) {
    wipe(begin_, begin_ + n);
    begin_ += n;
    if (begin_ >= end_) begin_ = end_ = 0;
  }
  void clear() {
    wipe(begin_, end_);
    begin_ = end_ = 0;
  }
  std::size_t capacity() const { return cap_; }
  // Once empty, lets go of storage beyond `keep` bytes that a burst made it take.
  void trim(std::size_t keep) {
    if (empty() && cap_ > keep) {
      store_.reset();
      cap_ = 0;
    }
  }
  // Exchanges the contents; each buffer keeps its own wiping.
  void swap(ByteBuf& o) noexcept {
    std::swap(store_, o.store_);
    std::swap(cap_, o.cap_);
    std::swap(begin_, o.begin_);
    std::swap(end_, o.end_);
  }

 private:
  void makeRoom(std::size_t n);
  void wipe(std::size_t from, std::size_t to) noexcept {
    if (wipes_ && to > from) secureZero(std::span<std::uint8_t>(store_.get() + from, to - from));
  }
  std::unique_ptr<std::uint8_t[]> store_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
  bool wipes_ = false;
};

// One layer of a stack.
class Link {
 public:
  virtual ~Link() = default;
  // Encodes bytes from the layer above; what goes to the layer below is appended to `down`. With
  // a `framer` (the layer below, when this layer seals in pieces and it frames pieces) every piece
  // goes through framer->sealPiece into `down` as it is made, and `down` is the framer's output:
  // the pieces are framed where they land, with no buffer between the two layers.
  virtual Err seal(std::span<const Bytes> up, ByteBuf& down, Link* framer) = 0;
  // Whether this layer makes its output in pieces of its own (a TLS session's records).
  virtual bool sealsInPieces() const { return false; }
  // Whether this layer frames what comes from above piece by piece (sealPiece), so that the layer
  // above may hand it each piece as it makes it.
  virtual bool framesPieces() const { return false; }
  virtual Err sealPiece(Bytes piece, ByteBuf& down) {
    down.append(piece);
    return Err();
  }
  // Decodes bytes from the layer below (takes all of `in`): bytes for the layer above are appended
  // to `up`, or, where `views` is given (a layer lies above), may be handed on instead as views
  // into `in` appended to `views`, which live until the layer above has taken them (one call uses
  // one form or the other). Answers this layer owes its peer (a pong, a close, an alert) go to
  // `reply`, which the layers below then seal. An error ends reading: errEOF at this layer's
  // clean end.
  virtual Err open(std::span<const Bytes> in, ByteBuf& up, std::vector<Bytes>* views, ByteBuf& reply) = 0;
  // After open: how many more bytes from below this layer needs before it can hand anything up
  // (the rest of a record); 1 when it does not know.
  virtual std::size_t bytesAwaited() const { return 1; }
  // The error this layer reports when the layers below it ended or failed with `e`.
  virtual Err lowerFailed(Err e) const { return e; }
  // Whether this layer encrypts: the bytes above the topmost such layer are the stack's plaintext.
  virtual bool encrypts() const { return false; }
  // Told, whenever the stack changes, whether the bytes this layer takes from above and hands up
  // are the stack's plaintext, so that the buffers it keeps of them are wiped.
  virtual void carriesPlaintext(bool) {}
};

// The shared state of one stack; every Link call is made under `mu`.
struct FlatCore {
  explicit FlatCore(std::shared_ptr<ByteStream> bottom);
  ~FlatCore();

  void close();

  std::shared_ptr<ByteStream> bottom;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::vector<std::unique_ptr<Link>> links;  // the lowest first
  std::vector<ByteBuf> sealed;               // per layer: its output on the way down
  std::vector<ByteBuf> opened;               // per layer: its output on the way up; the top's is read
  std::vector<std::vector<Bytes>> views;     // per layer: its output on the way up, as views
  // From the topmost layer that encrypts up, the buffers above wipe what they let go of.
  void markPlaintext();
  ByteBuf reply;
  // Bytes for the bottom stream in the order the layers sealed them; one task at a time writes
  // them (`flushing`), a writer that finds another at it waits in `flushWaiters`.
  ByteBuf pending;
  ByteBuf sending;  // what the flushing task writes; changed only under `mu`
  bool flushing = false;
  Err writeErr;
  kv::detail::WaiterList flushWaiters;
  // The layers' answers to their peer (pongs, alerts, key updates) among `pending` and `sending`.
  // A peer that asks for answers but never reads them is held at the reader: while more than a
  // small limit of them wait (`repliesBacklogged`), the bottom is not read, and the reader
  // (`readerHeld`) waits in `replyWaiters` until the flushing task has written enough of them.
  std::size_t repliesPending = 0;
  std::size_t repliesSending = 0;
  bool readerHeld = false;
  kv::detail::WaiterList replyWaiters;
  bool repliesBacklogged() const;
  Err readErr;
  std::unique_ptr<std::uint8_t[]> in;  // one read of the bottom stream
};

// The top of a stack, with the operations of a byte stream. Closing it closes the bottom; the
// contexts it is bound to (their end closes the stack) are kept by whichever stream is the top.
class FlatStream {
 public:
  struct Bound {
    Context ctx;
    Context::HookId id = 0;
  };

  FlatStream() = default;
  FlatStream(FlatStream&&) = default;
  FlatStream& operator=(FlatStream&&) = default;
  ~FlatStream();

  // Starts a stack over `lower`, or takes over the stack of `lower` when it is a FlatSource, and
  // puts `link` on top. Bytes the old top had read but not handed on are decoded by `link`, and so
  // is what `link` itself holds already (records read past a handshake).
  static FlatStream stack(std::shared_ptr<ByteStream> lower, std::unique_ptr<Link> link);

  boost::asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf);
  boost::asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers);
  void close();

  // Ends the stack when `ctx` ends (as long as this stream or one that takes it over lives).
  void bindTo(const Context& ctx);
  const std::shared_ptr<FlatCore>& core() const { return core_; }

 private:
  // The error of a bound context that ended, else `e`.
  Err boundErr(Err e) const;

  std::shared_ptr<FlatCore> core_;
  std::vector<Bound> bound_;
};

// A byte stream whose top is a FlatStream, so that a layer set up over it joins its stack.
class FlatSource {
 public:
  virtual ~FlatSource() = default;
  virtual FlatStream& flatStream() = 0;
};

// A plain byte stream over a FlatStream.
class FlatByteStream final : public ByteStream, public FlatSource {
 public:
  explicit FlatByteStream(FlatStream s) : s_(std::move(s)) {}
  boost::asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override {
    return s_.readSome(ctx, buf);
  }
  boost::asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override {
    return s_.write(ctx, buffers);
  }
  void close() override { s_.close(); }
  FlatStream& flatStream() override { return s_; }

 private:
  FlatStream s_;
};

}  // namespace kv::net::detail
