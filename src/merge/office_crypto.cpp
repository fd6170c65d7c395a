// SPDX-License-Identifier: GPL-3.0-or-later
#include "merge/office_crypto.h"

#include "merge/little_endian.h"
#include "merge/sheet_cells.h"

#include <expat.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace quillory::merge {

namespace {

using Bytes = std::string;

// Splits `v` into four bytes, lowest first, so 0x01020304 gives 04 03 02 01; the key derivations
// below append it as a counter or block number.
Bytes le32Bytes(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// Each UTF-16 code unit becomes two bytes, low byte first, so u"A" yields 0x41 0x00; every key
// derivation here hashes the password in this form.
Bytes utf16le(std::u16string_view s) {
    Bytes out;
    out.reserve(2 * s.size());
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Unsupported kinds of encryption are reported with the same message as a password of the
// workbook's own, through WorkbookError.
[[noreturn]] void refuse() {
    throw WorkbookError(passwordRefusal);
}

// ---- hashes and ciphers -------------------------------------------------------------------

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Wraps one digest context that is initialized afresh on every call, so one Hasher can hash many
// inputs in turn, as the spin loops do.
class Hasher final {
public:
    explicit Hasher(const EVP_MD* md) : m_md(md), m_ctx(EVP_MD_CTX_new()) {
        if (!m_ctx) throw std::bad_alloc();
    }
    // The digest length in bytes, e.g. 20 for SHA-1.
    std::size_t size() const { return static_cast<std::size_t>(EVP_MD_get_size(m_md)); }
    // Returns the digest of `a` followed by `b`, the same as hashing their concatenation; with `b`
    // left empty it is a hash of `a` alone.
    Bytes operator()(std::string_view a, std::string_view b = {}) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        if (EVP_DigestInit_ex(m_ctx.get(), m_md, nullptr) != 1 ||
            EVP_DigestUpdate(m_ctx.get(), a.data(), a.size()) != 1 ||
            EVP_DigestUpdate(m_ctx.get(), b.data(), b.size()) != 1 || EVP_DigestFinal_ex(m_ctx.get(), out, &len) != 1)
            throw std::bad_alloc(); // the digests used are always there; only memory can fail
        return Bytes(reinterpret_cast<const char*>(out), len);
    }

private:
    const EVP_MD* m_md;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> m_ctx;
};

// AES without padding over whole blocks; `iv` is empty for ECB.
Bytes aesDecrypt(std::string_view key, std::string_view iv, std::string_view data) {
    // The key length picks the AES variant and a non-empty `iv` picks CBC over ECB; the IV is read
    // as one block, so callers pass 16 bytes.
    const EVP_CIPHER* cipher = nullptr;
    const bool cbc = !iv.empty();
    switch (key.size()) {
    case 16:
        cipher = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        break;
    case 24:
        cipher = cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        break;
    case 32:
        cipher = cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
        break;
    default:
        damaged("encryption: an AES key of " + std::to_string(key.size()) + " bytes");
    }
    // With padding off, AES only accepts whole blocks, so a partial block is damage rather than a
    // padding question.
    if (data.size() % 16 != 0) damaged("encryption: the encrypted data is not made of whole AES blocks");
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::bad_alloc();
    // The 16 spare bytes leave room for output beyond the input; the resize keeps only what was
    // written, which with padding off and whole blocks equals the input length, e.g. 32 in, 32
    // out.
    Bytes out(data.size() + 16, '\0');
    int n = 0, tail = 0;
    if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           cbc ? reinterpret_cast<const unsigned char*>(iv.data()) : nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
        damaged("encryption: AES refuses the data");
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// Compares with CRYPTO_memcmp, whose running time does not depend on where the bytes differ; a
// length mismatch returns false before any comparison.
bool sameBytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- agile encryption ---------------------------------------------------------------------

// The base64 of the descriptor's binary attributes; nullopt for anything else.
std::optional<Bytes> base64(std::string_view s) {
    // Six bits per character collect in `acc`, and whenever eight or more are pending the top
    // eight are emitted. For "TWE=": T (19) and W (22) give 12 bits and the byte 77, E (4) brings
    // 10 bits and the byte 97, and '=' is only counted, so two bytes result.
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t pad = 0;
    for (char c : s) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            ++pad;
            continue;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        else
            return std::nullopt;
        if (pad != 0) return std::nullopt; // text after the padding
        // Unsigned shifting drops old high bits, but at most 13 pending bits are ever needed, so
        // the masked byte stays correct.
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits & 0xFF));
        }
    }
    // More than two '=' cannot end valid base64.
    if (pad > 2) return std::nullopt;
    return out;
}

// Attribute values kept as raw XML text; number() and binary() parse them once it is known which
// element is needed. `seen` marks that the first matching element has filled this set.
struct AgileParams {
    bool seen = false;
    std::string saltSize, blockSize, keyBits, hashSize, cipherAlgorithm, cipherChaining, hashAlgorithm, saltValue,
        spinCount, encryptedVerifierHashInput, encryptedVerifierHashValue, encryptedKeyValue;
};

// State shared by the expat handlers through the user-data pointer; `depth` counts current
// nesting, and `parser` lets a handler stop the parse.
struct AgileDescriptor {
    AgileParams keyData, passwordKey;
    int depth = 0;
    bool tooDeep = false; // or a document type: the descriptor has none, and entities are not expanded
    XML_Parser parser = nullptr;
};

void XMLCALL agileStart(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto* d = static_cast<AgileDescriptor*>(user);
    // Stops past 16 levels of nesting; the flag turns the stopped parse into a damaged-descriptor
    // error in decryptAgile.
    if (++d->depth > 16) {
        d->tooDeep = true;
        XML_StopParser(d->parser, XML_FALSE);
        return;
    }
    std::string_view n(name);
    // The parser is created without namespace processing, so element names keep their prefix; only
    // the part after the last colon is compared.
    if (const auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
    AgileParams* target = nullptr;
    // Only the first keyData element counts; later ones are ignored.
    if (n == "keyData" && !d->keyData.seen) target = &d->keyData;
    // The password's key; a workbook encrypted for certificates as well has other key encryptors.
    if (n == "encryptedKey" && !d->passwordKey.seen) {
        // `attrs` alternates names and values and ends with a null pointer, hence the step of two;
        // only the first encryptedKey carrying spinCount is taken.
        for (const XML_Char** a = attrs; *a != nullptr; a += 2)
            if (std::string_view(*a) == "spinCount") target = &d->passwordKey;
    }
    if (target == nullptr) return;
    target->seen = true;
    for (const XML_Char** a = attrs; *a != nullptr; a += 2) {
        const std::string_view k(a[0]);
        std::string* field = k == "saltSize"                     ? &target->saltSize
                             : k == "blockSize"                  ? &target->blockSize
                             : k == "keyBits"                    ? &target->keyBits
                             : k == "hashSize"                   ? &target->hashSize
                             : k == "cipherAlgorithm"            ? &target->cipherAlgorithm
                             : k == "cipherChaining"             ? &target->cipherChaining
                             : k == "hashAlgorithm"              ? &target->hashAlgorithm
                             : k == "saltValue"                  ? &target->saltValue
                             : k == "spinCount"                  ? &target->spinCount
                             : k == "encryptedVerifierHashInput" ? &target->encryptedVerifierHashInput
                             : k == "encryptedVerifierHashValue" ? &target->encryptedVerifierHashValue
                             : k == "encryptedKeyValue"          ? &target->encryptedKeyValue
                                                                 : nullptr;
        // Unlisted attributes are ignored; a field the element does not carry stays empty and
        // fails its later check.
        if (field != nullptr) *field = a[1];
    }
}

// Decrementing on each end tag makes the limit of 16 apply to nesting depth, not to the number of
// elements.
void XMLCALL agileEnd(void* user, const XML_Char*) {
    --static_cast<AgileDescriptor*>(user)->depth;
}

// At most nine digits keeps the value below 10^9, inside uint32 and inside stoul's range, so the
// parse itself cannot throw; empty text or any non-digit is damage, quoted to at most 20
// characters.
std::uint32_t number(const std::string& s, const char* what, std::uint32_t max) {
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        damaged(std::string("encryption: ") + what + " is \"" + s.substr(0, 20) + "\", not a number");
    const auto v = static_cast<std::uint32_t>(std::stoul(s));
    if (v > max) damaged(std::string("encryption: ") + what + " " + s + " exceeds " + std::to_string(max));
    return v;
}

// An absent attribute (empty text) or one that decodes to nothing fails the same way as bad
// base64.
Bytes binary(const std::string& s, const char* what) {
    auto b = base64(s);
    if (!b || b->empty()) damaged(std::string("encryption: ") + what + " is missing or not base64");
    return std::move(*b);
}

// Maps the descriptor's hash names to OpenSSL digests; any other name is refused, not treated as
// damage.
const EVP_MD* digest(const std::string& name) {
    if (name == "SHA1") return EVP_sha1();
    if (name == "SHA256") return EVP_sha256();
    if (name == "SHA384") return EVP_sha384();
    if (name == "SHA512") return EVP_sha512();
    refuse(); // MD5 and the rest are left to the programs that wrote them
}

// Salt, block size, key size and hash of one descriptor element, checked against each other.
struct AgileCipher {
    // Built twice: for keyData, which ciphers the package, and for the password key.
    Bytes salt;
    std::size_t keyBytes = 0;
    const EVP_MD* md = nullptr;
};

AgileCipher agileCipher(const AgileParams& p, const char* element) {
    if (!p.seen) damaged(std::string("encryption: the descriptor has no ") + element);
    // Only AES in CBC mode is handled; anything else is refused.
    if (p.cipherAlgorithm != "AES" || p.cipherChaining != "ChainingModeCBC") refuse();
    AgileCipher c;
    c.md = digest(p.hashAlgorithm);
    c.salt = binary(p.saltValue, "saltValue");
    // The decoded salt must match its stated saltSize and lie between 1 and 64 bytes.
    if (c.salt.size() != number(p.saltSize, "saltSize", 65536) || c.salt.size() < 1 || c.salt.size() > 64)
        damaged(std::string("encryption: ") + element + ": a salt of " + std::to_string(c.salt.size()) +
                " bytes, saltSize " + p.saltSize);
    if (number(p.blockSize, "blockSize", 65536) != 16)
        damaged(std::string("encryption: ") + element + ": AES with blockSize " + p.blockSize);
    const std::uint32_t bits = number(p.keyBits, "keyBits", 65536);
    if (bits != 128 && bits != 192 && bits != 256)
        damaged(std::string("encryption: ") + element + ": AES with keyBits " + p.keyBits);
    // keyBits 256 gives 32 key bytes, the length aesDecrypt maps to AES-256.
    c.keyBytes = bits / 8;
    // hashSize must equal the chosen digest's length, e.g. 64 for SHA512.
    if (number(p.hashSize, "hashSize", 65536) != static_cast<std::uint32_t>(EVP_MD_get_size(c.md)))
        damaged(std::string("encryption: ") + element + ": hashSize " + p.hashSize + " for " + p.hashAlgorithm);
    return c;
}

// A hash made to the length a key or an IV needs: cut, or filled up with 0x36.
Bytes fitted(Bytes h, std::size_t n) {
    // resize cuts a longer hash or appends 0x36 bytes: a 20-byte SHA-1 fitted to 32 gains twelve
    // 0x36 bytes, a 64-byte SHA-512 fitted to 16 keeps its first 16.
    h.resize(n, '\x36');
    return h;
}

// The encrypted package: its stated size, then the cipher text in whole 16-byte blocks.
struct PackageBody {
    // The plain length, read as a little-endian 64-bit number ahead of the cipher text.
    std::uint64_t size = 0;
    std::string_view body;
    std::size_t padded = 0; // the size rounded up to whole blocks
};

PackageBody packageBody(std::string_view package) {
    if (package.size() < 8) damaged("encryption: the encrypted package has no size");
    const std::uint64_t size = le64(package.data());
    const std::string_view body = package.substr(8);
    // Checking against the body before the cast keeps the size within size_t, so the rounding
    // below cannot overflow.
    if (size > body.size())
        damaged("encryption: the package is stated to take " + std::to_string(size) + " bytes, more than the " +
                std::to_string(body.size()) + " the file holds");
    // Rounds up to whole blocks: a stated size of 5000 gives 5008, and the body must then hold at
    // least 5008 bytes.
    const std::size_t padded = (static_cast<std::size_t>(size) + 15) / 16 * 16;
    if (padded > body.size()) damaged("encryption: the encrypted package ends inside its last block");
    return {size, body, padded};
}

std::optional<std::string> decryptAgile(std::string_view xml, std::string_view package, std::u16string_view password) {
    AgileDescriptor d;
    // The unique_ptr frees the parser on every path, including the throws from damaged().
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                                         &XML_ParserFree);
    if (!parser) throw std::bad_alloc();
    XML_SetUserData(parser.get(), &d);
    XML_SetElementHandler(parser.get(), agileStart, agileEnd);
    // The descriptor is a few kilobytes; no entity of it is expanded (no DTD handling here).
    d.parser = parser.get();
    // Any document type declaration stops the parse through the same flag as deep nesting, so no
    // DTD or entity is processed.
    XML_SetStartDoctypeDeclHandler(parser.get(),
                                   [](void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
                                       auto* d = static_cast<AgileDescriptor*>(user);
                                       d->tooDeep = true;
                                       XML_StopParser(d->parser, XML_FALSE);
                                   });
    // This limit also keeps the length within the int that XML_Parse takes.
    if (xml.size() > 1 << 20) damaged("encryption: the descriptor is larger than a megabyte");
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK || d.tooDeep)
        damaged("encryption: the descriptor is not well-formed XML");

    const AgileCipher data = agileCipher(d.keyData, "keyData");
    const AgileParams& p = d.passwordKey;
    const AgileCipher key = agileCipher(p, "password key");
    // The format's own limit, and a few seconds of hashing at most.
    const std::uint32_t spins = number(p.spinCount, "spinCount", 10'000'000);
    const Bytes verifierInput = binary(p.encryptedVerifierHashInput, "encryptedVerifierHashInput");
    const Bytes verifierHash = binary(p.encryptedVerifierHashValue, "encryptedVerifierHashValue");
    const Bytes keyValue = binary(p.encryptedKeyValue, "encryptedKeyValue");

    // The password hash uses the password key's digest; the package IVs below use keyData's.
    Hasher h(key.md);
    const std::size_t hashSize = h.size();
    // These minimums let the substr calls below take full lengths; aesDecrypt separately requires
    // whole blocks.
    if (verifierInput.size() < key.salt.size() || verifierHash.size() < hashSize || keyValue.size() < data.keyBytes)
        damaged("encryption: the password verifier or the key is cut short");

    // The hash of salt and password, then rehashed `spins` times with the little-endian counter
    // placed before the previous hash.
    Bytes hash = h(key.salt, utf16le(password));
    for (std::uint32_t i = 0; i < spins; ++i)
        hash = h(le32Bytes(i), hash);
    // Each block key is the spun hash followed by a fixed 8-byte block value, hashed and then cut
    // or filled to the password key's length.
    const auto blockKey = [&](std::string_view block) { return fitted(h(hash, block), key.keyBytes); };
    // One IV, the password key's salt fitted to 16 bytes, serves all three decryptions below.
    const Bytes iv = fitted(key.salt, 16);
    const Bytes input = aesDecrypt(blockKey("\xfe\xa7\xd2\x76\x3b\x4b\x9e\x79"), iv, verifierInput);
    const Bytes expected = aesDecrypt(blockKey("\xd7\xaa\x0f\x6d\x30\x61\x34\x4e"), iv, verifierHash);
    // The password is right when the hash of the decrypted verifier input, cut to the salt length,
    // equals the decrypted verifier hash cut to the digest length; otherwise nullopt, not an
    // error.
    if (!sameBytes(h(std::string_view(input).substr(0, key.salt.size())),
                   std::string_view(expected).substr(0, hashSize)))
        return std::nullopt;
    // The decrypted key value, cut to keyData's key length, is the key of the package itself.
    const Bytes secret =
        aesDecrypt(blockKey("\x14\x6e\x0b\xe7\xab\xac\xd0\xd6"), iv, keyValue).substr(0, data.keyBytes);

    const auto [size, body, padded] = packageBody(package);
    // Segments of 4096 bytes, each with an IV of its own; the last one padded to whole blocks.
    Hasher dataHash(data.md);
    std::string out;
    out.reserve(padded);
    // Each 4096-byte segment gets its own IV: keyData's hash of its salt and the segment index,
    // fitted to 16 bytes. With 5008 padded bytes, segment 0 covers 4096 and segment 1 the
    // remaining 912.
    for (std::size_t off = 0, segment = 0; off < padded; off += 4096, ++segment) {
        const Bytes segIv = fitted(dataHash(data.salt, le32Bytes(static_cast<std::uint32_t>(segment))), 16);
        out += aesDecrypt(secret, segIv, body.substr(off, std::min<std::size_t>(4096, padded - off)));
    }
    // Drops the padding of the last block, e.g. 5008 bytes back to 5000.
    out.resize(static_cast<std::size_t>(size));
    return out;
}

// ---- standard encryption ------------------------------------------------------------------

std::optional<std::string> decryptStandard(std::string_view info, std::string_view package,
                                           std::u16string_view password) {
    // info: flags, header size, header, verifier (after the version)
    if (info.size() < 8) damaged("encryption: the encryption header is cut short");
    // `info` starts at the flags, so the header begins at 8; a headerSize of at least 32 covers
    // the ids read from 8 to 19 in it, and the size check above keeps the subtraction from
    // wrapping.
    const std::uint32_t flags = le32(info.data());
    const std::uint32_t headerSize = le32(info.data() + 4);
    if (headerSize < 32 || headerSize > info.size() - 8)
        damaged("encryption: a header of " + std::to_string(headerSize) + " bytes in " + std::to_string(info.size()) +
                " bytes of encryption information");
    const char* hdr = info.data() + 8;
    const bool aes = (flags & 0x20) != 0;
    if ((flags & 0x10) != 0 || !aes) refuse(); // external keys, or RC4: not what workbooks use
    const std::uint32_t algId = le32(hdr + 8), hashId = le32(hdr + 12), keyBits = le32(hdr + 16);
    std::size_t keyBytes;
    // Each accepted id maps to a key length; an id of 0 is taken as the 16-byte case and any other
    // id is refused.
    switch (algId) {
    case 0x660E:
    case 0:
        keyBytes = 16;
        break;
    case 0x660F:
        keyBytes = 24;
        break;
    case 0x6610:
        keyBytes = 32;
        break;
    default:
        refuse();
    }
    // keyBits must agree with the id, e.g. 128 for a 16-byte key.
    if (keyBits != 8 * keyBytes) damaged("encryption: a key of " + std::to_string(keyBits) + " bits for its AES");
    // Only hash id 0 or 0x8004 is accepted, since the derivation below is fixed to SHA-1.
    if (hashId != 0 && hashId != 0x8004) refuse();
    // After the header: salt size (16), 16-byte salt, 16-byte encrypted verifier, hash size (20)
    // at 36, then 32 bytes of encrypted hash, two AES blocks around the 20-byte hash; 72 bytes in
    // all.
    const std::string_view v = info.substr(8 + headerSize);
    if (v.size() < 4 + 16 + 16 + 4 + 32 || le32(v.data()) != 16 || le32(v.data() + 36) != 20)
        damaged("encryption: the password verifier is cut short or of an unknown size");
    const std::string_view salt = v.substr(4, 16), encVerifier = v.substr(20, 16), encHash = v.substr(40, 32);

    Hasher sha1(EVP_sha1());
    // A fixed 50000 rounds, then one final hash with block number 0.
    Bytes hash = sha1(salt, utf16le(password));
    for (std::uint32_t i = 0; i < 50000; ++i)
        hash = sha1(le32Bytes(i), hash);
    hash = sha1(hash, le32Bytes(0));
    // Each 64-byte buffer takes the 20-byte hash XORed over its first bytes; their two SHA-1
    // hashes give 40 bytes, enough for a 32-byte key.
    Bytes inner(64, '\x36'), outer(64, '\x5c');
    for (std::size_t i = 0; i < hash.size(); ++i)
        inner[i] = static_cast<char>(inner[i] ^ hash[i]), outer[i] = static_cast<char>(outer[i] ^ hash[i]);
    const Bytes key = (sha1(inner) + sha1(outer)).substr(0, keyBytes);

    // An empty IV means ECB, here and for the package.
    const Bytes verifier = aesDecrypt(key, {}, encVerifier);
    const Bytes expected = aesDecrypt(key, {}, encHash);
    // Only the first 20 of the 32 decrypted bytes are hash; a mismatch means the password does not
    // open the workbook.
    if (!sameBytes(sha1(verifier), std::string_view(expected).substr(0, 20))) return std::nullopt;

    const auto [size, body, padded] = packageBody(package);
    // The package is one ECB run over all padded blocks, then cut to its stated size.
    std::string out = aesDecrypt(key, {}, body.substr(0, padded));
    out.resize(static_cast<std::size_t>(size));
    return out;
}

} // namespace

std::optional<std::string> decryptOfficePackage(std::string_view encryptionInfo, std::string_view encryptedPackage,
                                                std::u16string_view password) {
    if (encryptionInfo.size() < 8) damaged("encryption: the encryption information is cut short");
    // The first four bytes are a little-endian 16-bit major and minor version.
    const std::uint16_t major = le16(encryptionInfo.data()), minor = le16(encryptionInfo.data() + 2);
    if (major == 4 && minor == 4) {
        // Agile encryption needs flags 0x40 at offset 4; its XML descriptor follows at 8.
        if (le32(encryptionInfo.data() + 4) != 0x40) damaged("encryption: agile encryption with unknown flags");
        return decryptAgile(encryptionInfo.substr(8), encryptedPackage, password);
    }
    if ((major == 3 || major == 4) && minor == 2)
        return decryptStandard(encryptionInfo.substr(4), encryptedPackage, password);
    refuse();
}

// ---- RC4 of .xls workbooks ----------------------------------------------------------------

void BiffRc4::Rc4::key(const std::uint8_t* k, std::size_t n) {
    // Key schedule: `s` starts as 0..255 and each entry is swapped with one chosen by a running
    // sum of entries and key bytes, the key cycled with x % n; rekey never passes an empty key.
    for (int x = 0; x < 256; ++x)
        s[x] = static_cast<std::uint8_t>(x);
    std::uint8_t y = 0;
    for (int x = 0; x < 256; ++x) {
        y = static_cast<std::uint8_t>(y + s[x] + k[static_cast<std::size_t>(x) % n]);
        std::swap(s[x], s[y]);
    }
    i = j = 0;
}

// `i` and `j` are bytes, so they wrap at 256 by themselves.
std::uint8_t BiffRc4::Rc4::next() {
    ++i;
    j = static_cast<std::uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    return s[static_cast<std::uint8_t>(s[i] + s[j])];
}

// A fresh key per 1024-byte block, hashed from the base and the little-endian block number;
// CryptoAPI keeps m_keyBytes of the SHA-1 hash, the original RC4 all 16 MD5 bytes.
void BiffRc4::rekey(std::uint32_t block) {
    Bytes key;
    if (m_cryptoApi) {
        key = Hasher(EVP_sha1())(m_base, le32Bytes(block)).substr(0, m_keyBytes);
        if (m_keyBytes == 5) key.resize(16, '\0'); // a 40-bit key is used as 128 bits, zero-filled
    } else {
        key = Hasher(EVP_md5())(m_base, le32Bytes(block));
    }
    m_rc4.key(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    // Records where the key stream stands, so apply() can tell whether it may continue from here.
    m_block = block;
    m_offset = 0;
    m_keyed = true;
}

void BiffRc4::apply(char* bytes, std::size_t n, std::size_t pos) {
    for (std::size_t k = 0; k < n; ++k, ++pos) {
        // Position 2050, for instance, lies in block 2 at offset 2.
        const auto block = static_cast<std::uint32_t>(pos / 1024);
        const std::size_t offset = pos % 1024;
        // The key stream only runs forward, so a new block, or an earlier offset in the current
        // block, needs a fresh key; a run crossing a block boundary rekeys midway, e.g. pos 1023
        // with n 2.
        if (!m_keyed || block != m_block || offset < m_offset) rekey(block);
        while (m_offset < offset) { // bytes left clear still use up the key stream
            m_rc4.next();
            ++m_offset;
        }
        bytes[k] = static_cast<char>(bytes[k] ^ m_rc4.next());
        ++m_offset;
    }
}

std::optional<BiffRc4> BiffRc4::open(std::string_view fp, std::u16string_view password) {
    // The first 16-bit field must be 1; the version's major and minor follow at 2 and 4.
    if (fp.size() < 2) damaged("FILEPASS: the record is cut short");
    if (le16(fp.data()) != 1) refuse(); // 0: XOR obfuscation
    if (fp.size() < 6) damaged("FILEPASS: the record is cut short");
    const std::uint16_t major = le16(fp.data() + 2), minor = le16(fp.data() + 4);
    BiffRc4 r;
    Bytes verifier, hash;
    std::string_view encVerifier, encHash;
    const Bytes pw = utf16le(password);
    // Version 1.1: a 16-byte salt at 6, then a 16-byte encrypted verifier and its 16-byte
    // encrypted MD5 hash, 54 bytes in all.
    if (major == 1 && minor == 1) {
        if (fp.size() < 6 + 48) damaged("FILEPASS: the record is cut short");
        const std::string_view salt = fp.substr(6, 16);
        encVerifier = fp.substr(22, 16);
        encHash = fp.substr(38, 16);
        Hasher md5(EVP_md5());
        // The first 5 bytes of the password's MD5, followed by the salt, repeated 16 times: 336
        // bytes, whose MD5 cut to 5 bytes is the base.
        const Bytes h0 = md5(pw).substr(0, 5);
        Bytes buffer;
        for (int k = 0; k < 16; ++k)
            buffer += h0 + Bytes(salt);
        r.m_base = md5(buffer).substr(0, 5);
    } else if (major >= 2 && major <= 4 && minor == 2) {
        if (fp.size() < 14) damaged("FILEPASS: the record is cut short");
        // The header size sits at 10 and the header at 14; the minimum of 32 covers the ids read
        // from 8 to 19.
        const std::uint32_t headerSize = le32(fp.data() + 10);
        if (headerSize < 32 || headerSize > fp.size() - 14)
            damaged("FILEPASS: a header of " + std::to_string(headerSize) + " bytes in a record of " +
                    std::to_string(fp.size()));
        const char* hdr = fp.data() + 14;
        const std::uint32_t algId = le32(hdr + 8), hashId = le32(hdr + 12);
        std::uint32_t keyBits = le32(hdr + 16);
        if ((algId != 0 && algId != 0x6801) || (hashId != 0 && hashId != 0x8004)) refuse();
        // A key size of 0 is taken as 40 bits; otherwise 40 to 128 bits in whole bytes.
        if (keyBits == 0) keyBits = 40;
        if (keyBits < 40 || keyBits > 128 || keyBits % 8 != 0)
            damaged("FILEPASS: an RC4 key of " + std::to_string(keyBits) + " bits");
        const std::string_view v = fp.substr(14 + headerSize);
        // As in standard encryption, except that the hash has no padding and takes 20 bytes: 60
        // bytes in all.
        if (v.size() < 4 + 16 + 16 + 4 + 20 || le32(v.data()) != 16 || le32(v.data() + 36) != 20)
            damaged("FILEPASS: the password verifier is cut short or of an unknown size");
        encVerifier = v.substr(20, 16);
        encHash = v.substr(40, 20);
        r.m_cryptoApi = true;
        // 40 bits gives 5 key bytes, which rekey zero-fills to 16.
        r.m_keyBytes = keyBits / 8;
        // The CryptoAPI base is one SHA-1 of salt and password, without spinning.
        r.m_base = Hasher(EVP_sha1())(v.substr(4, 16), pw);
    } else {
        refuse();
    }
    // The verifier and its hash are enciphered as one run with the key of block 0.
    Bytes both = Bytes(encVerifier) + Bytes(encHash);
    // One call from position 0, so the 32 or 36 bytes take consecutive key stream from block 0.
    r.apply(both.data(), both.size(), 0);
    // The digest follows the version, 16 MD5 bytes or 20 SHA-1 bytes, the same length as the rest
    // of `both`.
    const Bytes got = r.m_cryptoApi ? Hasher(EVP_sha1())(both.substr(0, 16)) : Hasher(EVP_md5())(both.substr(0, 16));
    if (!sameBytes(got, std::string_view(both).substr(16))) return std::nullopt;
    // The check used up key stream of block 0; clearing the flag makes the first apply() rekey
    // from the start of the stream.
    r.m_keyed = false;
    return r;
}

} // namespace quillory::merge
