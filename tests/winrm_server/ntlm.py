"""Server side of NTLMv2 with session security, for the WinRM test server.

MD4 and RC4 are carried here because Python's hashlib may lack MD4.
"""

import hashlib
import hmac
import os
import struct
import time

SIGNATURE = b"NTLMSSP\x00"
FLAGS = 0xE28A8235  # unicode, sign, seal, NTLM, always-sign, ESS, target info, version, 128, key exch, 56
KEY_EXCH = 0x40000000
ESS = 0x00080000


def md4(data: bytes) -> bytes:
    def rotl(x, n):
        x &= 0xFFFFFFFF
        return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF

    msg = bytearray(data) + b"\x80"
    while len(msg) % 64 != 56:
        msg += b"\x00"
    msg += struct.pack("<Q", len(data) * 8)
    a0, b0, c0, d0 = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", bytes(msg[off:off + 64]))
        a, b, c, d = a0, b0, c0, d0
        for i in range(16):
            f = (b & c) | (~b & d)
            a, b, c, d = d, rotl(a + f + x[i], (3, 7, 11, 19)[i % 4]), b, c
        for k, i in enumerate((0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15)):
            g = (b & c) | (b & d) | (c & d)
            a, b, c, d = d, rotl(a + g + x[i] + 0x5A827999, (3, 5, 9, 13)[k % 4]), b, c
        for k, i in enumerate((0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)):
            h = b ^ c ^ d
            a, b, c, d = d, rotl(a + h + x[i] + 0x6ED9EBA1, (3, 9, 11, 15)[k % 4]), b, c
        a0, b0, c0, d0 = [(p + q) & 0xFFFFFFFF for p, q in zip((a0, b0, c0, d0), (a, b, c, d))]
    return struct.pack("<4I", a0, b0, c0, d0)


class RC4:
    def __init__(self, key: bytes):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0

    def apply(self, data: bytes) -> bytes:
        s, i, j = self.s, self.i, self.j
        out = bytearray(len(data))
        for n, byte in enumerate(data):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[n] = byte ^ s[(s[i] + s[j]) & 0xFF]
        self.i, self.j = i, j
        return bytes(out)


def hmac_md5(key: bytes, data: bytes) -> bytes:
    return hmac.new(key, data, hashlib.md5).digest()


def ntowf_v2(password: str, user: str, domain: str) -> bytes:
    return hmac_md5(md4(password.encode("utf-16-le")), (user.upper() + domain).encode("utf-16-le"))


def _key(exported: bytes, direction: str, kind: str) -> bytes:
    return hashlib.md5(exported + f"session key to {direction} {kind} key magic constant\x00".encode()).digest()


class Security:
    """Message security after authentication, seen from the server."""

    def __init__(self, exported: bytes):
        self.in_sign = _key(exported, "client-to-server", "signing")
        self.out_sign = _key(exported, "server-to-client", "signing")
        self.in_rc4 = RC4(_key(exported, "client-to-server", "sealing"))
        self.out_rc4 = RC4(_key(exported, "server-to-client", "sealing"))
        self.in_seq = 0
        self.out_seq = 0

    def unseal(self, signature: bytes, sealed: bytes) -> bytes:
        message = self.in_rc4.apply(sealed)
        seq = struct.pack("<I", self.in_seq)
        self.in_seq += 1
        checksum = self.in_rc4.apply(signature[4:12])
        expected = hmac_md5(self.in_sign, seq + message)[:8]
        if signature[:4] != b"\x01\x00\x00\x00" or signature[12:16] != seq or not hmac.compare_digest(checksum, expected):
            raise ValueError("signature mismatch")
        return message

    def seal(self, message: bytes):
        sealed = self.out_rc4.apply(message)
        seq = struct.pack("<I", self.out_seq)
        self.out_seq += 1
        checksum = self.out_rc4.apply(hmac_md5(self.out_sign, seq + message)[:8])
        return b"\x01\x00\x00\x00" + checksum + seq, sealed


def _av(av_id: int, value: bytes) -> bytes:
    return struct.pack("<HH", av_id, len(value)) + value


def _field(msg: bytes, at: int) -> bytes:
    length, _, offset = struct.unpack("<HHI", msg[at:at + 8])
    if offset + length > len(msg):
        raise ValueError("field out of bounds")
    return msg[offset:offset + length]


class ServerHandshake:
    """One connection's NTLM exchange. users: {(DOMAIN_UPPER, user_lower): password}."""

    def __init__(self, users, nb_domain="CORP", nb_computer="WINTEST"):
        self.users = users
        self.nb_domain = nb_domain
        self.nb_computer = nb_computer
        self.negotiate_msg = b""
        self.challenge_msg = b""
        self.server_challenge = b""

    def challenge(self, negotiate: bytes) -> bytes:
        if negotiate[:8] != SIGNATURE or struct.unpack("<I", negotiate[8:12])[0] != 1:
            raise ValueError("not a negotiate message")
        self.negotiate_msg = negotiate
        self.server_challenge = os.urandom(8)
        filetime = int(time.time() * 10_000_000) + 116444736000000000
        info = (_av(2, self.nb_domain.encode("utf-16-le")) + _av(1, self.nb_computer.encode("utf-16-le"))
                + _av(7, struct.pack("<Q", filetime)) + _av(0, b""))
        name = self.nb_domain.encode("utf-16-le")
        header_len = 56
        msg = (SIGNATURE + struct.pack("<I", 2) + struct.pack("<HHI", len(name), len(name), header_len)
               + struct.pack("<I", FLAGS) + self.server_challenge + b"\x00" * 8
               + struct.pack("<HHI", len(info), len(info), header_len + len(name))
               + b"\x0a\x00\x63\x45\x00\x00\x00\x0f" + name + info)
        self.challenge_msg = msg
        return msg

    def authenticate(self, msg: bytes):
        """Returns (domain, user, exported_session_key) or raises ValueError."""
        if msg[:8] != SIGNATURE or struct.unpack("<I", msg[8:12])[0] != 3:
            raise ValueError("not an authenticate message")
        nt = _field(msg, 20)
        domain = _field(msg, 28).decode("utf-16-le")
        user = _field(msg, 36).decode("utf-16-le")
        enc_key = _field(msg, 52)
        flags = struct.unpack("<I", msg[60:64])[0]
        if not (flags & KEY_EXCH) or not (flags & ESS) or len(enc_key) != 16:
            raise ValueError("session security not negotiated")
        password = self._password(domain, user)
        if password is None or len(nt) < 48:
            raise ValueError("unknown user")
        key = ntowf_v2(password, user, domain)
        proof, blob = nt[:16], nt[16:]
        if not hmac.compare_digest(hmac_md5(key, self.server_challenge + blob), proof):
            raise ValueError("wrong password")
        base = hmac_md5(key, proof)
        exported = RC4(base).apply(enc_key)
        # The client announces a MIC through MsvAvFlags in its blob; check it.
        if self._mic_announced(blob[28:]):
            zeroed = msg[:72] + b"\x00" * 16 + msg[88:]
            mic = hmac_md5(exported, self.negotiate_msg + self.challenge_msg + zeroed)
            if not hmac.compare_digest(mic, msg[72:88]):
                raise ValueError("MIC mismatch")
        return domain, user, exported

    def _password(self, domain, user):
        d = domain.upper()
        for (known_domain, known_user), password in self.users.items():
            if known_user == user.lower() and (known_domain == d or (known_domain == "" and d in ("", self.nb_computer))):
                return password
        return None

    @staticmethod
    def _mic_announced(info: bytes) -> bool:
        at = 0
        while at + 4 <= len(info):
            av_id, length = struct.unpack("<HH", info[at:at + 4])
            if av_id == 0:
                break
            if av_id == 6 and length == 4:
                return bool(struct.unpack("<I", info[at + 4:at + 8])[0] & 2)
            at += 4 + length
        return False
