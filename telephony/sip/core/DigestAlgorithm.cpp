/*
 * Names the algorithm; whatever is not Sha256 reads as MD5.
 */
#include "DigestAlgorithm.h"

namespace TarvikSip {

const char *algorithmName(DigestAlgorithm algorithm)
{
    return algorithm == DigestAlgorithm::Sha256 ? "SHA-256" : "MD5";
}

} // namespace TarvikSip
