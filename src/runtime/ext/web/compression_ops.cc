// zlib streams behind CompressionStream and DecompressionStream.
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/core/binding.h"
#include "runtime/core/resource_table.h"
#include "runtime/ext/web/bytes.h"
#include "runtime/ext/web/web_ops.h"

namespace kelp::runtime::ext {
namespace {

// Owns one zlib state. ok_ is true from a successful init until end() frees that state, so it also
// tells whether zlib may still be called.
class ZlibStream final : public Resource {
 public:
  ZlibStream(bool decompress, int window_bits) : decompress_(decompress) {
    int rc = decompress ? inflateInit2(&z_, window_bits)
                        : deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    ok_ = rc == Z_OK;
  }
  ~ZlibStream() override { end(); }
  // zlib's internal state points back to its z_stream, so a copied or moved struct would not work.
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;

  std::string name() const override { return decompress_ ? "decompression" : "compression"; }
  // Closing and destruction both go through end(), which does nothing the second time.
  void close() override { end(); }
  bool ok() const { return ok_; }

  // Feeds `input`; `finish` ends the stream. Output is appended to `out`.
  Result<void, OpError> run(std::span<const std::uint8_t> input, bool finish, std::vector<std::uint8_t>& out) {
    if (!ok_) return Err(OpError::type_error("The stream is closed"));
    // Data may end exactly at the edge of one write, so bytes arriving in a later write have to be
    // refused here; an empty input still passes.
    if (decompress_ && ended_ && !input.empty()) {
      return Err(OpError::type_error("Junk found after end of compressed data"));
    }
    // zlib declares next_in without const but only reads through it.
    z_.next_in = const_cast<Bytef*>(input.data());
    z_.avail_in = static_cast<uInt>(input.size());
    std::uint8_t chunk[16384];
    // Each round offers a fresh 16384-byte chunk. Output of 40000 bytes that is ready at once
    // takes three rounds: 16384, 16384 and 7232.
    for (;;) {
      z_.next_out = chunk;
      z_.avail_out = sizeof chunk;
      int rc = decompress_ ? inflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH)
                           : deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), chunk, chunk + (sizeof chunk - z_.avail_out));
      if (rc == Z_STREAM_END) {
        if (decompress_) {
          ended_ = true;
          // Bytes left over in the same input as the end marker are junk too.
          if (z_.avail_in > 0) return Err(OpError::type_error("Junk found after end of compressed data"));
        }
        return {};
      }
      // This code is not fatal to the stream; it says that the call could not go on with the room
      // and input it had.
      if (rc == Z_BUF_ERROR) {
        // No progress without more room or more input.
        if (z_.avail_out == 0) continue;
        // With room left and no more input to come, the compressed data was cut short.
        if (finish && decompress_) return Err(OpError::type_error("Unexpected end of compressed data"));
        // More input may follow in a later write, so the stream simply waits.
        return {};
      }
      if (rc != Z_OK) {
        // zlib does not set a message for every failure, so msg may be null.
        return Err(OpError::type_error(z_.msg != nullptr ? std::string("Corrupt compressed data: ") + z_.msg
                                                         : std::string("Corrupt compressed data")));
      }
      // Unused room in the chunk shows that zlib has nothing more to give for now. A full chunk
      // may leave output pending, so the loop goes round again even when the input is used up.
      if (z_.avail_in == 0 && z_.avail_out != 0 && !finish) return {};
    }
  }

  bool ended() const { return ended_; }

 private:
  void end() {
    if (!ok_) return;
    if (decompress_)
      inflateEnd(&z_);
    else
      deflateEnd(&z_);
    ok_ = false;
  }

  z_stream z_{};
  bool decompress_;
  bool ok_ = false;
  // Set only when decompressing. It lets finish skip a stream that has already reached its end.
  bool ended_ = false;
};

// zlib encodes the wrapper in this number: adding 16 selects gzip, a negative value selects raw
// deflate without header or checksum, and plain 15 selects the zlib format. The caller has already
// rejected unknown names.
int window_bits_for(std::string_view format) {
  if (format == "gzip") return 15 + 16;
  if (format == "deflate-raw") return -15;
  return 15;
}

// op_web_compression_new(format, decompress) -> rid
OpResult create(OpCall& call) {
  auto format = call.string_arg(0);
  if (!format) return Err(format.error());
  if (*format != "gzip" && *format != "deflate" && *format != "deflate-raw") {
    return Err(OpError::type_error("Unsupported compression format: '" + *format + "'"));
  }
  auto stream = std::make_shared<ZlibStream>(call.arg(1)->BooleanValue(call.isolate()), window_bits_for(*format));
  // Checked before the stream is added, so a failed one gets no resource id.
  if (!stream->ok()) return Err(OpError::error("Failed to create a zlib stream"));
  ResourceId rid = call.resources().add(stream);
  return op_value(v8::Integer::NewFromUnsigned(call.isolate(), rid));
}

Result<ResourceId, OpError> rid_arg(OpCall& call) {
  auto n = call.number_arg(0);
  if (!n) return Err(n.error());
  return static_cast<ResourceId>(*n);
}

// op_web_compression_write(rid, bytes) -> Uint8Array
OpResult write(OpCall& call) {
  auto rid = rid_arg(call);
  if (!rid) return Err(rid.error());
  auto stream = call.resources().get<ZlibStream>(*rid);
  if (!stream) return Err(stream.error());
  auto input = bytes_arg(call, 1);
  if (!input) return Err(input.error());
  std::vector<std::uint8_t> out;
  // A failed stream cannot be continued, so its resource is closed here and the output gathered so
  // far is dropped.
  if (auto r = (*stream)->run(*input, false, out); !r) {
    (void)call.resources().close(*rid);
    return Err(r.error());
  }
  return op_value(new_uint8_array(call.isolate(), out));
}

// op_web_compression_finish(rid) -> Uint8Array; closes the stream.
OpResult finish(OpCall& call) {
  auto rid = rid_arg(call);
  if (!rid) return Err(rid.error());
  auto stream = call.resources().get<ZlibStream>(*rid);
  if (!stream) return Err(stream.error());
  std::vector<std::uint8_t> out;
  // A decompressor that has seen the end marker has nothing to flush. Otherwise the final run
  // writes a compressor's remaining data and trailer, or reports cut-off input. The stream is
  // closed before the result is looked at, so failure releases it too.
  auto r = (*stream)->ended() ? Result<void, OpError>() : (*stream)->run({}, true, out);
  (void)call.resources().close(*rid);
  if (!r) return Err(r.error());
  return op_value(new_uint8_array(call.isolate(), out));
}

// op_web_compression_close(rid): drops a stream that was cancelled.
OpResult close_stream(OpCall& call) {
  // The result of closing is ignored, so a failure to close is not reported to JavaScript.
  auto rid = rid_arg(call);
  if (!rid) return Err(rid.error());
  (void)call.resources().close(*rid);
  return call.undefined();
}

}  // namespace

std::vector<OpDecl> compression_ops() {
  return {
      OpDecl::make_sync("op_web_compression_new", create),
      OpDecl::make_sync("op_web_compression_write", write),
      OpDecl::make_sync("op_web_compression_finish", finish),
      OpDecl::make_sync("op_web_compression_close", close_stream),
  };
}

}  // namespace kelp::runtime::ext
