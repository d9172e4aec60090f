#pragma once

// Cuts a byte source into tokens with a split rule, through one buffer that grows from 4096
// bytes by doubling up to a maximum token size (and, once its tokens are shared, is replaced by
// one with room for eight tokens of the size just read). A token together with whatever ends it
// must fit into that maximum; a longer one stops the reader with ErrTokenTooLong. The codec
// readers of byte-stream inputs use the same reader.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morva/internal/component/scanner/interface.h"
#include "morva/internal/value/bytes.h"

namespace morva::impl::scanner {

// What a split rule decides about the bytes not yet consumed: consume `advance` bytes and
// return `token` (when set), or, with neither, ask for more data.
struct Split {
  size_t advance = 0;
  std::optional<std::string_view> token;
};
// Called with the unconsumed bytes and whether the source has ended (or failed). The token views
// the given bytes.
using SplitFn = std::function<Split(std::string_view data, bool at_end)>;

// "token too long"
const vt::core::Error& ErrTokenTooLong();

class TokenReader {
 public:
  // The source must outlive the reader. A max_token of 0 or less admits no token at all.
  TokenReader(component::scanner::ReadCloser* source, SplitFn split, int64_t max_token);

  // Copies the next token into *token and gives true; false once the source has ended. After a
  // read error the tokens cut from the data read before it come first, then the error, at every
  // later call too. An ErrTimeout from the source is returned without ending anything.
  vt::core::Task<vt::core::Result<bool>> Next(std::string* token);
  // Next with the token left in the reader's buffer: *token views it until the next call.
  vt::core::Task<vt::core::Result<bool>> NextView(std::string_view* token);
  // Next as bytes of their own: a token of at least an eighth of the buffer shares the buffer
  // (so a message never holds more than eight times its size), a shorter one is copied.
  vt::core::Task<vt::core::Result<bool>> NextBytes(value::Bytes* token);
  // NextBytes without waiting: true with the next token when the bytes already read hold one
  // whole; false when getting it needs a read of the source, or the reader has ended or failed
  // (which the next NextBytes tells).
  bool TryNextBytes(value::Bytes* token);

 private:
  // What the bytes read so far give.
  enum class Cut { kToken, kEnd, kMore };
  // Cuts the next token out of the bytes read (*token views it), or tells that the source has
  // ended with nothing more to cut, or that more must be read first.
  Cut CutBuffered(std::string_view* token);
  // A token viewing the buffer as bytes of its own: a share of the buffer or a copy.
  value::Bytes TokenBytes(std::string_view view) const;
  char* data() { return const_cast<char*>(buf_.data()); }
  // A new buffer of cap bytes holding the unconsumed bytes at its front, in place of the one
  // whose tokens are still shared.
  void Move(size_t cap);
  // A buffer of cap bytes for Move: one given up before whose tokens have all gone (kept in
  // retired_), or a new one.
  value::Bytes FreshBuffer(size_t cap);
  // Keeps a buffer whose tokens are still out, to be written again once they have all gone.
  void Retire(value::Bytes buf);
  // The size of a buffer replacing one of cap bytes whose tokens are still shared: room for
  // eight tokens of the last one's size, so that they share it rather than being copied and a
  // refill reads more at once; never past the maximum, never below cap.
  size_t RefillSize(size_t cap) const;

  component::scanner::ReadCloser* source_;
  SplitFn split_;
  int64_t max_;
  // Counted, so that tokens can share it; written only where no shared token lies, and moved
  // rather than reused once a token of it is out.
  value::Bytes buf_;
  // Buffers given up while tokens of them were out, oldest first, all of one size; at most
  // kMaxRetired of them and kMaxRetiredBytes in all.
  std::deque<value::Bytes> retired_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // end of the bytes read
  size_t last_token_ = 0;  // bytes the last token consumed, its end included
  bool at_end_ = false;
  vt::core::Error err_;      // the source's error, once it ended with one
  vt::core::Error stopped_;  // the reader's own stop (token too long)
};

// The split rule of the `lines` scanner: a line feed (with one carriage return before it
// dropped) without a delimiter, else an exact match of the delimiter's bytes.
SplitFn LinesSplit(std::string delimiter);

}  // namespace morva::impl::scanner
