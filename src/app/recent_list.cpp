/*
 * Compares two paths ignoring letter case, by the current code page's rules.
 */
#include "app/recent_list.h"

#include "text/code_page.h"

namespace quillory::app {

bool samePath(std::string_view a, std::string_view b) {
    return text::CodePage::current().equalsIgnoringCase(a, b);
}

} // namespace quillory::app
