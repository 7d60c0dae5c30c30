// The digest algorithms a card's registration answers with: the setting
// card.N.digest names one, the trunk's digest answers use it.
#pragma once

namespace TarvikSip {

enum class DigestAlgorithm { Md5, Sha256 };

// "MD5", "SHA-256": as a challenge and its answer name them.
const char *algorithmName(DigestAlgorithm algorithm);

} // namespace TarvikSip
