"""SRTP packets (RFC 3711) of the AES_CM_128_HMAC_SHA1_80 suite, as SDES
keys (RFC 4568) give them, for the SIP load run's callers: one master key and
one sender, so one packet per sequence number serves every line (each line
keeps its own SRTP context). bench/srtp_check holds them against the lines' own
SRTP (libsrtp2).
"""
import base64
import hashlib
import hmac
import os
import struct
import subprocess

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SUITE = "AES_CM_128_HMAC_SHA1_80"
MASTER_KEY_BYTES = 16
MASTER_SALT_BYTES = 14
AUTH_KEY_BYTES = 20
AUTH_TAG_BYTES = 10
RTP_HEADER_BYTES = 12

# Key derivation labels (RFC 3711 section 4.3.1).
LABEL_CIPHER_KEY = 0x00
LABEL_AUTH_KEY = 0x01
LABEL_SALT = 0x02


def _keystream(key, iv, length):
    encryptor = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return encryptor.update(bytes(length)) + encryptor.finalize()


def _derive(master_key, master_salt, label, length):
    """A session key with a key derivation rate of 0: the label XORed into
    the salt where the 7-byte key id ends up right-aligned, then AES-CM."""
    x = bytearray(master_salt)
    x[7] ^= label
    return _keystream(master_key, bytes(x) + b"\0\0", length)


class SrtpSender:
    """Protects the RTP packets of one sender; the rollover counter follows
    the packet index, so index, not the 16-bit sequence number, is given."""

    def __init__(self, master_key_and_salt=None):
        self.master = master_key_and_salt or os.urandom(MASTER_KEY_BYTES + MASTER_SALT_BYTES)
        master_key, master_salt = self.master[:MASTER_KEY_BYTES], self.master[MASTER_KEY_BYTES:]
        self.cipher_key = _derive(master_key, master_salt, LABEL_CIPHER_KEY, MASTER_KEY_BYTES)
        self.auth_key = _derive(master_key, master_salt, LABEL_AUTH_KEY, AUTH_KEY_BYTES)
        self.salt = int.from_bytes(_derive(master_key, master_salt, LABEL_SALT, MASTER_SALT_BYTES), "big")

    def inline_key(self):
        """The key as an a=crypto line's inline: parameter carries it."""
        return base64.b64encode(self.master).decode()

    def crypto_attribute(self, tag=1):
        return f"a=crypto:{tag} {SUITE} inline:{self.inline_key()}"

    def protect(self, rtp_packet, index):
        header, payload = rtp_packet[:RTP_HEADER_BYTES], rtp_packet[RTP_HEADER_BYTES:]
        ssrc = struct.unpack_from("!I", header, 8)[0]
        iv = (self.salt << 16) ^ (ssrc << 64) ^ (index << 16)
        keystream = _keystream(self.cipher_key, iv.to_bytes(16, "big"), len(payload))
        encrypted = header + bytes(a ^ b for a, b in zip(payload, keystream))
        rollover = struct.pack("!I", index >> 16)
        tag = hmac.new(self.auth_key, encrypted + rollover, hashlib.sha1).digest()[:AUTH_TAG_BYTES]
        return encrypted + tag


def _length_prefixed(data):
    return struct.pack("!H", len(data)) + data


def check_with_lines(check_binary, sender, rtp_packets, records_path):
    """Has bench/srtp_check decrypt the packets protect() makes of rtp_packets
    (indexes 0, 1, ...) with the lines' SRTP, and refuse a tampered packet and
    a replayed one. Raises RuntimeError with what it said when it disagrees."""
    records = bytearray()
    for index, packet in enumerate(rtp_packets):
        records += b"A" + _length_prefixed(sender.protect(packet, index)) + _length_prefixed(packet)
    tampered = bytearray(sender.protect(rtp_packets[-1], len(rtp_packets)))
    tampered[RTP_HEADER_BYTES] ^= 0x01
    records += b"R" + _length_prefixed(bytes(tampered))
    records += b"R" + _length_prefixed(sender.protect(rtp_packets[-1], len(rtp_packets) - 1))
    with open(records_path, "wb") as out:
        out.write(records)
    check = subprocess.run([check_binary, sender.inline_key(), records_path], capture_output=True, text=True)
    if check.returncode != 0:
        raise RuntimeError(f"the lines' SRTP does not take the bench's SRTP packets: {check.stdout}{check.stderr}")
    return check.stdout.strip()
