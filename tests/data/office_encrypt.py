# SPDX-License-Identifier: GPL-3.0-or-later
"""Encrypts workbooks the way spreadsheet programs do when saving with a password, for the
tests of the readers (needs python3-cryptography):

- .xlsx: the zip package enciphered inside a compound file ("EncryptionInfo" and
  "EncryptedPackage" streams), with agile encryption (AES-CBC, SHA-512) or standard
  encryption (AES-128-ECB, SHA-1);
- .xls: the BIFF8 workbook stream enciphered with RC4, CryptoAPI (SHA-1) or the original (MD5).

The salts and keys come from a seeded generator, so the same input gives the same file.
"""
import base64
import hashlib
import hmac
import random
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DEFAULT_PASSWORD = "VelvetSweatshop"


def _rand(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def _aes(key, data, iv=None):
    mode = modes.CBC(iv) if iv is not None else modes.ECB()
    enc = Cipher(algorithms.AES(key), mode).encryptor()
    return enc.update(data) + enc.finalize()


def _pad(data, n=16, fill=b"\0"):
    return data + fill * (-len(data) % n)


def _fit(h, n):
    return h[:n] + b"\x36" * (n - len(h))


class Rc4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0

    def stream(self, n):
        s, out = self.s, bytearray(n)
        for k in range(n):
            self.i = (self.i + 1) & 0xFF
            self.j = (self.j + s[self.i]) & 0xFF
            s[self.i], s[self.j] = s[self.j], s[self.i]
            out[k] = s[(s[self.i] + s[self.j]) & 0xFF]
        return bytes(out)


# ---- compound file ----------------------------------------------------------------------------

FREE, END, FATSECT, NOSTREAM = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFF


def compound_file(streams):
    """A version 3 compound file (512-byte sectors) holding `streams` (name -> bytes) at its top."""
    names = sorted(streams, key=lambda n: (len(n), n.upper()))
    small = [n for n in names if len(streams[n]) < 4096]
    mini = b""
    mini_start = {}
    for n in small:
        mini_start[n] = len(mini) // 64
        mini += _pad(streams[n], 64)
    minifat = []
    for n in small:
        count = (len(streams[n]) + 63) // 64 or 1
        first = mini_start[n]
        minifat += [first + k + 1 for k in range(count - 1)] + [END]
    entries = 1 + len(names)
    dir_sectors = (entries * 128 + 511) // 512
    minifat_bytes = _pad(b"".join(struct.pack("<I", x) for x in minifat), 512, b"\xff")
    minifat_sectors = len(minifat_bytes) // 512
    mini_sectors = (len(mini) + 511) // 512
    big = [n for n in names if n not in mini_start]
    big_sectors = {n: (len(streams[n]) + 511) // 512 for n in big}
    data_sectors = dir_sectors + minifat_sectors + mini_sectors + sum(big_sectors.values())
    fat_sectors = 1
    while fat_sectors * 128 < fat_sectors + data_sectors:
        fat_sectors += 1
    assert fat_sectors <= 109
    fat = [FATSECT] * fat_sectors
    layout = {}

    def chain(key, count):
        layout[key] = len(fat) if count else END
        for k in range(count):
            fat.append(len(fat) + 1 if k + 1 < count else END)

    chain("\0dir", dir_sectors)
    chain("\0minifat", minifat_sectors)
    chain("\0mini", mini_sectors)
    for n in big:
        chain(n, big_sectors[n])
    fat += [FREE] * (fat_sectors * 128 - len(fat))

    def entry(name, kind, left, right, child, start, size):
        raw = name.encode("utf-16-le") + b"\0\0" if name else b""
        return (raw.ljust(64, b"\0") + struct.pack("<HBBIII", len(raw), kind, 1, left, right, child) +
                b"\0" * 16 + b"\0" * 4 + b"\0" * 16 + struct.pack("<IQ", start, size))

    # The root's children as a tree leaning right, in the order the format compares names.
    directory = entry("Root Entry", 5, NOSTREAM, NOSTREAM, 1 if names else NOSTREAM, layout["\0mini"], len(mini))
    for k, n in enumerate(names):
        start = mini_start[n] if n in mini_start else layout[n]
        directory += entry(n, 2, NOSTREAM, k + 2 if k + 1 < len(names) else NOSTREAM, NOSTREAM, start,
                           len(streams[n]))
    empty = entry("", 0, NOSTREAM, NOSTREAM, NOSTREAM, 0, 0)
    directory += empty * ((-len(directory) % 512) // 128)

    header = (b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + b"\0" * 16 + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) +
              b"\0" * 6 + struct.pack("<IIIIIIIII", 0, fat_sectors, layout["\0dir"], 0, 4096, layout["\0minifat"],
                                      minifat_sectors, END, 0) +
              b"".join(struct.pack("<I", k) for k in range(fat_sectors)) + b"\xff\xff\xff\xff" * (109 - fat_sectors))
    body = b"".join(struct.pack("<I", x) for x in fat) + directory + minifat_bytes + _pad(mini, 512)
    for n in big:
        body += _pad(streams[n], 512)
    return header + body


# ---- .xlsx --------------------------------------------------------------------------------------

def _b64(b):
    return base64.b64encode(b).decode()


def agile(package, password=DEFAULT_PASSWORD, spins=100000, seed=1, hash_name="SHA512", key_bits=256):
    """EncryptionInfo and EncryptedPackage of agile encryption: AES-CBC, SHA-512 or another hash."""
    rng = random.Random(seed)
    h = lambda *parts: hashlib.new(hash_name.lower(), b"".join(parts)).digest()
    hash_size, key_size = len(h()), key_bits // 8
    key_salt, data_salt = _rand(rng, 16), _rand(rng, 16)
    secret, verifier, hmac_key = _rand(rng, key_size), _rand(rng, 16), _rand(rng, hash_size)

    pw = h(key_salt, password.encode("utf-16-le"))
    for i in range(spins):
        pw = h(struct.pack("<I", i), pw)
    block_key = lambda block: _fit(h(pw, block), key_size)
    verifier_input = _aes(block_key(b"\xfe\xa7\xd2\x76\x3b\x4b\x9e\x79"), verifier, key_salt)
    verifier_hash = _aes(block_key(b"\xd7\xaa\x0f\x6d\x30\x61\x34\x4e"), _pad(h(verifier)), key_salt)
    key_value = _aes(block_key(b"\x14\x6e\x0b\xe7\xab\xac\xd0\xd6"), secret, key_salt)

    out = struct.pack("<Q", len(package))
    for seg, off in enumerate(range(0, len(package), 4096)):
        iv = h(data_salt, struct.pack("<I", seg))[:16]
        out += _aes(secret, _pad(package[off:off + 4096]), iv)
    mac = hmac.new(hmac_key, out, hash_name.lower()).digest()
    enc_hmac_key = _aes(secret, _pad(hmac_key), h(data_salt, b"\x5f\xb2\xad\x01\x0c\xb9\xe1\xf6")[:16])
    enc_hmac_value = _aes(secret, _pad(mac), h(data_salt, b"\xa0\x67\x7f\x02\xb2\x2c\x84\x33")[:16])

    common = ('saltSize="16" blockSize="16" keyBits="%d" hashSize="%d" cipherAlgorithm="AES" '
              'cipherChaining="ChainingModeCBC" hashAlgorithm="%s"' % (key_bits, hash_size, hash_name))
    xml = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
           '<encryption xmlns="http://schemas.microsoft.com/office/2006/encryption" '
           'xmlns:p="http://schemas.microsoft.com/office/2006/keyEncryptor/password">'
           '<keyData %s saltValue="%s"/><dataIntegrity encryptedHmacKey="%s" encryptedHmacValue="%s"/>'
           '<keyEncryptors><keyEncryptor uri="http://schemas.microsoft.com/office/2006/keyEncryptor/password">'
           '<p:encryptedKey spinCount="%d" %s saltValue="%s" encryptedVerifierHashInput="%s" '
           'encryptedVerifierHashValue="%s" encryptedKeyValue="%s"/></keyEncryptor></keyEncryptors></encryption>'
           % (common, _b64(data_salt), _b64(enc_hmac_key), _b64(enc_hmac_value), spins, common, _b64(key_salt),
              _b64(verifier_input), _b64(verifier_hash), _b64(key_value)))
    return struct.pack("<HHI", 4, 4, 0x40) + xml.encode(), out


def _standard_key(salt, password, key_bytes=16):
    h = hashlib.sha1(salt + password.encode("utf-16-le")).digest()
    for i in range(50000):
        h = hashlib.sha1(struct.pack("<I", i) + h).digest()
    h = hashlib.sha1(h + struct.pack("<I", 0)).digest()
    x1 = hashlib.sha1(bytes(b ^ 0x36 for b in _pad(h, 64, b"\0"))).digest()
    x2 = hashlib.sha1(bytes(b ^ 0x5C for b in _pad(h, 64, b"\0"))).digest()
    return (x1 + x2)[:key_bytes]


def standard(package, password=DEFAULT_PASSWORD, seed=2):
    """EncryptionInfo and EncryptedPackage of standard encryption: AES-128-ECB, SHA-1."""
    rng = random.Random(seed)
    salt, verifier = _rand(rng, 16), _rand(rng, 16)
    key = _standard_key(salt, password)
    csp = "Microsoft Enhanced RSA and AES Cryptographic Provider\0".encode("utf-16-le")
    header = struct.pack("<IIIIIIII", 0x24, 0, 0x660E, 0x8004, 128, 0x18, 0, 0) + csp
    info = (struct.pack("<HHII", 4, 2, 0x24, len(header)) + header + struct.pack("<I", 16) + salt +
            _aes(key, verifier) + struct.pack("<I", 20) + _aes(key, _pad(hashlib.sha1(verifier).digest())))
    return info, struct.pack("<Q", len(package)) + _aes(key, _pad(package))


def encrypted_xlsx(package, scheme=agile, password=DEFAULT_PASSWORD, edit=None, **options):
    """The .xlsx file; `edit` may alter (info, package) before they are stored, to damage them."""
    info, enc = scheme(package, password, **options)
    if edit:
        info, enc = edit(info, enc)
    return compound_file({"EncryptionInfo": info, "EncryptedPackage": enc})


# ---- .xls ---------------------------------------------------------------------------------------

BOF, FILEPASS, BOUNDSHEET, EOF = 0x0809, 0x002F, 0x0085, 0x000A
# Left clear: what a reader needs before it has the key, and the records of shared workbooks.
CLEAR = {BOF, FILEPASS, 0x00E1, 0x0138, 0x0194, 0x0195, 0x0196}


def _records(stream):
    pos = 0
    while pos + 4 <= len(stream):
        rid, length = struct.unpack_from("<HH", stream, pos)
        yield pos, rid, length
        pos += 4 + length


def _rc4_cryptoapi(password, rng):
    salt, verifier = _rand(rng, 16), _rand(rng, 16)
    base = hashlib.sha1(salt + password.encode("utf-16-le")).digest()
    block_key = lambda b: hashlib.sha1(base + struct.pack("<I", b)).digest()[:16]
    enc = bytes(a ^ b for a, b in zip(verifier + hashlib.sha1(verifier).digest(), Rc4(block_key(0)).stream(36)))
    csp = "Microsoft Enhanced Cryptographic Provider v1.0\0".encode("utf-16-le")
    header = struct.pack("<IIIIIIII", 0x04, 0, 0x6801, 0x8004, 128, 1, 0, 0) + csp
    body = (struct.pack("<HHHII", 1, 4, 2, 0x04, len(header)) + header + struct.pack("<I", 16) + salt + enc[:16] +
            struct.pack("<I", 20) + enc[16:])
    return body, block_key


def _rc4_md5(password, rng):
    salt, verifier = _rand(rng, 16), _rand(rng, 16)
    h0 = hashlib.md5(password.encode("utf-16-le")).digest()[:5]
    base = hashlib.md5((h0 + salt) * 16).digest()[:5]
    block_key = lambda b: hashlib.md5(base + struct.pack("<I", b)).digest()
    enc = bytes(a ^ b for a, b in zip(verifier + hashlib.md5(verifier).digest(), Rc4(block_key(0)).stream(32)))
    return struct.pack("<HHH", 1, 1, 1) + salt + enc, block_key


def encrypted_biff(stream, password=DEFAULT_PASSWORD, cryptoapi=True, seed=3, edit=None):
    """The workbook stream with a FILEPASS record after its first BOF and every record after it
    enciphered with RC4; `edit` may alter the FILEPASS body, to damage it."""
    rng = random.Random(seed)
    body, block_key = (_rc4_cryptoapi if cryptoapi else _rc4_md5)(password, rng)
    if edit:
        body = edit(body)
    filepass = struct.pack("<HH", FILEPASS, len(body)) + body
    first = next(_records(stream))
    out = bytearray(stream[:4 + first[2]] + filepass + stream[4 + first[2]:])
    grown = len(filepass)
    for pos, rid, length in _records(bytes(out)):
        if rid == BOUNDSHEET:
            struct.pack_into("<I", out, pos + 4, struct.unpack_from("<I", out, pos + 4)[0] + grown)
    # The key stream runs over the whole stream, keyed afresh every 1024 bytes; what stays clear
    # still uses up its bytes.
    keystream = bytearray()
    for block in range((len(out) + 1023) // 1024):
        keystream += Rc4(block_key(block)).stream(1024)
    after = False
    for pos, rid, length in _records(bytes(out)):
        if after and rid not in CLEAR:
            start = pos + 4 + (4 if rid == BOUNDSHEET else 0)
            for k in range(start, pos + 4 + length):
                out[k] ^= keystream[k]
        if rid == FILEPASS:
            after = True
    return bytes(out)
