// The factories of each codec's own encoder and decoder, behind AudioEncoder
// and AudioDecoder; only AudioCodec.cpp calls them.
#pragma once

#include "AudioCodec.h"

namespace TarvikSip {

std::unique_ptr<AudioEncoder> makeG711Encoder(const CodecFormat &format);
std::unique_ptr<AudioDecoder> makeG711Decoder();
std::unique_ptr<AudioEncoder> makeG722Encoder(const CodecFormat &format);
std::unique_ptr<AudioDecoder> makeG722Decoder();
std::unique_ptr<AudioEncoder> makeOpusEncoder(const CodecFormat &format);
std::unique_ptr<AudioDecoder> makeOpusDecoder(const CodecFormat &format);

} // namespace TarvikSip
