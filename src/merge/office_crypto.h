// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Workbooks encrypted with a password: the package of an .xlsx inside a compound file
// ("EncryptionInfo" and "EncryptedPackage" streams), and the RC4 encryption of an .xls
// workbook stream (its FILEPASS record). The program asks for no password: it tries the one
// spreadsheet programs encrypt with when the user gave none (a workbook whose structure is
// protected is saved that way), and a workbook with a password of its own is refused.
//
// Every length, count and size read from the encryption headers is checked before it is used;
// damaged headers fail with WorkbookError (sheet_cells.h), like the rest of a damaged workbook.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::merge {

inline constexpr std::u16string_view defaultWorkbookPassword = u"VelvetSweatshop";
inline constexpr const char* passwordRefusal =
    "the workbook is protected by a password; open it in a spreadsheet program, remove the password and save it";

// The package (a zip archive) of an encrypted .xlsx, from its two streams: agile encryption
// (version 4.4) and standard encryption (3.2 and 4.2, AES). nullopt when `password` does not
// open it. Other kinds of encryption are refused with passwordRefusal.
std::optional<std::string> decryptOfficePackage(std::string_view encryptionInfo, std::string_view encryptedPackage,
                                                std::u16string_view password = defaultWorkbookPassword);

// The RC4 key stream of an encrypted .xls workbook stream, keyed afresh every 1024 bytes of
// the stream: the original RC4 (version 1.1, MD5) and RC4 CryptoAPI (2.2, 3.2, 4.2, SHA-1).
class BiffRc4 final {
public:
    // From the FILEPASS record's body; nullopt when `password` does not open the workbook.
    // XOR obfuscation and unknown versions are refused with passwordRefusal.
    static std::optional<BiffRc4> open(std::string_view filePass,
                                       std::u16string_view password = defaultWorkbookPassword);

    // Deciphers `n` bytes that lie at `pos` in the workbook stream.
    void apply(char* bytes, std::size_t n, std::size_t pos);

private:
    struct Rc4 {
        std::uint8_t s[256];
        std::uint8_t i = 0, j = 0;
        void key(const std::uint8_t* k, std::size_t n);
        std::uint8_t next();
    };
    void rekey(std::uint32_t block);
    bool m_cryptoApi = false;
    std::string m_base;          // the hashed password and salt the block keys come from
    std::size_t m_keyBytes = 16; // of the block key actually used (40-bit keys: 5)
    Rc4 m_rc4{};
    std::uint32_t m_block = 0;
    std::size_t m_offset = 0; // in the current block
    bool m_keyed = false;
};

// A stream at the top of a compound file, nullopt when there is none; the compound file reader
// lives with the .xls reader.
std::optional<std::string> compoundFileStream(std::string_view file, std::string_view name);

} // namespace quillory::merge
