/*
 * Decompresses one packaged file in a single call into a buffer of exactly its recorded size.
 */
#include "serving/brotli.hpp"

#include <brotli/decode.h>

namespace ostrel::serving {

Result<std::string> decompress(const packaged::Entry& entry) {
  std::string out(entry.size, '\0');
  std::size_t outSize = out.size();
  const auto status = BrotliDecoderDecompress(entry.brotli.size(),
                                              reinterpret_cast<const uint8_t*>(entry.brotli.data()),
                                              &outSize, reinterpret_cast<uint8_t*>(out.data()));
  // Anything short of success, or fewer bytes than the recorded size, means the packed data does
  // not match its entry.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || outSize != entry.size) {
    return Error{"packaged file " + std::string(entry.key) + " is damaged"};
  }
  return out;
}

}  // namespace ostrel::serving
