// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The media type of an attachment from its file name's extension, as mail programs and spam
// filters expect it: a PDF sent as application/octet-stream looks suspicious to them. The
// system's table (/etc/mime.types on Linux) is read when there is one; a small table of the
// common kinds stands in for it otherwise, and for what it lacks.

#include <map>
#include <string>
#include <string_view>

namespace quillory::send {

inline constexpr std::string_view systemMediaTypesPath = "/etc/mime.types";

class MediaTypes final {
public:
    // The built-in table only.
    MediaTypes();
    // The built-in table, then the entries of a mime.types file ("type ext ext ..." lines, "#"
    // comments) over it. A file that cannot be read leaves the built-in table.
    static MediaTypes fromFile(const std::string& path);
    // The lines of such a file.
    void addTable(std::string_view text);

    // "type/subtype" for the file name's extension, compared without regard to ASCII case;
    // application/octet-stream for a name without one or an unknown one.
    std::string typeOf(std::string_view fileName) const;

private:
    std::map<std::string, std::string, std::less<>> m_byExtension; // lower-case extension -> type
};

// The Content-Type value of an attachment holding `contents`: its media type, and for text the
// charset its bytes fit: us-ascii, utf-8, else the Windows page recognised from them; when that
// is only a guess, the program's single-byte code page or, under UTF-8, no charset.
std::string attachmentContentType(const MediaTypes& types, std::string_view fileName, std::string_view contents,
                                  std::string_view codePageCharset);

} // namespace quillory::send
