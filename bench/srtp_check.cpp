// Checks the SIP load run's SRTP packets (bench/srtp_packets.py) with the SIP
// lines' own SRTP (SrtpSession, libsrtp2): a run whose packets the lines threw
// away would measure nothing.
//
//   srtp_check KEY_BASE64 RECORDS_FILE
//
// KEY_BASE64 is the a=crypto line's inline key: 16 bytes of master key and
// 14 of salt, AES_CM_128_HMAC_SHA1_80. RECORDS_FILE holds records, each a
// byte 'A' or 'R', a 16-bit big-endian length and that many bytes of SRTP,
// then, after 'A' only, a length and the plain RTP packet it must decrypt to.
// 'R' packets must be refused. Prints what it found; exits 1 on a mismatch.
#include "LibreHeaders.h"
#include "SrtpSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Record
{
    bool accepted = false;
    Bytes srtp;
    Bytes rtp;
};

std::optional<Bytes> lengthPrefixed(const Bytes &input, size_t &offset)
{
    if (offset + 2 > input.size())
        return std::nullopt;
    const size_t length = size_t(input[offset]) << 8 | input[offset + 1];
    offset += 2;
    if (offset + length > input.size())
        return std::nullopt;
    Bytes bytes(input.begin() + long(offset), input.begin() + long(offset + length));
    offset += length;
    return bytes;
}

std::optional<std::vector<Record>> parseRecords(const Bytes &input)
{
    std::vector<Record> records;
    size_t offset = 0;
    while (offset < input.size()) {
        Record record;
        const uint8_t kind = input[offset++];
        if (kind != 'A' && kind != 'R')
            return std::nullopt;
        record.accepted = kind == 'A';
        std::optional<Bytes> srtp = lengthPrefixed(input, offset);
        if (!srtp)
            return std::nullopt;
        record.srtp = *srtp;
        if (record.accepted) {
            std::optional<Bytes> rtp = lengthPrefixed(input, offset);
            if (!rtp)
                return std::nullopt;
            record.rtp = *rtp;
        }
        records.push_back(std::move(record));
    }
    return records;
}

// The packet as a line opens it, or nothing when the line refuses it.
std::optional<Bytes> decrypted(TarvikSip::SrtpSession &line, Bytes packet)
{
    const std::optional<size_t> length = line.unprotect(packet.data(), packet.size());
    if (!length)
        return std::nullopt;
    packet.resize(*length);
    return packet;
}

int fail(const std::string &why)
{
    std::cerr << "srtp_check: " << why << std::endl;
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3)
        return fail("usage: srtp_check KEY_BASE64 RECORDS_FILE");
    uint8_t decoded[TarvikSip::MasterKeyBytes + 2];
    size_t keyBytes = sizeof decoded;
    if (base64_decode(argv[1], std::strlen(argv[1]), decoded, &keyBytes) != 0 || keyBytes != TarvikSip::MasterKeyBytes)
        return fail("the key is not 30 bytes of base64");
    TarvikSip::MasterKey key{};
    std::copy(decoded, decoded + keyBytes, key.begin());
    std::ifstream file(argv[2], std::ios::binary);
    if (!file.is_open())
        return fail(std::string("cannot read ") + argv[2]);
    const Bytes input{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::optional<std::vector<Record>> records = parseRecords(input);
    if (!records || records->empty())
        return fail(std::string(argv[2]) + " holds no well-formed records");

    // The line's own key matters not: only what it opens is checked.
    const std::unique_ptr<TarvikSip::SrtpSession> line = TarvikSip::SrtpSession::create(
        TarvikSip::SrtpSuite::AesCm128Sha1Tag80, key, key);
    if (!line)
        return fail("libsrtp2 could not make a context for AES_CM_128_HMAC_SHA1_80");
    int accepted = 0, refused = 0, wrong = 0;
    for (size_t index = 0; index < records->size(); ++index) {
        const Record &record = (*records)[index];
        const std::optional<Bytes> plain = decrypted(*line, record.srtp);
        if (record.accepted && plain == record.rtp) {
            ++accepted;
        } else if (!record.accepted && !plain) {
            ++refused;
        } else {
            ++wrong;
            std::cerr << "srtp_check: packet " << index
                      << (plain ? " decrypted to other bytes or was meant to be refused" : " refused by the line")
                      << std::endl;
        }
    }
    std::printf("srtp_check: %d decrypted as expected, %d refused as expected, %d wrong\n", accepted, refused, wrong);
    return wrong == 0 ? 0 : 1;
}
